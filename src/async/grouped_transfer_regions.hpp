#pragma once
// The regions of a transaction plan regrouped by file into a few flat tables,
// with the keys of the files that have regions, so that a task can make its
// file's key and plan on the thread that runs it: the tasks of one call then
// allocate and free what they use where they run, instead of each freeing on
// a worker what the caller's thread allocated for it. Internal.

#include <cstdint>
#include <string>
#include <vector>

#include <nurvel/image_transaction_plan.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>
#include <nurvel/index_table.hpp>

namespace nurvel {

class grouped_transfer_regions {
public:
    // Files without regions are left out; the others keep the plan's order,
    // and within each file its regions keep theirs.
    explicit grouped_transfer_regions(image_transaction_plan const& plan);

    // The number of files with at least one region.
    std::uint64_t get_file_count() const noexcept { return files_.size(); }

    // None checks its argument, a number below get_file_count.
    std::uint64_t get_region_count(std::uint64_t file) const noexcept {
        return files_[file].region_end - get_region_begin(file);
    }
    std::string make_key(std::uint64_t file) const;
    image_transfer_plan make_file_plan(std::uint64_t file) const;

private:
    struct file_entry {
        // Where the file's key ends in the key text, and where its regions
        // end in the offset tables; each begins where the previous one ends.
        std::uint64_t key_end;
        std::uint64_t region_end;
    };

    std::uint64_t get_key_begin(std::uint64_t file) const noexcept {
        return file == 0 ? 0 : files_[file - 1].key_end;
    }
    std::uint64_t get_region_begin(std::uint64_t file) const noexcept {
        return file == 0 ? 0 : files_[file - 1].region_end;
    }

    image_transfer_shape shape_;
    std::string key_text_;
    std::vector<file_entry> files_;
    index_table file_offsets_;
    index_table array_offsets_;
};

}  // namespace nurvel
