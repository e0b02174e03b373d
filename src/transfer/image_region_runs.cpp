/*
 * Walks a region like an odometer whose digits are the levels of the traversal, innermost first.
 * The constructor tabulates how many elements and how much of the file one step along each level
 * covers. Each call of next() uses these tables to pick the outermost level whose step fits the
 * limits, cuts a run along it and advances the position, so the limits may differ from call to
 * call.
 */
#include "transfer/image_region_runs.hpp"

#include <algorithm>
#include <stdexcept>

namespace nurvel {

image_region_runs::image_region_runs(image_region_traversal const& traversal, std::uint64_t region)
    : axes_(&traversal.get_axes()),
      file_element_(traversal.get_offsets().get_file_offsets()[region]),
      array_element_(traversal.get_offsets().get_array_offsets()[region]) {
    std::uint64_t const count = axes_->get_count();
    position_.resize(count, 0);
    block_elements_.resize(count + 1, 1);
    block_spans_.resize(count + 1, 1);
    for (std::uint64_t level = 0; level < count; ++level) {
        image_region_axis const& axis = axes_->get_axis(level);
        if (axis.get_destination_stride() < 0)
            throw std::invalid_argument("image_region_runs: A file stride of the traversal is negative.");
        // One empty level empties the region; next() then returns before it reads the tables.
        if (axis.get_extent() == 0) done_ = true;
        // Bounded by the elements of the checked region and by its span in
        // the file: neither wraps.
        block_elements_[level + 1] = block_elements_[level] * axis.get_extent();
        // Extents 4 and 3 with file strides 1 and 10 give elements 1, 4, 12 and spans 1, 4, 24.
        block_spans_[level + 1] =
            block_spans_[level] + (axis.get_extent() - 1) * static_cast<std::uint64_t>(axis.get_destination_stride());
    }
}

bool image_region_runs::next(image_region_run_limits const& limits, image_region_run& piece) {
    if (done_) return false;
    std::uint64_t const count = axes_->get_count();
    image_region_axes::levels levels;
    if (count == 0) {
        // A single element.
        piece.file_element_ = file_element_;
        piece.array_element_ = array_element_;
        piece.axes_ = image_region_axes(std::move(levels));
        piece.element_count_ = 1;
        piece.file_span_ = 1;
        done_ = true;
        return true;
    }
    // A piece begins where every level inside its own stands at 0.
    std::uint64_t top = count - 1;
    // A level entered partway can still be run to its end, but no level outside it can be taken
    // whole.
    for (std::uint64_t level = 0; level < count; ++level) {
        if (position_[level] != 0) {
            top = level;
            break;
        }
    }
    top = std::min(top, limits.outermost_level);
    std::uint64_t level = top;
    // Moves inward until a single step fits both limits; at level 0 a step is one element.
    while (level > 0 && (block_spans_[level] > limits.most_file_span || block_elements_[level] > limits.most_elements))
        --level;

    image_region_axis const& axis = axes_->get_axis(level);
    auto const stride = static_cast<std::uint64_t>(axis.get_destination_stride());
    std::uint64_t steps = axis.get_extent() - position_[level];
    if (block_elements_[level] <= limits.most_elements)
        steps = std::min(steps, limits.most_elements / block_elements_[level]);
    // The first step spans the block and each further one adds a stride: with block span 4, stride
    // 10 and limit 20, 2 steps span 14 and a third would reach 24. A zero stride adds no span and
    // must not divide.
    if (stride != 0 && block_spans_[level] <= limits.most_file_span)
        steps = std::min(steps, 1 + (limits.most_file_span - block_spans_[level]) / stride);
    steps = std::max<std::uint64_t>(steps, 1);

    std::int64_t file = file_element_;
    std::int64_t array = array_element_;
    // Levels inside the piece's own stand at 0 and add nothing to the offsets.
    for (std::uint64_t l = level; l < count; ++l) {
        image_region_axis const& at = axes_->get_axis(l);
        auto const index = static_cast<std::int64_t>(position_[l]);
        file += index * at.get_destination_stride();
        array += index * at.get_source_stride();
    }
    levels.reserve(level + 1);
    for (std::uint64_t l = 0; l < level; ++l) levels.push_back(axes_->get_axis(l));
    levels.emplace_back(steps, axis.get_destination_stride(), axis.get_source_stride());
    piece.file_element_ = file;
    piece.array_element_ = array;
    piece.axes_ = image_region_axes(std::move(levels));
    piece.element_count_ = block_elements_[level] * steps;
    piece.file_span_ = block_spans_[level] + (steps - 1) * stride;

    // On to the next piece, carrying into the levels above.
    position_[level] += steps;
    // A level that reaches its extent returns to 0 and moves the next one on; when the outermost
    // does so, the region is done.
    for (std::uint64_t l = level; position_[l] == axes_->get_axis(l).get_extent(); ++l) {
        position_[l] = 0;
        if (l + 1 == count) {
            done_ = true;
            break;
        }
        ++position_[l + 1];
    }
    return true;
}

}  // namespace nurvel
