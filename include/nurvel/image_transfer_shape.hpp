#pragma once
// The extents that every region of a transfer spans along the trailing axes,
// with the ranks of the file side and the array side.

#include <cstdint>
#include <span>
#include <vector>

#include <nurvel/export.hpp>

namespace nurvel {

// In a space of rank r, a region spans 1 element on each of the first
// r - get_rank() (leading) axes and the shape's extents on the trailing ones,
// so file and array may differ in their numbers of leading axes.
class NURVEL_API image_transfer_shape {
public:
    image_transfer_shape(std::vector<std::uint64_t> extents, std::uint64_t file_rank, std::uint64_t array_rank);

    image_transfer_shape(image_transfer_shape const&) = default;
    image_transfer_shape(image_transfer_shape&&) noexcept = default;
    image_transfer_shape& operator=(image_transfer_shape const&) = default;
    image_transfer_shape& operator=(image_transfer_shape&&) noexcept = default;
    ~image_transfer_shape() = default;

    std::span<std::uint64_t const> get_extents() const noexcept { return extents_; }
    std::uint64_t get_rank() const noexcept { return extents_.size(); }
    std::uint64_t get_file_rank() const noexcept { return file_rank_; }
    std::uint64_t get_array_rank() const noexcept { return array_rank_; }

    // For the file rank or the array rank (never below the shape's rank).
    std::uint64_t get_leading_rank(std::uint64_t rank) const noexcept { return rank - get_rank(); }
    // The region's extent along an axis of a space of the given rank.
    std::uint64_t get_extent(std::uint64_t rank, std::uint64_t axis) const noexcept;

private:
    std::vector<std::uint64_t> extents_;
    std::uint64_t file_rank_;
    std::uint64_t array_rank_;
};

}  // namespace nurvel
