/*
 * Holds the extents of a region, which may have fewer axes than the file or the array it lies in.
 * Short extents are stored inside the object and longer ones on the heap.
 */
#include <nurvel/image_transfer_shape.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/message_facts.hpp"

namespace nurvel {

// Equal ranks are accepted, and so are empty extents.
image_transfer_shape::image_transfer_shape(std::vector<std::uint64_t> extents, std::uint64_t file_rank,
                                           std::uint64_t array_rank)
    : rank_(extents.size()), file_rank_(file_rank), array_rank_(array_rank) {
    if (rank_ > file_rank_)
        throw std::invalid_argument(
            "image_transfer_shape: The extents do not fit in the rank of the file: The shape has " +
            count_of(rank_, "extent") + ", and the file rank is " + std::to_string(file_rank_) + ".");
    if (rank_ > array_rank_)
        throw std::invalid_argument(
            "image_transfer_shape: The extents do not fit in the rank of the array: The shape has " +
            count_of(rank_, "extent") + ", and the array rank is " + std::to_string(array_rank_) + ".");
    if (rank_ <= inline_rank)
        std::copy(extents.begin(), extents.end(), inline_extents_);
    else
        heap_extents_ = std::move(extents);
}

// The extents belong to the last axes, and the axes before them count as 1. With extents {4, 5}
// and a leading rank of 1, axes 0, 1 and 2 give 1, 4 and 5.
std::uint64_t image_transfer_shape::get_extent(std::uint64_t rank, std::uint64_t axis) const noexcept {
    std::uint64_t const leading_rank = get_leading_rank(rank);
    return axis < leading_rank ? 1 : get_extents()[axis - leading_rank];
}

}  // namespace nurvel
