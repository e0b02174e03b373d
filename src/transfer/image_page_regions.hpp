#pragma once
// A plan over one page or a stack of pages split into one plan per touched
// page, with the rows each page's regions touch, for files that are decoded,
// encoded or rendered a page at a time. Internal.

#include <cstdint>
#include <vector>

#include <nurvel/image_transfer_plan.hpp>

namespace nurvel {

class image_page_regions {
public:
    // The plan must already fit the whole image (validate_image_regions).
    explicit image_page_regions(image_transfer_plan const& plan);

    std::uint64_t get_page_count() const noexcept { return pages_.size(); }
    std::uint64_t get_page(std::uint64_t index) const noexcept { return pages_[index]; }
    image_transfer_plan const& get_plan(std::uint64_t index) const noexcept { return plans_[index]; }
    std::uint64_t get_first_row(std::uint64_t index) const noexcept { return first_rows_[index]; }
    // Rows from the first touched row to the end of the last, untouched rows
    // between them included.
    std::uint64_t get_row_count(std::uint64_t index) const noexcept { return row_ends_[index] - first_rows_[index]; }

private:
    std::vector<std::uint64_t> pages_;
    std::vector<image_transfer_plan> plans_;
    std::vector<std::uint64_t> first_rows_;
    std::vector<std::uint64_t> row_ends_;
};

}  // namespace nurvel
