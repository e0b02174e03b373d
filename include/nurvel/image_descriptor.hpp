#pragma once
// What an image file holds: the extents of all its values, how many trailing
// axes make one image, and the numerical type the file stores.

#include <cstdint>
#include <span>
#include <vector>

#include <nurvel/export.hpp>
#include <nurvel/numerical_type.hpp>

namespace nurvel {

// Extents outermost first (for example stack, rows, columns); the last
// core-rank extents are those of one image. Extents of zero are allowed.
class NURVEL_API image_descriptor {
public:
    image_descriptor(std::span<std::uint64_t const> extents, std::uint64_t core_rank, numerical_type data_type);

    image_descriptor(image_descriptor const&) = default;
    // Leaves the source without extents; its core rank and data type stay.
    image_descriptor(image_descriptor&&) noexcept = default;
    image_descriptor& operator=(image_descriptor const&) = default;
    image_descriptor& operator=(image_descriptor&&) noexcept = default;
    ~image_descriptor() = default;

    std::span<std::uint64_t const> get_extents() const noexcept { return extents_; }
    std::uint64_t get_core_rank() const noexcept { return core_rank_; }
    numerical_type get_data_type() const noexcept { return data_type_; }

    // Equal descriptors hash equally; the value is stored in no file.
    std::uint64_t hash() const noexcept;

private:
    std::vector<std::uint64_t> extents_;
    std::uint64_t core_rank_;
    numerical_type data_type_;
};

// The extents of one image: a view into the descriptor's own storage.
NURVEL_API std::span<std::uint64_t const> get_core_extents(image_descriptor const& descriptor) noexcept;

}  // namespace nurvel
