/*
 * Plans transfers in which each element along the array's first axis is one region of a file. The
 * two builders first refuse extents that do not fit their locations or centres, then take the
 * common region shape from make_element_shape and add one region per element. Both keep a single
 * file offset and a single array offset and rewrite the entries that change between elements.
 * Where a location carries an index in a stack, that index fills the file offset's leading entry.
 */
#include "async/batch_plans.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "core/message_facts.hpp"

namespace nurvel {
namespace {

// Where a patch of the half extent h around the centre c (read as signed)
// starts in the file and in the array: c - h and h - c, each 0 when
// negative. Both are worked out in unsigned arithmetic, where they fit
// exactly: c - h is at most 2^63 - 1 and h - c at most 2^64 - 1, while
// signed arithmetic would overflow for centres far out and turn a patch that
// reaches nothing into one at the corner.
struct patch_start {
    std::uint64_t file;
    std::uint64_t array;
};

// With a half extent of 32, centre 40 gives file 8 and array 0, centre 10 gives 0 and 22, and
// centre -3 gives 0 and 35. The half must be at most 2^63 - 1, which halving an extent ensures.
patch_start get_patch_start(std::uint64_t centre, std::uint64_t half) noexcept {
    if (static_cast<std::int64_t>(centre) < 0) {
        // The magnitude of a negative centre, exact for the least value too.
        std::uint64_t const below = std::uint64_t{0} - centre;
        return {0, half + below};
    }
    if (centre >= half) return {centre - half, 0};
    return {0, half - centre};
}

}  // namespace

// Extents 10, 64, 64 give a box of 64 by 64 in an array of rank 3, with files of rank 3 when
// indexed and 2 when not.
image_transfer_shape make_element_shape(std::span<std::uint64_t const> extents, bool indexed) {
    std::uint64_t const rank = extents.size();
    return image_transfer_shape(std::vector<std::uint64_t>(extents.begin() + 1, extents.end()),
                                indexed ? rank : rank - 1, rank);
}

image_transaction_plan make_batch_plan(std::span<std::uint64_t const> extents,
                                       std::span<image_location const> locations) {
    if (extents.empty())
        throw std::invalid_argument(
            "make_batch_plan: The array has no extents, where its leading one is the batch size and the rest are the "
            "shape of one element.");
    std::uint64_t const count = locations.size();
    if (extents[0] != count)
        throw std::invalid_argument(
            "make_batch_plan: The leading extent of the array is not the number of locations: The array's "
            "extents are " +
            join_extents(extents) +
            (count == 1 ? ", and there is 1 location." : ", and there are " + std::to_string(count) + " locations."));
    // The first location sets the kind that the rest must match. An empty batch counts as
    // unindexed and yields a plan without regions.
    bool const indexed = count != 0 && locations[0].has_index_in_stack();
    for (image_location const& location : locations)
        if (location.has_index_in_stack() != indexed)
            throw std::invalid_argument(
                "make_batch_plan: The batch mixes locations carrying an index in a stack with locations carrying "
                "none.");

    image_transaction_plan plan(make_element_shape(extents, indexed));
    plan.reserve(count, count);
    std::vector<std::uint64_t> file_offset(plan.get_shape().get_file_rank(), 0);
    std::vector<std::uint64_t> array_offset(extents.size(), 0);
    for (std::uint64_t i = 0; i < count; ++i) {
        image_location const& location = locations[i];
        std::uint64_t const file = plan.add_file(location.get_key());
        // Without an index, entry 0 is the element's own first axis and must stay 0; for extents
        // of rank 1 there is no such entry.
        if (indexed) file_offset[0] = location.get_index_in_stack();
        array_offset[0] = i;
        plan.add(file, file_offset, array_offset);
    }
    return plan;
}

image_transaction_plan make_patch_plan(std::span<std::uint64_t const> extents, image_location const& location,
                                       index_table const& centres) {
    if (extents.empty())
        throw std::invalid_argument(
            "make_patch_plan: The array has no extents, where its leading one is the batch size and the rest are the "
            "shape of one patch.");
    std::uint64_t const count = centres.get_index_count();
    if (count != extents[0])
        throw std::invalid_argument(
            "make_patch_plan: The leading extent of the array is not the number of centres: The array's extents are " +
            join_extents(extents) +
            (count == 1 ? ", and there is 1 centre." : ", and there are " + std::to_string(count) + " centres."));
    std::uint64_t const patch_rank = extents.size() - 1;
    // The loop below reads one coordinate per patch axis, so extents 5, 64, 64 need centres of
    // rank 2.
    if (centres.get_rank() != patch_rank)
        throw std::invalid_argument(
            "make_patch_plan: The centres do not have the rank of one patch, which is one less than that of the "
            "array.");

    bool const indexed = location.has_index_in_stack();
    image_transaction_plan plan(make_element_shape(extents, indexed));
    plan.reserve(1, count);
    std::uint64_t const leading = indexed ? 1 : 0;
    std::vector<std::uint64_t> file_offset(plan.get_shape().get_file_rank(), 0);
    if (indexed) file_offset[0] = location.get_index_in_stack();
    std::vector<std::uint64_t> array_offset(extents.size(), 0);
    std::uint64_t const file = plan.add_file(location.get_key());
    for (std::uint64_t i = 0; i < count; ++i) {
        std::span<std::uint64_t const> const centre = centres.get(i);
        array_offset[0] = i;
        for (std::uint64_t j = 0; j < patch_rank; ++j) {
            // Halving rounds down: an extent of 5 around centre 10 starts at 8 and ends at 12.
            patch_start const start = get_patch_start(centre[j], extents[j + 1] / 2);
            file_offset[leading + j] = start.file;
            // The box keeps its full size: from array offset 22 a box of 64 runs to 86 in an
            // extent of 64, and the excess is the sanitizer's to cut.
            array_offset[1 + j] = start.array;
        }
        plan.add(file, file_offset, array_offset);
    }
    return plan;
}

}  // namespace nurvel
