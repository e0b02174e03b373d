/*
 * Flattens a plan's regions into tables ordered by file, then rebuilds any one file's key or plan
 * from its slice. The constructor fills the tables in a single pass through a temporary index;
 * make_key and make_file_plan only read them. Entries store ends alone, so a slice's start comes
 * from the entry before it.
 */
#include "async/grouped_transfer_regions.hpp"

#include "async/file_region_index.hpp"

namespace nurvel {

grouped_transfer_regions::grouped_transfer_regions(image_transaction_plan const& plan)
    : shape_(plan.get_shape()),
      file_offsets_(plan.get_shape().get_file_rank()),
      array_offsets_(plan.get_shape().get_array_rank()) {
    file_region_index index;
    index.assign(plan);
    std::uint64_t const file_count = index.get_file_count();
    std::uint64_t const used = index.count_used_files();
    std::uint64_t key_bytes = 0;
    for (std::uint64_t file = 0; file < file_count; ++file)
        if (index.get_region_count(file) != 0) key_bytes += plan.get_file(file).size();
    key_text_.reserve(key_bytes);
    files_.reserve(used);
    file_offsets_.reserve(index.get_total_region_count());
    array_offsets_.reserve(index.get_total_region_count());
    for (std::uint64_t file = 0; file < file_count; ++file) {
        std::uint64_t const count = index.get_region_count(file);
        // A skipped file gets no entry, so later files move down: with region counts 2, 0, 3, the
        // plan's file 2 becomes file 1 here.
        if (count == 0) continue;
        key_text_ += plan.get_file(file);
        std::uint64_t const first = index.get_first_position(file);
        for (std::uint64_t p = first; p < first + count; ++p) {
            std::uint64_t const region = index.get_region(p);
            // Both tables grow in step, so one region_end serves for both.
            file_offsets_.add(plan.get_file_offset(region));
            array_offsets_.add(plan.get_array_offset(region));
        }
        // Pushed after the file's key and regions, so the sizes are its ends: keys of 5 and 6
        // characters with 2 and 3 regions give {5, 2} and {11, 5}.
        files_.push_back(file_entry{key_text_.size(), file_offsets_.get_index_count()});
    }
}

std::string grouped_transfer_regions::make_key(std::uint64_t file) const {
    std::uint64_t const begin = get_key_begin(file);
    return key_text_.substr(begin, files_[file].key_end - begin);
}

image_transfer_plan grouped_transfer_regions::make_file_plan(std::uint64_t file) const {
    image_transfer_plan result(shape_);
    std::uint64_t const begin = get_region_begin(file);
    std::uint64_t const end = files_[file].region_end;
    result.reserve(end - begin);
    // With those entries, file 1 copies positions 2 to 4.
    for (std::uint64_t p = begin; p < end; ++p) result.add(file_offsets_.get(p), array_offsets_.get(p));
    return result;
}

}  // namespace nurvel
