// Splitting a plan over a page or a stack of pages into one plan per page.

#include "transfer/image_page_regions.hpp"

#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nurvel {
namespace {

using values_t = std::vector<std::uint64_t>;

struct region {
    values_t file_offset;
    values_t array_offset;

    friend bool operator==(region const&, region const&) = default;
    // GoogleTest finds this operator by argument-dependent lookup, so a mismatch prints the
    // offsets instead of raw bytes.
    friend std::ostream& operator<<(std::ostream& stream, region const& r) {
        return stream << ::testing::PrintToString(r.file_offset) << " -> " << ::testing::PrintToString(r.array_offset);
    }
};

// Regions enter the plan in the order given, which the rows about plan order below rely on.
image_transfer_plan make_plan(values_t shape, std::uint64_t file_rank, std::uint64_t array_rank,
                              std::vector<region> const& regions) {
    image_transfer_plan plan(image_transfer_shape(std::move(shape), file_rank, array_rank));
    for (auto const& r : regions) plan.add(r.file_offset, r.array_offset);
    return plan;
}

// One touched page as plain values.
struct page {
    // The page's index in the file, not its position in the result: regions on pages 9, 2 and 5
    // give three entries with the indices 2, 5 and 9.
    std::uint64_t index;
    std::vector<region> regions;
    // The lowest row at which a region on this page starts.
    std::uint64_t first_row;
    // Reaches from first_row to the largest row end, so gaps count: rows 0 to 9 and 30 to 39 give
    // 40.
    std::uint64_t row_count;

