/*
 * Turns regions that may span several pages into page-sized work in two passes. The first gathers
 * the touched page indices, sorted and without duplicates, which fixes the size and order of the
 * per-page vectors. The second walks the regions in plan order, adds each one's part to every page
 * it covers and widens that page's row range.
 */
#include "transfer/image_page_regions.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace nurvel {

image_page_regions::image_page_regions(image_transfer_plan const& plan) {
    auto const& shape = plan.get_shape();
    std::uint64_t const file_rank = shape.get_file_rank();
    if (file_rank != 2 && file_rank != 3)
        throw std::invalid_argument(
            "image_page_regions: The regions are stated against neither a page nor a stack of them.");
    auto const extents = shape.get_extents();
    std::size_t const n = extents.size();
    // With fewer than three extents a region stays within one page, even in a stack of them.
    std::uint64_t const pages_per_region = n == 3 ? extents[0] : 1;
    std::uint64_t const region_count = plan.get_region_count();

    auto const first_page_of = [&](std::uint64_t region) -> std::uint64_t {
        return file_rank == 3 ? plan.get_file_offset(region)[0] : 0;
    };

    if (pages_per_region != 0) {
        for (std::uint64_t i = 0; i < region_count; ++i) {
            // The plan fits the image, so first + count - 1 can not wrap.
            std::uint64_t const first = first_page_of(i);
            for (std::uint64_t p = 0; p < pages_per_region; ++p) pages_.push_back(first + p);
        }
        std::sort(pages_.begin(), pages_.end());
        pages_.erase(std::unique(pages_.begin(), pages_.end()), pages_.end());
    }

    std::size_t const page_rank = std::min<std::size_t>(n, 2);
    std::vector<std::uint64_t> const page_extents(extents.end() - page_rank, extents.end());
    std::uint64_t const rows = page_rank == 2 ? page_extents[0] : 1;
    image_transfer_shape const page_shape(page_extents, 2, shape.get_array_rank());
    plans_.assign(pages_.size(), image_transfer_plan(page_shape));
    // Each listed page is covered by at least one region, so this start value never survives as a
    // first row.
    first_rows_.assign(pages_.size(), std::numeric_limits<std::uint64_t>::max());
    row_ends_.assign(pages_.size(), 0);
    if (pages_per_region == 0) return;

    std::uint64_t const array_rank = shape.get_array_rank();
    std::vector<std::uint64_t> array_offset(array_rank);
    for (std::uint64_t i = 0; i < region_count; ++i) {
        auto const file_offset = plan.get_file_offset(i);
        std::uint64_t const position[2] = {file_offset[file_rank - 2], file_offset[file_rank - 1]};
        auto const source_array_offset = plan.get_array_offset(i);
        array_offset.assign(source_array_offset.begin(), source_array_offset.end());
        std::uint64_t const first = first_page_of(i);
        // All pages of the region are in the sorted list, so they sit side by side and one search
        // is enough. With regions of 3 pages from 5 and from 6, the list is 5, 6, 7, 8 and the
        // second region fills indices 1 to 3.
        auto found = std::lower_bound(pages_.begin(), pages_.end(), first);
        for (std::uint64_t p = 0; p < pages_per_region; ++p, ++found) {
            std::size_t const index = static_cast<std::size_t>(found - pages_.begin());
            plans_[index].add(position, array_offset);
            first_rows_[index] = std::min(first_rows_[index], position[0]);
            row_ends_[index] = std::max(row_ends_[index], position[0] + rows);
            // The next page's part of the region lands one step further along
            // the array axis that carries the page axis.
            if (n == 3) ++array_offset[array_rank - 3];
        }
    }
}

}  // namespace nurvel
