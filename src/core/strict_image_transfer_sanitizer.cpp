/*
 * Holds a transfer plan to regions that lie wholly inside both the file and the array, and hands
 * an accepted plan on as the only one to carry out. The ranks are compared first, since the test
 * of a region walks its offset and the extents by one shared rank. The first region that does not
 * fit ends the check with an exception, so a caller gets the whole plan or none of it.
 */
#include <nurvel/image_transfer_sanitizer.hpp>

#include <stdexcept>
#include <string>

#include "core/message_facts.hpp"
#include "core/strict_region_check.hpp"

namespace nurvel {
namespace {

// Whether the region at the offset fits the extents on every axis, leading
// axes included; the subtraction is guarded, so nothing wraps.
bool fits(image_transfer_shape const& shape, std::span<std::uint64_t const> offset,
          std::span<std::uint64_t const> extents) {
    std::uint64_t const rank = extents.size();
    for (std::uint64_t axis = 0; axis < rank; ++axis) {
        std::uint64_t const start = offset[axis];
        std::uint64_t const extent = extents[axis];
        // With an extent of 10 and a region 4 long, start 6 leaves 4 and fits, while start 7
        // leaves 3 and does not. Start 11 is refused by the first test, before 10 - 11 could wrap.
        if (start > extent || extent - start < shape.get_extent(rank, axis)) return false;
    }
    return true;
}

}  // namespace

strict_image_transfer_sanitizer::~strict_image_transfer_sanitizer() = default;

std::shared_ptr<strict_image_transfer_sanitizer const> const& strict_image_transfer_sanitizer::get_shared() {
    static std::shared_ptr<strict_image_transfer_sanitizer const> const shared =
        std::make_shared<strict_image_transfer_sanitizer const>();
    return shared;
}

void check_regions_strictly(image_transfer_plan const& plan, std::span<std::uint64_t const> file_extents,
                            std::span<std::uint64_t const> array_extents) {
    image_transfer_shape const& shape = plan.get_shape();
    if (file_extents.size() != shape.get_file_rank()) {
        throw std::invalid_argument(
            "strict_image_transfer_sanitizer: The file extents do not have the file rank of the regions: "
            "The file has " +
            count_of(file_extents.size(), "extent") + ", and the regions' file rank is " +
            std::to_string(shape.get_file_rank()) + ".");
    }
    if (array_extents.size() != shape.get_array_rank()) {
        throw std::invalid_argument(
            "strict_image_transfer_sanitizer: The array extents do not have the array rank of the regions: "
            "The array has " +
            count_of(array_extents.size(), "extent") + ", and the regions' array rank is " +
            std::to_string(shape.get_array_rank()) + ".");
    }
    std::uint64_t const region_count = plan.get_region_count();
    // A plan without regions passes once the ranks agree. A region past both sides is reported as
    // past the file, which is tested first.
    for (std::uint64_t i = 0; i < region_count; ++i) {
        if (!fits(shape, plan.get_file_offset(i), file_extents)) {
            throw std::out_of_range("strict_image_transfer_sanitizer: A region reaches past the file.");
        }
        if (!fits(shape, plan.get_array_offset(i), array_extents)) {
            throw std::out_of_range("strict_image_transfer_sanitizer: A region reaches past the array.");
        }
    }
}

std::vector<image_transfer_plan> strict_image_transfer_sanitizer::sanitize(
    image_transfer_plan const& plan, std::span<std::uint64_t const> file_extents,
    std::span<std::uint64_t const> array_extents) const {
    check_regions_strictly(plan, file_extents, array_extents);
    std::vector<image_transfer_plan> plans;
    plans.push_back(plan);
    return plans;
}

}  // namespace nurvel
