#pragma once
// A transfer plan turned into what the value-transfer kernels walk: one
// element offset per region on each side, sorted by file offset, and one loop
// nest of axes shared by every region. Building it checks every region
// against both sides, so the kernels check no bounds. A traversal of a few
// regions of rank 4 or less is built without allocating. Internal.

#include <cstdint>
#include <span>

#include <nurvel/image_descriptor.hpp>
#include <nurvel/image_transfer_plan.hpp>

#include "core/inline_vector.hpp"

namespace nurvel {

// What a region that leaves the file or the array is refused with; a caller
// that knows why the region misses gives that after it.
inline constexpr char region_does_not_fit_text[] = "image_region_offsets: A region does not fit where it is placed.";

// The spans of a side are taken by reference: four of them by value go
// partly through the stack, where a call's wider copy of them, forwarding
// them on, waits for the narrower stores that wrote them (a stall that cost
// small reads more than their checks).
class image_region_offsets {
public:
    image_region_offsets(image_transfer_plan const& plan, std::span<std::uint64_t const> const& file_extents,
                         std::span<std::int64_t const> const& file_strides,
                         std::span<std::uint64_t const> const& array_extents,
                         std::span<std::int64_t const> const& array_strides, std::int64_t array_offset);
    // One region at element offsets that were checked already, as those of
    // a part of a region of a traversal built from a plan.
    image_region_offsets(std::int64_t file_offset, std::int64_t array_offset);

    std::uint64_t get_region_count() const noexcept { return region_count_; }
    std::span<std::int64_t const> get_array_offsets() const noexcept {
        return {offsets_.data() + region_count_, region_count_};
    }
    std::span<std::int64_t const> get_file_offsets() const noexcept { return {offsets_.data(), region_count_}; }

private:
    static constexpr std::size_t inline_regions = 8;

    // The file offsets of every region, then their array offsets: one block
    // for both sides, however many regions.
    inline_vector<std::int64_t, 2 * inline_regions> offsets_;
    std::size_t region_count_ = 0;
};

class image_region_axis {
public:
    image_region_axis(std::uint64_t extent, std::int64_t destination_stride, std::int64_t source_stride) noexcept
        : extent_(extent), destination_stride_(destination_stride), source_stride_(source_stride) {}

    std::uint64_t get_extent() const noexcept { return extent_; }
    std::int64_t get_destination_stride() const noexcept { return destination_stride_; }
    std::int64_t get_source_stride() const noexcept { return source_stride_; }

private:
    std::uint64_t extent_;
    std::int64_t destination_stride_;
    std::int64_t source_stride_;
};

// Innermost level first.
class image_region_axes {
public:
    // One level per axis of the shape, before merging.
    using levels = inline_vector<image_region_axis, 4>;

    image_region_axes() = default;
    explicit image_region_axes(levels axes) noexcept : axes_(std::move(axes)) {}

    std::uint64_t get_count() const noexcept { return axes_.size(); }
    image_region_axis const& get_axis(std::uint64_t index) const noexcept { return axes_[index]; }

private:
    levels axes_;
};

class image_region_traversal {
public:
    image_region_traversal(image_region_offsets offsets, image_region_axes axes) noexcept
        : offsets_(std::move(offsets)), axes_(std::move(axes)) {}

    image_region_offsets const& get_offsets() const noexcept { return offsets_; }
    image_region_axes const& get_axes() const noexcept { return axes_; }

private:
    image_region_offsets offsets_;
    image_region_axes axes_;
};

// The array is the destination, the file the source.
image_region_traversal make_image_region_read_traversal(image_transfer_plan const& plan,
                                                        std::span<std::uint64_t const> const& file_extents,
                                                        std::span<std::int64_t const> const& file_strides,
                                                        std::span<std::uint64_t const> const& array_extents,
                                                        std::span<std::int64_t const> const& array_strides,
                                                        std::int64_t array_offset);

// The file is the destination, the array the source; the offsets are those of
// the read traversal.
image_region_traversal make_image_region_write_traversal(image_transfer_plan const& plan,
                                                         std::span<std::uint64_t const> const& file_extents,
                                                         std::span<std::int64_t const> const& file_strides,
                                                         std::span<std::uint64_t const> const& array_extents,
                                                         std::span<std::int64_t const> const& array_strides,
                                                         std::int64_t array_offset);

// Throws what building the offsets against the whole image (row-major) and
// the array would throw; for readers and writers that go a page at a time.
void validate_image_regions(image_transfer_plan const& plan, image_descriptor const& image,
                            std::span<std::uint64_t const> array_extents,
                            std::span<std::int64_t const> array_strides, std::int64_t array_offset);

// Exposed for its tests: the axes of one direction, sorted and merged.
image_region_axes make_image_region_axes(std::span<std::uint64_t const> extents,
                                         std::span<std::int64_t const> destination_strides,
                                         std::span<std::int64_t const> source_strides);

// Exposed for its tests: the sort of the axes alone.
void sort_image_region_axes(std::span<image_region_axis> levels);

}  // namespace nurvel
