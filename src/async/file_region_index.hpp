#pragma once
// The regions of a transaction plan grouped by file, so that each file's
// regions can be handed to one task as a plan of their own. Internal.

#include <cstdint>
#include <string>
#include <vector>

#include <nurvel/image_transaction_plan.hpp>
#include <nurvel/image_transfer_plan.hpp>

namespace nurvel {

// Within one file the regions keep the order in which the plan holds them.
class file_region_index {
public:
    file_region_index() = default;

    // Rebuilds the index for the plan: one stable counting sort by file.
    void assign(image_transaction_plan const& plan);
    // No region and no file: one offset of 0.
    void clear();
    // Raises std::length_error ("vector::reserve") when a count can't be held.
    void reserve(std::uint64_t file_count, std::uint64_t region_count);

    std::uint64_t get_file_count() const noexcept { return offsets_.empty() ? 0 : offsets_.size() - 1; }
    // Files with at least one region.
    std::uint64_t count_used_files() const noexcept;
    std::uint64_t get_total_region_count() const noexcept { return regions_.size(); }

    // None of these checks its argument.
    std::uint64_t get_region_count(std::uint64_t file) const noexcept {
        return offsets_[file + 1] - offsets_[file];
    }
    std::uint64_t get_first_position(std::uint64_t file) const noexcept { return offsets_[file]; }
    std::uint64_t get_region(std::uint64_t position) const noexcept { return regions_[position]; }

    // The file's regions, in plan order, under the plan's shape; the plan must
    // be the one the index was assigned.
    image_transfer_plan make_file_plan(image_transaction_plan const& plan, std::uint64_t file) const;

private:
    // Region numbers ordered by file, then by region number.
    std::vector<std::uint64_t> regions_;
    // offsets_[f] is the position of file f's first region in regions_; the
    // last entry is the region count.
    std::vector<std::uint64_t> offsets_;
    // Where assign puts the next region of each file.
    std::vector<std::uint64_t> cursors_;
};

}  // namespace nurvel
