#include "transfer/image_region_traversal.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/array_memory.hpp"

namespace nurvel {
namespace {

[[noreturn]] void throw_region_does_not_fit() {
    throw std::out_of_range(region_does_not_fit_text);
}

std::uint64_t get_magnitude(std::int64_t stride) noexcept {
    return stride < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(stride) : static_cast<std::uint64_t>(stride);
}

// Strides at axes below unaddressable_axes could not be computed (their
// product overflowed); a region reaching past offset 0 on such an axis lies
// beyond any addressable element. The region's offset and the side's strides
// have the side's rank (check_ranks); given as pointers, every argument but
// the last fits in registers.
std::int64_t get_region_element_offset(std::uint64_t const* region_offset, std::span<std::uint64_t const> shape_extents,
                                       std::span<std::uint64_t const> side_extents, std::int64_t const* side_strides,
                                       std::size_t unaddressable_axes = 0) {
    std::size_t const rank = side_extents.size();
    std::size_t const leading = rank - shape_extents.size();
    // The positive and the negative terms are summed apart, so that only the
    // total has to be an addressable element offset, whatever the order of
    // the axes' signs.
    std::uint64_t ahead = 0;
    std::uint64_t behind = 0;
    for (std::size_t i = 0; i < rank; ++i) {
        std::uint64_t const extent = i < leading ? 1 : shape_extents[i - leading];
        std::uint64_t const start = region_offset[i];
        if (start > side_extents[i] || side_extents[i] - start < extent) throw_region_does_not_fit();
        if (start == 0) continue;
        if (i < unaddressable_axes) throw_region_does_not_fit();
        std::uint64_t const stride = get_magnitude(side_strides[i]);
        std::uint64_t& sum = side_strides[i] < 0 ? behind : ahead;
        std::uint64_t term;
        if (__builtin_mul_overflow(start, stride, &term) || __builtin_add_overflow(sum, term, &sum))
            throw_region_does_not_fit();
    }
    std::int64_t offset;
    if (__builtin_sub_overflow(ahead, behind, &offset)) throw_region_does_not_fit();
    return offset;
}

// Zero strides do not decide (a broadcast axis has no place in the order), so
// this is no strict weak order and the sort below must stay the insertion
// procedure that defines the result.
bool comes_before(image_region_axis const& a, image_region_axis const& b) noexcept {
    if (a.get_destination_stride() != 0 && b.get_destination_stride() != 0) {
        auto const ma = get_magnitude(a.get_destination_stride());
        auto const mb = get_magnitude(b.get_destination_stride());
        if (ma != mb) return ma < mb;
    }
    if (a.get_source_stride() != 0 && b.get_source_stride() != 0) {
        auto const ma = get_magnitude(a.get_source_stride());
        auto const mb = get_magnitude(b.get_source_stride());
        if (ma != mb) return ma < mb;
    }
    return a.get_extent() < b.get_extent();
}

// True when outer continues inner without a gap on both sides, that is its
// strides are inner's extent times inner's strides (overflow means no).
bool continues(image_region_axis const& inner, image_region_axis const& outer) noexcept {
    if (inner.get_extent() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    auto const extent = static_cast<std::int64_t>(inner.get_extent());
    std::int64_t destination;
    std::int64_t source;
    return checked_multiply(extent, inner.get_destination_stride(), destination) &&
           checked_multiply(extent, inner.get_source_stride(), source) &&
           destination == outer.get_destination_stride() && source == outer.get_source_stride();
}

// Answers the number of levels left at the front.
std::size_t merge_image_region_axes(std::span<image_region_axis> levels) noexcept {
    if (levels.size() < 2) return levels.size();
    std::size_t w = 0;
    for (std::size_t r = 1; r < levels.size(); ++r) {
        std::uint64_t merged_extent;
        if (levels[w].get_extent() == 1) {
            levels[w] = levels[r];
        } else if (levels[r].get_extent() == 1) {
            continue;
        } else if (continues(levels[w], levels[r]) &&
                   !__builtin_mul_overflow(levels[w].get_extent(), levels[r].get_extent(), &merged_extent)) {
            levels[w] = image_region_axis(merged_extent, levels[w].get_destination_stride(),
                                          levels[w].get_source_stride());
        } else {
            levels[++w] = levels[r];
        }
    }
    return w + 1;
}

void check_ranks(image_transfer_plan const& plan, std::span<std::uint64_t const> const& file_extents,
                 std::span<std::int64_t const> const& file_strides,
                 std::span<std::uint64_t const> const& array_extents,
                 std::span<std::int64_t const> const& array_strides) {
    auto const& shape = plan.get_shape();
    if (file_extents.size() != shape.get_file_rank())
        throw std::invalid_argument("image_region_offsets: The file extents do not have the file rank of the batch.");
    if (array_extents.size() != shape.get_array_rank())
        throw std::invalid_argument(
            "image_region_offsets: The array extents do not have the array rank of the batch.");
    if (file_strides.size() != file_extents.size())
        throw std::invalid_argument("image_region_offsets: The file strides do not have the rank of its extents.");
    if (array_strides.size() != array_extents.size())
        throw std::invalid_argument("image_region_offsets: The array strides do not have the rank of its extents.");
}

// Checks every region against both sides, front to back in plan order, and
// stores the element offsets of region i at file_elements[i] and
// array_elements[i] when they are given.
void check_regions(image_transfer_plan const& plan, std::span<std::uint64_t const> const& file_extents,
                   std::span<std::int64_t const> const& file_strides,
                   std::span<std::uint64_t const> const& array_extents,
                   std::span<std::int64_t const> const& array_strides, std::int64_t array_offset,
                   std::size_t unaddressable_file_axes, std::int64_t* file_elements, std::int64_t* array_elements) {
    auto const shape_extents = plan.get_shape().get_extents();
    std::uint64_t const count = plan.get_region_count();
    // Local copies: the offsets stored below could alias the referenced
    // spans, which would then be read again for every region.
    std::span<std::uint64_t const> const file_side = file_extents;
    std::span<std::uint64_t const> const array_side = array_extents;
    std::int64_t const* const file_steps = file_strides.data();
    std::int64_t const* const array_steps = array_strides.data();
    for (std::uint64_t i = 0; i < count; ++i) {
        std::int64_t array_element =
            get_region_element_offset(plan.get_array_offset(i).data(), shape_extents, array_side, array_steps);
        if (!checked_add(array_element, array_offset, array_element)) throw_region_does_not_fit();
        std::int64_t const file_element = get_region_element_offset(plan.get_file_offset(i).data(), shape_extents,
                                                                    file_side, file_steps, unaddressable_file_axes);
        if (file_elements) {
            file_elements[i] = file_element;
            array_elements[i] = array_element;
        }
    }
}

struct region_elements {
    std::int64_t file;
    std::int64_t array;

    friend auto operator<=>(region_elements const&, region_elements const&) = default;
};

// Sorts the regions by file offset, then by array offset; plans in file
// order, the usual ones, are only looked at.
void sort_regions(std::span<std::int64_t> file_elements, std::span<std::int64_t> array_elements) {
    std::size_t const count = file_elements.size();
    auto const at = [&](std::size_t i) { return region_elements{file_elements[i], array_elements[i]}; };
    std::size_t i = 1;
    while (i < count && at(i - 1) <= at(i)) ++i;
    if (i >= count) return;
    inline_vector<region_elements, 8> pairs;
    pairs.reserve(count);
    for (std::size_t k = 0; k < count; ++k) pairs.push_back(at(k));
    std::sort(pairs.begin(), pairs.end());
    for (std::size_t k = 0; k < count; ++k) {
        file_elements[k] = pairs[k].file;
        array_elements[k] = pairs[k].array;
    }
}

}  // namespace

image_region_offsets::image_region_offsets(image_transfer_plan const& plan,
                                           std::span<std::uint64_t const> const& file_extents,
                                           std::span<std::int64_t const> const& file_strides,
                                           std::span<std::uint64_t const> const& array_extents,
                                           std::span<std::int64_t const> const& array_strides,
                                           std::int64_t array_offset) {
    check_ranks(plan, file_extents, file_strides, array_extents, array_strides);
    std::uint64_t const count = plan.get_region_count();
    // A plan of rank 0 counts regions without storing any value, so nothing
    // but its type bounds the count.
    if (count > std::numeric_limits<std::size_t>::max() / (2 * sizeof(std::int64_t)))
        throw std::length_error("image_region_offsets: The plan has more regions than can be held.");
    region_count_ = static_cast<std::size_t>(count);
    offsets_.resize(2 * region_count_, 0);
    std::int64_t* const file_elements = offsets_.data();
    std::int64_t* const array_elements = offsets_.data() + region_count_;
    check_regions(plan, file_extents, file_strides, array_extents, array_strides, array_offset, 0, file_elements,
                  array_elements);
    sort_regions({file_elements, region_count_}, {array_elements, region_count_});
}

image_region_offsets::image_region_offsets(std::int64_t file_offset, std::int64_t array_offset) : region_count_(1) {
    offsets_.push_back(file_offset);
    offsets_.push_back(array_offset);
}

void sort_image_region_axes(std::span<image_region_axis> levels) {
    for (std::size_t i = 1; i < levels.size(); ++i) {
        std::size_t j = i;
        for (std::size_t k = i; k-- > 0;) {
            if (comes_before(levels[k], levels[j])) break;
            if (comes_before(levels[j], levels[k])) {
                std::swap(levels[k], levels[j]);
                j = k;
            }
        }
    }
}

image_region_axes make_image_region_axes(std::span<std::uint64_t const> extents,
                                         std::span<std::int64_t const> destination_strides,
                                         std::span<std::int64_t const> source_strides) {
    std::size_t const n = extents.size();
    std::size_t const destination_leading = destination_strides.size() - n;
    std::size_t const source_leading = source_strides.size() - n;
    image_region_axes::levels levels;
    levels.reserve(n);
    for (std::size_t k = n; k-- > 0;)
        levels.emplace_back(extents[k], destination_strides[destination_leading + k], source_strides[source_leading + k]);
    sort_image_region_axes(levels);
    levels.resize(merge_image_region_axes(levels), image_region_axis(0, 0, 0));
    return image_region_axes(std::move(levels));
}

image_region_traversal make_image_region_read_traversal(image_transfer_plan const& plan,
                                                        std::span<std::uint64_t const> const& file_extents,
                                                        std::span<std::int64_t const> const& file_strides,
                                                        std::span<std::uint64_t const> const& array_extents,
                                                        std::span<std::int64_t const> const& array_strides,
                                                        std::int64_t array_offset) {
    image_region_offsets offsets(plan, file_extents, file_strides, array_extents, array_strides, array_offset);
    return image_region_traversal(std::move(offsets),
                                  make_image_region_axes(plan.get_shape().get_extents(), array_strides, file_strides));
}

image_region_traversal make_image_region_write_traversal(image_transfer_plan const& plan,
                                                         std::span<std::uint64_t const> const& file_extents,
                                                         std::span<std::int64_t const> const& file_strides,
                                                         std::span<std::uint64_t const> const& array_extents,
                                                         std::span<std::int64_t const> const& array_strides,
                                                         std::int64_t array_offset) {
    image_region_offsets offsets(plan, file_extents, file_strides, array_extents, array_strides, array_offset);
    return image_region_traversal(std::move(offsets),
                                  make_image_region_axes(plan.get_shape().get_extents(), file_strides, array_strides));
}

void validate_image_regions(image_transfer_plan const& plan, image_descriptor const& image,
                            std::span<std::uint64_t const> array_extents,
                            std::span<std::int64_t const> array_strides, std::int64_t array_offset) {
    auto const extents = image.get_extents();
    // Row-major strides; where the product of the inner extents no longer
    // fits, the axes outside it can only be addressed at offset 0.
    inline_vector<std::int64_t, 4> strides;
    strides.resize(extents.size(), 0);
    std::size_t unaddressable_axes = 0;
    std::int64_t product = 1;
    for (std::size_t i = extents.size(); i-- > 0;) {
        strides[i] = product;
        if (extents[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            !checked_multiply(product, static_cast<std::int64_t>(extents[i]), product)) {
            unaddressable_axes = i;
            break;
        }
    }
    check_ranks(plan, extents, strides, array_extents, array_strides);
    check_regions(plan, extents, strides, array_extents, array_strides, array_offset, unaddressable_axes, nullptr,
                  nullptr);
}

}  // namespace nurvel
