#pragma once
// One region of a write traversal cut, in the order of its file elements,
// into pieces that each span a run along one level of the traversal with
// every level inside it whole: what a writer converts through a buffer of
// bounded size, or hands on straight from the array, without a mapping of
// the file. Internal.

#include <cstdint>
#include <limits>

#include "core/inline_vector.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel {

class image_region_run {
public:
    // Of the piece's first element, which is its lowest in the file.
    std::int64_t get_file_element() const noexcept { return file_element_; }
    std::int64_t get_array_element() const noexcept { return array_element_; }
    // The region's levels up to the piece's own, innermost first.
    image_region_axes const& get_axes() const noexcept { return axes_; }
    std::uint64_t get_element_count() const noexcept { return element_count_; }
    // File elements from the piece's first to its last, both included.
    std::uint64_t get_file_span() const noexcept { return file_span_; }
    // Whether the piece covers every file element of its span.
    bool is_dense() const noexcept { return file_span_ == element_count_; }
    // The traversal that converts the piece into a buffer holding its span,
    // the piece's first file element at the buffer's start.
    image_region_traversal make_buffer_traversal() const { return {image_region_offsets(0, array_element_), axes_}; }

private:
    friend class image_region_runs;

    std::int64_t file_element_ = 0;
    std::int64_t array_element_ = 0;
    image_region_axes axes_;
    std::uint64_t element_count_ = 0;
    std::uint64_t file_span_ = 0;
};

// Limits of the next piece; a piece holds one element, whatever they say.
struct image_region_run_limits {
    std::uint64_t most_file_span = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t most_elements = std::numeric_limits<std::uint64_t>::max();
    // No piece spans a level above it.
    std::uint64_t outermost_level = std::numeric_limits<std::uint64_t>::max();
};

class image_region_runs {
public:
    // The file strides of a write traversal, which are those of a layout,
    // are never negative; the traversal must outlive the object.
    image_region_runs(image_region_traversal const& traversal, std::uint64_t region);

    // False once the region is done; an empty region has no piece.
    bool next(image_region_run_limits const& limits, image_region_run& piece);

private:
    static constexpr std::size_t inline_levels = 4;

    image_region_axes const* axes_;
    std::int64_t file_element_;
    std::int64_t array_element_;
    // Where the next piece begins, an index per level.
    inline_vector<std::uint64_t, inline_levels> position_;
    // For each level, the elements and the file span of one step along it
    // with every level inside it whole.
    inline_vector<std::uint64_t, inline_levels + 1> block_elements_;
    inline_vector<std::uint64_t, inline_levels + 1> block_spans_;
    bool done_ = false;
};

}  // namespace nurvel