    friend bool operator==(page const&, page const&) = default;
    friend std::ostream& operator<<(std::ostream& stream, page const& p) {
        return stream << "page " << p.index << " rows " << p.first_row << " + " << p.row_count << ' '
                      << ::testing::PrintToString(p.regions);
    }
};

// Joins the getters that share position i into one value per page, so that a whole result can be
// compared and printed at once.
std::vector<page> pages_of(image_page_regions const& pages) {
    std::vector<page> result;
    for (std::uint64_t i = 0; i < pages.get_page_count(); ++i) {
        auto const& plan = pages.get_plan(i);
        page p{pages.get_page(i), {}, pages.get_first_row(i), pages.get_row_count(i)};
        for (std::uint64_t k = 0; k < plan.get_region_count(); ++k) {
            auto const file = plan.get_file_offset(k);
            auto const array = plan.get_array_offset(k);
            p.regions.push_back({values_t(file.begin(), file.end()), values_t(array.begin(), array.end())});
        }
        result.push_back(std::move(p));
    }
    return result;
}

TEST(image_page_regions, refuses_plans_over_neither_a_page_nor_a_stack) {
    // The ranks on both sides of 2 and 3, which stand for a page and a stack of pages.
    for (std::uint64_t const file_rank : {0u, 1u, 4u, 5u}) {
        SCOPED_TRACE(file_rank);
        // An empty shape and no regions leave the file rank as the sole reason to refuse.
        auto const plan = make_plan({}, file_rank, 1, {});
        try {
            image_page_regions const pages(plan);
            // Reached only when the constructor does not throw. An exception of an unrelated type
            // passes the handler by and fails the test as well.
            ADD_FAILURE() << "accepted " << pages.get_page_count() << " pages";
        } catch (std::invalid_argument const& error) {
            EXPECT_STREQ(error.what(),
                         "image_page_regions: The regions are stated against neither a page nor a stack of them.");
        }
    }
}

TEST(image_page_regions, splits_plans_into_pages) {
    struct row {
        char const* name;
        values_t shape;
        std::uint64_t file_rank;
        std::uint64_t array_rank;
        std::vector<region> regions;
        std::vector<page> pages;
    };
    // A file offset {page, row, column} loses its page axis, and the array offset advances by one
    // per page on the axis that matches the shape's first. With shape {2, 4, 4} and array rank 4
    // that is axis 4 - 3 = 1, so {7, 1, 0, 0} becomes {7, 2, 0, 0} on the second page.
    std::vector<row> const rows{
        {"no regions on a page", {10, 20}, 2, 2, {}, {}},
        {"no regions on a stack", {3, 10, 20}, 3, 3, {}, {}},
        {"regions on one page are all on page 0",
         {4, 5},
         2,
         2,
         {{{6, 1}, {0, 0}}, {{2, 3}, {1, 1}}},
         {{0, {{{6, 1}, {0, 0}}, {{2, 3}, {1, 1}}}, 2, 8}}},
        // Each page gets its part of the region one step further along the
        // array's page axis.
        {"a region spanning three pages",
         {3, 10, 20},
         3,
         3,
         {{{5, 2, 0}, {0, 0, 0}}},
         {{5, {{{2, 0}, {0, 0, 0}}}, 2, 10}, {6, {{{2, 0}, {1, 0, 0}}}, 2, 10}, {7, {{{2, 0}, {2, 0, 0}}}, 2, 10}}},
        {"the page axis of the array after its leading axes",
         {2, 4, 4},
         3,
         4,
         {{{0, 1, 2}, {7, 1, 0, 0}}},
         {{0, {{{1, 2}, {7, 1, 0, 0}}}, 1, 4}, {1, {{{1, 2}, {7, 2, 0, 0}}}, 1, 4}}},
        {"rows between regions count",
         {10, 20},
         3,
         2,
         {{{4, 30, 5}, {0, 0}}, {{4, 0, 0}, {0, 0}}},
         {{4, {{{30, 5}, {0, 0}}, {{0, 0}, {0, 0}}}, 0, 40}}},
        {"the smallest first row and the largest row end",
         {10, 20},
         3,
         2,
         {{{1, 0, 4}, {0, 0}}, {{1, 30, 0}, {1, 0}}, {{1, 12, 0}, {2, 0}}},
         {{1, {{{0, 4}, {0, 0}}, {{30, 0}, {1, 0}}, {{12, 0}, {2, 0}}}, 0, 40}}},
        {"pages ascend whatever the plan order",
         {10, 20},
         3,
         2,
         {{{9, 0, 0}, {0, 0}}, {{2, 5, 0}, {1, 0}}, {{5, 1, 3}, {2, 0}}, {{2, 0, 0}, {3, 0}}},
         {{2, {{{5, 0}, {1, 0}}, {{0, 0}, {3, 0}}}, 0, 15},
          {5, {{{1, 3}, {2, 0}}}, 1, 10},
          {9, {{{0, 0}, {0, 0}}}, 0, 10}}},
        {"overlapping spans list a region once per page, in plan order",
         {2, 3, 4},
         3,
         3,
         {{{2, 5, 0}, {0, 0, 0}}, {{1, 0, 0}, {2, 0, 0}}},
         {{1, {{{0, 0}, {2, 0, 0}}}, 0, 3},
          {2, {{{5, 0}, {0, 0, 0}}, {{0, 0}, {3, 0, 0}}}, 0, 8},
          {3, {{{5, 0}, {1, 0, 0}}}, 5, 3}}},
        {"a row segment covers one row", {20}, 3, 1, {{{2, 7, 3}, {0}}}, {{2, {{{7, 3}, {0}}}, 7, 1}}},
        {"single elements cover one row", {}, 3, 1, {{{3, 4, 5}, {1}}}, {{3, {{{4, 5}, {1}}}, 4, 1}}},
        {"a region of no pages touches none", {0, 10, 20}, 3, 3, {{{5, 0, 0}, {0, 0, 0}}}, {}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // The plan is a temporary that is gone before pages_of reads the pages, so
        // image_page_regions must not depend on it after construction.
        image_page_regions const pages(make_plan(r.shape, r.file_rank, r.array_rank, r.regions));
        EXPECT_EQ(pages_of(pages), r.pages);
    }
}

TEST(image_page_regions, page_plans_have_the_page_shape) {
    struct row {
        values_t shape;
        values_t page_extents;
    };
    // A page plan keeps at most the last two extents: {3, 10, 20} loses its page count, while the
    // shorter shapes lie within one page already.
    std::vector<row> const rows{{{3, 10, 20}, {10, 20}}, {{10, 20}, {10, 20}}, {{20}, {20}}, {{}, {}}};
    for (auto const& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.shape));
        values_t file_offset{1, 0, 0};
        image_page_regions const pages(make_plan(r.shape, 3, 4, {{file_offset, {0, 0, 0, 0}}}));
        // Without a page the loop below would check nothing and the test would pass.
        ASSERT_GT(pages.get_page_count(), 0u);
        for (std::uint64_t i = 0; i < pages.get_page_count(); ++i) {
            auto const& shape = pages.get_plan(i).get_shape();
            EXPECT_EQ(values_t(shape.get_extents().begin(), shape.get_extents().end()), r.page_extents);
            // The page axis leaves the file side, so its rank falls from 3 to 2. The array side
            // keeps rank 4, because the page's place in the array is still told by its offset
            // there.
            EXPECT_EQ(shape.get_file_rank(), 2u);
            EXPECT_EQ(shape.get_array_rank(), 4u);
        }
    }
}

}  // namespace
}  // namespace nurvel
