#pragma once
// The plan that moves what a location names, the whole file or one image of
// its stack, into an array of exactly that shape. Internal.

#include <cstdint>

#include <nurvel/image_descriptor.hpp>
#include <nurvel/image_location.hpp>
#include <nurvel/image_transfer_plan.hpp>

namespace nurvel {

// One region at offset zero in the array; with an index, the file offset
// starts at the index on the first axis. The index is not checked here: read
// refuses one past the stack before it plans, and a reader's region checks
// any other.
image_transfer_plan make_location_plan(image_descriptor const& descriptor, image_location const& location);
// The same of the location's index alone (image_location::no_stack_index:
// the whole file), for a caller that has no location to hand and would
// otherwise copy a path into one.
image_transfer_plan make_location_plan(image_descriptor const& descriptor, std::uint64_t index_in_stack);

}  // namespace nurvel
