/*
 * Sorts the region numbers of a plan by file into one flat list, with offsets marking where each
 * file's share begins and ends. The regions themselves stay in the plan, so make_file_plan needs
 * both to copy out one file's offsets.
 */
#include "async/file_region_index.hpp"

#include <limits>
#include <stdexcept>

namespace nurvel {

void file_region_index::assign(image_transaction_plan const& plan) {
    std::uint64_t const file_count = plan.get_file_count();
    std::uint64_t const region_count = plan.get_region_count();

    offsets_.assign(file_count + 1, 0);
    // Counting one entry late lets the running sum yield starts: regions in files 0, 2, 0 of three
    // count as 0, 2, 0, 1 and sum to 0, 2, 2, 3.
    for (std::uint64_t i = 0; i < region_count; ++i) ++offsets_[plan.get_region_file(i) + 1];
    for (std::uint64_t f = 1; f <= file_count; ++f) offsets_[f] += offsets_[f - 1];

    cursors_.assign(offsets_.begin(), offsets_.end() - 1);
    regions_.resize(region_count);
    // Advancing copies leaves offsets_ intact, and ascending i keeps plan order within a file: the
    // example gives 0, 2, 1.
    for (std::uint64_t i = 0; i < region_count; ++i) regions_[cursors_[plan.get_region_file(i)]++] = i;
}

void file_region_index::clear() {
    regions_.clear();
    cursors_.clear();
    offsets_.assign(1, 0);
}

void file_region_index::reserve(std::uint64_t file_count, std::uint64_t region_count) {
    // One offset more than files: a count at the top of the range would wrap.
    if (file_count == std::numeric_limits<std::uint64_t>::max()) throw std::length_error("vector::reserve");
    regions_.reserve(region_count);
    offsets_.reserve(file_count + 1);
    cursors_.reserve(file_count);
}

std::uint64_t file_region_index::count_used_files() const noexcept {
    std::uint64_t used = 0;
    // Written as k + 1 because size() - 1 would wrap while offsets_ is still empty.
    for (std::uint64_t k = 0; k + 1 < offsets_.size(); ++k)
        if (offsets_[k] != offsets_[k + 1]) ++used;
    return used;
}

image_transfer_plan file_region_index::make_file_plan(image_transaction_plan const& plan, std::uint64_t file) const {
    image_transfer_plan result(plan.get_shape());
    result.reserve(get_region_count(file));
    std::uint64_t const end = offsets_[file + 1];
    for (std::uint64_t p = offsets_[file]; p < end; ++p) {
        std::uint64_t const i = regions_[p];
        result.add(plan.get_file_offset(i), plan.get_array_offset(i));
    }
    return result;
}

}  // namespace nurvel
