#pragma once
// The regions that move between one image file and one array: a shape shared
// by all of them and, for each, its offset in the file and in the array.

#include <cstdint>
#include <span>

#include <nurvel/export.hpp>
#include <nurvel/image_transfer_shape.hpp>
#include <nurvel/index_table.hpp>

namespace nurvel {

// Regions keep the order of add; they may overlap or repeat, and nothing here
// checks them against any extents.
class NURVEL_API image_transfer_plan {
public:
    explicit image_transfer_plan(image_transfer_shape shape);

    image_transfer_plan(image_transfer_plan const&) = default;
    image_transfer_plan(image_transfer_plan&&) noexcept = default;
    image_transfer_plan& operator=(image_transfer_plan const&) = default;
    image_transfer_plan& operator=(image_transfer_plan&&) noexcept = default;
    ~image_transfer_plan() = default;

    // The offsets are the first elements of the region in file and array.
    // Adds all of the region or, when it raises, nothing.
    void add(std::span<std::uint64_t const> file_offset, std::span<std::uint64_t const> array_offset);
    // Keeps the shape.
    void clear() noexcept;
    void reserve(std::uint64_t region_count);

    std::uint64_t get_region_count() const noexcept { return file_offsets_.get_index_count(); }
    image_transfer_shape const& get_shape() const noexcept { return shape_; }

    // Views valid until the plan is next modified; i is not checked.
    std::span<std::uint64_t const> get_file_offset(std::uint64_t i) const noexcept { return file_offsets_.get(i); }
    std::span<std::uint64_t const> get_array_offset(std::uint64_t i) const noexcept {
        return array_offsets_.get(i);
    }

private:
    image_transfer_shape shape_;
    index_table file_offsets_;
    index_table array_offsets_;
};

}  // namespace nurvel
