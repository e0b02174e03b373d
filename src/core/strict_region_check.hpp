#pragma once
// What the strict sanitizer holds a plan to, for callers that would only
// take its one plan back unchanged: they check it in place instead of
// having a copy made. Internal.

#include <cstdint>
#include <span>

#include <nurvel/image_transfer_plan.hpp>

namespace nurvel {

// Raises the strict sanitizer's errors where a region does not lie wholly
// inside the file and the array, or the ranks differ; returns otherwise.
void check_regions_strictly(image_transfer_plan const& plan, std::span<std::uint64_t const> file_extents,
                            std::span<std::uint64_t const> array_extents);

}  // namespace nurvel
