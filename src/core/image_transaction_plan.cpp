/*
 * Collects the regions to move between several files and one array, all regions having the plan's
 * single shape. A region is one entry in the file list and one row in each offset table, at the
 * same position, so the three must grow and be cleared together. A file is registered with
 * add_file first, and add then takes the index it returned.
 */
#include <nurvel/image_transaction_plan.hpp>

#include <stdexcept>
#include <string>
#include <utility>

#include "core/message_facts.hpp"

namespace nurvel {

image_transaction_plan::image_transaction_plan(image_transfer_shape shape)
    : shape_(std::move(shape)), file_offsets_(shape_.get_file_rank()), array_offsets_(shape_.get_array_rank()) {}

// A key already present gives its earlier index, not a second file.
std::uint64_t image_transaction_plan::add_file(std::string key) { return files_.intern(std::move(key)); }

void image_transaction_plan::add(std::uint64_t file, std::span<std::uint64_t const> file_offset,
                                 std::span<std::uint64_t const> array_offset) {
    // All arguments are checked before anything is changed, so a refused region leaves the plan as
    // it was.
    if (file >= files_.get_key_count())
        throw std::out_of_range("image_transaction_plan::add: The file index names no file of this plan: It is " +
                                std::to_string(file) + ", and the plan has " +
                                count_of(files_.get_key_count(), "file") + ".");
    if (file_offset.size() != shape_.get_file_rank())
        throw std::invalid_argument(
            "image_transaction_plan::add: The file offset does not have the rank of the files: It has " +
            count_of(file_offset.size(), "entry", "entries") + ", and the file rank is " +
            std::to_string(shape_.get_file_rank()) + ".");
    if (array_offset.size() != shape_.get_array_rank())
        throw std::invalid_argument(
            "image_transaction_plan::add: The array offset does not have the rank of the array: It has " +
            count_of(array_offset.size(), "entry", "entries") + ", and the array rank is " +
            std::to_string(shape_.get_array_rank()) + ".");
    // Room in all three first, so that the appends can't fail halfway.
    index_table::retired_storage retired_file_offsets;
    // These hold the replaced storage until return: an offset may be a view of an earlier row of
    // these tables, which growing would otherwise free before it is copied.
    index_table::retired_storage retired_array_offsets;
    file_offsets_.reserve_one_more(retired_file_offsets);
    array_offsets_.reserve_one_more(retired_array_offsets);
    files_.reserve_one_more_entry();
    file_offsets_.append_reserved(file_offset);
    array_offsets_.append_reserved(array_offset);
    files_.append_reserved(file);
}

void image_transaction_plan::clear() noexcept {
    // This drops the keys too, so earlier file indices no longer hold; the shape stays.
    files_.clear();
    file_offsets_.clear();
    array_offsets_.clear();
}

void image_transaction_plan::reserve(std::uint64_t file_count, std::uint64_t region_count) {
    files_.reserve(file_count, region_count);
    file_offsets_.reserve(region_count);
    array_offsets_.reserve(region_count);
}

}  // namespace nurvel
