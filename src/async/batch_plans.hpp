#pragma once
// Plans of the batch and patch transfers: many files, or many patches of one
// file, into one array whose first axis counts the elements. Internal.

#include <cstdint>
#include <span>

#include <nurvel/image_location.hpp>
#include <nurvel/image_transaction_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>
#include <nurvel/index_table.hpp>

namespace nurvel {

// The shape of one element: the extents after the first. Indexed files are
// stacks, whose first axis is the stack axis; otherwise each file is one
// element. The extents must not be empty.
image_transfer_shape make_element_shape(std::span<std::uint64_t const> extents, bool indexed);

// Element i of the array takes what location i names. Locations must all
// carry an index in a stack or all carry none. Raises std::invalid_argument.
image_transaction_plan make_batch_plan(std::span<std::uint64_t const> extents,
                                       std::span<image_location const> locations);

// Element i of the array takes the patch of the location centred at centre
// i. Centres are read as signed values, so one just below the file still
// reaches into it; the near overhang is planned away here, the far one is
// left to the clipping sanitizer. Raises std::invalid_argument.
image_transaction_plan make_patch_plan(std::span<std::uint64_t const> extents, image_location const& location,
                                       index_table const& centres);

}  // namespace nurvel
