/*
 * Collects the regions to move between one file and one array, all of the same shape. Row i of the
 * file offsets and row i of the array offsets together make region i, so both tables must always
 * have the same number of rows.
 */
#include <nurvel/image_transfer_plan.hpp>

#include <stdexcept>
#include <string>
#include <utility>

#include "core/message_facts.hpp"

namespace nurvel {

// The ranks are read from shape_, since the parameter has been moved from by then.
image_transfer_plan::image_transfer_plan(image_transfer_shape shape)
    : shape_(std::move(shape)), file_offsets_(shape_.get_file_rank()), array_offsets_(shape_.get_array_rank()) {}

void image_transfer_plan::add(std::span<std::uint64_t const> file_offset,
                              std::span<std::uint64_t const> array_offset) {
    if (file_offset.size() != shape_.get_file_rank())
        throw std::invalid_argument(
            "image_transfer_plan::add: The file offset does not have the rank of the file: It has " +
            count_of(file_offset.size(), "entry", "entries") + ", and the file rank is " +
            std::to_string(shape_.get_file_rank()) + ".");
    if (array_offset.size() != shape_.get_array_rank())
        throw std::invalid_argument(
            "image_transfer_plan::add: The array offset does not have the rank of the array: It has " +
            count_of(array_offset.size(), "entry", "entries") + ", and the array rank is " +
            std::to_string(shape_.get_array_rank()) + ".");
    // Room in both tables first, so that the appends can't fail halfway.
    index_table::retired_storage retired_file_offsets;
    // Growing a table hands its old heap block over here, so an offset that views an earlier row
    // stays readable until it has been copied.
    index_table::retired_storage retired_array_offsets;
    file_offsets_.reserve_one_more(retired_file_offsets);
    array_offsets_.reserve_one_more(retired_array_offsets);
    file_offsets_.append_reserved(file_offset);
    array_offsets_.append_reserved(array_offset);
}

// The shape and the tables' capacity are kept, so a plan can be refilled without allocating again.
void image_transfer_plan::clear() noexcept {
    file_offsets_.clear();
    array_offsets_.clear();
}

void image_transfer_plan::reserve(std::uint64_t region_count) {
    file_offsets_.reserve(region_count);
    array_offsets_.reserve(region_count);
}

}  // namespace nurvel
