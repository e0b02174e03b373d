#pragma once
// The extents that every region of a transfer spans along the trailing axes,
// with the ranks of the file side and the array side.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <nurvel/export.hpp>

namespace nurvel {

// In a space of rank r, a region spans 1 element on each of the first
// r - get_rank() (leading) axes and the shape's extents on the trailing ones,
// so file and array may differ in their numbers of leading axes. Up to four
// extents are kept inside the shape, so that copying the shape of a plan of
// images or volumes allocates nothing.
class NURVEL_API image_transfer_shape {
public:
    image_transfer_shape(std::vector<std::uint64_t> extents, std::uint64_t file_rank, std::uint64_t array_rank);

    image_transfer_shape(image_transfer_shape const&) = default;
    image_transfer_shape(image_transfer_shape&&) noexcept = default;
    image_transfer_shape& operator=(image_transfer_shape const&) = default;
    image_transfer_shape& operator=(image_transfer_shape&&) noexcept = default;
    ~image_transfer_shape() = default;

    std::span<std::uint64_t const> get_extents() const noexcept {
        if (rank_ <= inline_rank) return {inline_extents_, static_cast<std::size_t>(rank_)};
        return heap_extents_;
    }
    std::uint64_t get_rank() const noexcept { return rank_; }
    std::uint64_t get_file_rank() const noexcept { return file_rank_; }
    std::uint64_t get_array_rank() const noexcept { return array_rank_; }

    // For the file rank or the array rank (never below the shape's rank).
    std::uint64_t get_leading_rank(std::uint64_t rank) const noexcept { return rank - get_rank(); }
    // The region's extent along an axis of a space of the given rank.
    std::uint64_t get_extent(std::uint64_t rank, std::uint64_t axis) const noexcept;

private:
    static constexpr std::uint64_t inline_rank = 4;

    // Empty, and so copied without allocating, up to inline_rank extents.
    std::vector<std::uint64_t> heap_extents_;
    std::uint64_t inline_extents_[inline_rank] = {};
    std::uint64_t rank_;
    std::uint64_t file_rank_;
    std::uint64_t array_rank_;
};

}  // namespace nurvel
