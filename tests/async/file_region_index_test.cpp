/*
 * Checks how file_region_index groups the regions of a transaction plan by file, so that one
 * file's regions sit at consecutive positions in plan order. The tests fill the index with assign,
 * walk it by a file's first position and region count, and turn one file's part into a transfer
 * plan. That last step is handed the transaction plan again, the same one that was assigned. Empty
 * plans, files without regions, reuse of an index and impossible sizes are covered too.
 */
#include "async/file_region_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loader_test_support.hpp"

namespace nurvel {
namespace {

using testing::extents_t;
using testing::to_vector;

// A plan over the files in order, with one region per entry of region_files;
// region i has file offset (i, 0) and array offset (i, 10 + i, 0).
image_transaction_plan make_plan(std::vector<std::string> const& files, extents_t const& region_files) {
    image_transaction_plan plan(image_transfer_shape({4, 3}, 2, 3));
    // The files go in before the regions, so a file without regions has an index as well and
    // region_files can name files by their place in the list.
    for (std::string const& file : files) plan.add_file(file);
    for (std::uint64_t i = 0; i < region_files.size(); ++i) {
        extents_t const file_offset{i, 0};
        // The two offsets differ on purpose: region 2 starts at (2, 0) in its file but at (2, 12,
        // 0) in the array, so mixing them up would show.
        extents_t const array_offset{i, 10 + i, 0};
        plan.add(region_files[i], file_offset, array_offset);
    }
    return plan;
}

TEST(file_region_index, groups_regions_by_file_keeping_their_order) {
    // counts has the number of regions per file, used the number of files with at least one, and
    // regions the plan's region numbers file after file.
    struct case_ {
        std::vector<std::string> files;
        extents_t region_files;
        extents_t counts;
        std::uint64_t used;
        extents_t regions;
    };
    // In the fourth row regions 1 and 4 go to file 0 and regions 0, 2 and 3 to file 2. That gives
    // counts of 2, 0, 3, 0, two used files and the order 1, 4, 0, 2, 3.
    case_ const cases[] = {
        {{}, {}, {}, 0, {}},
        {{"a", "b"}, {}, {0, 0}, 0, {}},
        {{"a", "b"}, {0, 1, 0}, {2, 1}, 2, {0, 2, 1}},
        // Files without regions between and after used ones.
        {{"a", "b", "c", "d"}, {2, 0, 2, 2, 0}, {2, 0, 3, 0}, 2, {1, 4, 0, 2, 3}},
        {{"a"}, {0, 0, 0}, {3}, 1, {0, 1, 2}},
    };
    for (case_ const& c : cases) {
        image_transaction_plan const plan = make_plan(c.files, c.region_files);
        file_region_index index;
        index.assign(plan);
        ASSERT_EQ(index.get_file_count(), c.files.size());
        EXPECT_EQ(index.count_used_files(), c.used);
        EXPECT_EQ(index.get_total_region_count(), c.region_files.size());
        extents_t counts;
        extents_t regions;
        for (std::uint64_t f = 0; f < index.get_file_count(); ++f) {
            counts.push_back(index.get_region_count(f));
            // A position counts through the grouped list of all files; get_region turns it back
            // into the region's number in the plan.
            for (std::uint64_t k = 0; k < index.get_region_count(f); ++k)
                regions.push_back(index.get_region(index.get_first_position(f) + k));
        }
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(regions, c.regions);
    }
}

TEST(file_region_index, makes_each_files_plan_with_the_transaction_plans_shape) {
    image_transaction_plan const plan = make_plan({"A", "B"}, {0, 1, 0});
    file_region_index index;
    index.assign(plan);

    image_transfer_plan const a = index.make_file_plan(plan, 0);
    EXPECT_EQ(to_vector(a.get_shape().get_extents()), (extents_t{4, 3}));
    EXPECT_EQ(a.get_shape().get_file_rank(), 2u);
    EXPECT_EQ(a.get_shape().get_array_rank(), 3u);
    ASSERT_EQ(a.get_region_count(), 2u);
    EXPECT_EQ(to_vector(a.get_file_offset(0)), (extents_t{0, 0}));
    EXPECT_EQ(to_vector(a.get_array_offset(0)), (extents_t{0, 10, 0}));
    // Regions are numbered anew within a file's plan: region 1 of A is region 2 of the transaction
    // plan, because region 1 there belongs to B.
    EXPECT_EQ(to_vector(a.get_file_offset(1)), (extents_t{2, 0}));
    EXPECT_EQ(to_vector(a.get_array_offset(1)), (extents_t{2, 12, 0}));

    image_transfer_plan const b = index.make_file_plan(plan, 1);
    ASSERT_EQ(b.get_region_count(), 1u);
    EXPECT_EQ(to_vector(b.get_file_offset(0)), (extents_t{1, 0}));
    EXPECT_EQ(to_vector(b.get_array_offset(0)), (extents_t{1, 11, 0}));
}

TEST(file_region_index, reassigning_and_clearing_forget_the_earlier_plan) {
    file_region_index index;
    EXPECT_EQ(index.get_file_count(), 0u);
    EXPECT_EQ(index.count_used_files(), 0u);

    // The larger plan comes first, so anything left of its three files and four regions would show
    // in the counts of the smaller one.
    index.assign(make_plan({"a", "b", "c"}, {2, 2, 1, 0}));
    index.assign(make_plan({"x"}, {0, 0}));
    EXPECT_EQ(index.get_file_count(), 1u);
    EXPECT_EQ(index.get_region_count(0), 2u);
    EXPECT_EQ(index.get_total_region_count(), 2u);

    index.clear();
    EXPECT_EQ(index.get_file_count(), 0u);
    EXPECT_EQ(index.count_used_files(), 0u);
    EXPECT_EQ(index.get_total_region_count(), 0u);
}

TEST(file_region_index, refuses_to_reserve_more_than_it_can_hold) {
    std::uint64_t const most = std::numeric_limits<std::uint64_t>::max();
    // Each size is pushed to the limit alone, so each must be refused by itself. The expected text
    // is the one libstdc++ gives when a vector is asked to reserve too much.
    for (auto const& sizes : {std::pair{most, std::uint64_t{0}}, std::pair{std::uint64_t{0}, most}}) {
        file_region_index index;
        EXPECT_EQ(testing::message_of<std::length_error>([&] { index.reserve(sizes.first, sizes.second); }),
                  "vector::reserve");
    }
    file_region_index index;
    // Reserving only makes room; the index still holds no files.
    index.reserve(8, 16);
    EXPECT_EQ(index.get_file_count(), 0u);
}

}  // namespace
}  // namespace nurvel
