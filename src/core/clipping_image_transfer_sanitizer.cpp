/*
 * Cuts the regions of a transfer plan to what both the file and the array hold, and drops those
 * with nothing left. sanitize first matches the ranks, then tests each region's leading axes,
 * which are either inside or out, and clips the remaining axes. As the regions of a plan share one
 * shape, the survivors are sorted into one plan for each distinct clipped shape. It works on its
 * arguments and locals alone.
 */
#include <nurvel/image_transfer_sanitizer.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/message_facts.hpp"

namespace nurvel {
namespace {

// What lies between the offset and the far border, 0 at or past it.
std::uint64_t get_rest(std::uint64_t extent, std::uint64_t offset) noexcept {
    // The comparison keeps the unsigned subtraction from wrapping: offset 12 in an extent of 10
    // gives 0, not a huge rest.
    return offset < extent ? extent - offset : 0;
}

// Whether every leading offset lies inside its extent.
bool is_inside_leading(std::span<std::uint64_t const> offset, std::span<std::uint64_t const> extents,
                       std::uint64_t leading_rank) noexcept {
    for (std::uint64_t axis = 0; axis < leading_rank; ++axis) {
        if (offset[axis] >= extents[axis]) return false;
    }
    return true;
}

}  // namespace

clipping_image_transfer_sanitizer::~clipping_image_transfer_sanitizer() = default;

std::shared_ptr<clipping_image_transfer_sanitizer const> const& clipping_image_transfer_sanitizer::get_shared() {
    // Made on the first call, and only once even if several threads arrive together.
    static std::shared_ptr<clipping_image_transfer_sanitizer const> const shared =
        std::make_shared<clipping_image_transfer_sanitizer const>();
    return shared;
}

std::vector<image_transfer_plan> clipping_image_transfer_sanitizer::sanitize(
    image_transfer_plan const& plan, std::span<std::uint64_t const> file_extents,
    std::span<std::uint64_t const> array_extents) const {
    image_transfer_shape const& shape = plan.get_shape();
    std::uint64_t const file_rank = shape.get_file_rank();
    std::uint64_t const array_rank = shape.get_array_rank();
    // The loops below index the extents by the ranks of the shape, so a shorter span would be read
    // past its end.
    if (file_extents.size() != file_rank) {
        throw std::invalid_argument(
            "clipping_image_transfer_sanitizer: The file extents do not have the file rank of the regions: "
            "The file has " +
            count_of(file_extents.size(), "extent") + ", and the regions' file rank is " +
            std::to_string(shape.get_file_rank()) + ".");
    }
    if (array_extents.size() != array_rank) {
        throw std::invalid_argument(
            "clipping_image_transfer_sanitizer: The array extents do not have the array rank of the regions: "
            "The array has " +
            count_of(array_extents.size(), "extent") + ", and the regions' array rank is " +
            std::to_string(shape.get_array_rank()) + ".");
    }
    std::span<std::uint64_t const> const extents = shape.get_extents();
    std::uint64_t const rank = shape.get_rank();
    std::uint64_t const file_leading = shape.get_leading_rank(file_rank);
    std::uint64_t const array_leading = shape.get_leading_rank(array_rank);

    std::vector<image_transfer_plan> plans;
    std::vector<std::uint64_t> clipped(rank);
    std::uint64_t const region_count = plan.get_region_count();
    for (std::uint64_t i = 0; i < region_count; ++i) {
        std::span<std::uint64_t const> const file_offset = plan.get_file_offset(i);
        std::span<std::uint64_t const> const array_offset = plan.get_array_offset(i);
        if (!is_inside_leading(file_offset, file_extents, file_leading)) continue;
        if (!is_inside_leading(array_offset, array_extents, array_leading)) continue;

        // Only the far end is cut, so no offset moves and nothing is added
        // that could wrap.
        bool empty = false;
        // The smallest of three lengths wins: an extent of 100 at file offset 30 of 120 and array
        // offset 50 of 256 leaves min(100, 90, 206) = 90. The loop stops at the first 0, so the
        // later entries of clipped may be stale, and the region has to be skipped.
        for (std::uint64_t t = 0; t < rank && !empty; ++t) {
            std::uint64_t const file_axis = file_leading + t;
            std::uint64_t const array_axis = array_leading + t;
            clipped[t] = std::min({extents[t], get_rest(file_extents[file_axis], file_offset[file_axis]),
                                   get_rest(array_extents[array_axis], array_offset[array_axis])});
            empty = clipped[t] == 0;
        }
        if (empty) continue;

        // Plans stand in the order their shapes first appear, and regions keep their order within
        // a plan but not across plans. Uncut 256 by 256 regions share one plan, while one cut to
        // 256 by 40 starts another.
        auto target = std::find_if(plans.begin(), plans.end(), [&clipped](image_transfer_plan const& candidate) {
            return std::ranges::equal(candidate.get_shape().get_extents(), clipped);
        });
        if (target == plans.end()) {
            plans.emplace_back(image_transfer_shape(clipped, file_rank, array_rank));
            // The new plan may have moved the vector's storage, so the iterator is taken afresh.
            target = plans.end() - 1;
        }
        target->add(file_offset, array_offset);
    }
    return plans;
}

}  // namespace nurvel
