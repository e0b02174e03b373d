/*
 * Tests the three layers that describe a transfer between files and an array: a shape fixes the
 * extents and both ranks, a transfer plan collects pairs of offsets for that shape, and a
 * transaction plan also numbers the files and records one for each region. Regions take their size
 * from the plan's single shape, so add checks the ranks of the offsets, after the file index where
 * there is one. The tests also hold both plans to keeping their regions unchanged when add throws,
 * and to accepting views into their own storage while that storage grows.
 */
#include <nurvel/image_transaction_plan.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/allocation_failure.hpp"
#include "support/expect_error.hpp"

namespace nurvel {
namespace {

using values_t = std::vector<std::uint64_t>;

// Copies the view into a vector, which can be compared with a literal and does not dangle when the
// plan is modified later.
values_t values_of(std::span<std::uint64_t const> view) { return values_t(view.begin(), view.end()); }

using testing::expect_error;

// image_transfer_shape

TEST(image_transfer_shape, keeps_extents_and_ranks) {
    image_transfer_shape const shape(values_t{5, 6}, 4, 3);
    EXPECT_EQ(values_of(shape.get_extents()), (values_t{5, 6}));
    EXPECT_EQ(shape.get_rank(), 2u);
    EXPECT_EQ(shape.get_file_rank(), 4u);
    EXPECT_EQ(shape.get_array_rank(), 3u);
}

TEST(image_transfer_shape, spans_one_element_on_leading_axes_and_the_extents_on_trailing_axes) {
    // Extents line up with the last axes. For rank 4 the leading rank is 4 - 2 = 2, so axes 0 and
    // 1 span one element and axes 2 and 3 take 5 and 6; for rank 2 nothing is left over.
    image_transfer_shape const shape(values_t{5, 6}, 4, 2);
    EXPECT_EQ(shape.get_leading_rank(4), 2u);
    EXPECT_EQ(shape.get_leading_rank(2), 0u);
    values_t const file_extents{shape.get_extent(4, 0), shape.get_extent(4, 1), shape.get_extent(4, 2),
                                shape.get_extent(4, 3)};
    EXPECT_EQ(file_extents, (values_t{1, 1, 5, 6}));
    EXPECT_EQ((values_t{shape.get_extent(2, 0), shape.get_extent(2, 1)}), (values_t{5, 6}));
}

TEST(image_transfer_shape, accepts_no_extents_and_zero_extents) {
    image_transfer_shape const empty(values_t{}, 0, 0);
    EXPECT_EQ(empty.get_rank(), 0u);
    // In rank 3 the extents {0, 3} become {1, 0, 3}, so axis 1 reports the zero extent, which is
    // valid and not an error.
    image_transfer_shape const zero(values_t{0, 3}, 3, 2);
    EXPECT_EQ(zero.get_extent(3, 1), 0u);
}

// Up to four extents live inside the shape, more on the heap.
TEST(image_transfer_shape, copies_keep_the_extents_of_every_rank) {
    // The sizes 0, 2, 4 and 6 lie on both sides of the limit of four, so that copy, assignment and
    // move each meet extents held inside the shape and on the heap.
    for (values_t const& extents : {values_t{}, values_t{3, 4}, values_t{1, 2, 3, 4}, values_t{1, 2, 3, 4, 5, 6}}) {
        auto const rank = static_cast<std::uint64_t>(extents.size());
        image_transfer_shape const original(extents, rank, rank + 1);
        image_transfer_shape copied(original);
        EXPECT_EQ(values_of(copied.get_extents()), extents);
        EXPECT_EQ(copied.get_extent(rank + 1, 0), 1u);
        // The target starts with seven extents, more than any of the sources, so an assignment
        // that kept the old length would show.
        image_transfer_shape assigned(values_t{9, 9, 9, 9, 9, 9, 9}, 7, 7);
        assigned = original;
        EXPECT_EQ(values_of(assigned.get_extents()), extents);
        EXPECT_EQ(assigned.get_array_rank(), rank + 1);
        image_transfer_shape moved(std::move(copied));
        EXPECT_EQ(values_of(moved.get_extents()), extents);
    }
}

TEST(image_transfer_shape, refuses_extents_beyond_a_rank_testing_the_file_rank_first) {
    struct row {
        values_t extents;
        std::uint64_t file_rank;
        std::uint64_t array_rank;
        std::string message;
    };
    std::string const file = "image_transfer_shape: The extents do not fit in the rank of the file: The shape has ";
    std::string const array = "image_transfer_shape: The extents do not fit in the rank of the array: The shape has ";
    // The first row breaks both ranks and the second just the file's, with the same message,
    // because the file rank is tested first. The rows with one extent pin the singular wording.
    for (row const& row : std::vector<row>{{{1, 2, 3}, 2, 1, file + "3 extents, and the file rank is 2."},
                                           {{1, 2, 3}, 2, 3, file + "3 extents, and the file rank is 2."},
                                           {{1, 2, 3}, 3, 2, array + "3 extents, and the array rank is 2."},
                                           {{1}, 0, 0, file + "1 extent, and the file rank is 0."},
                                           {{1}, 1, 0, array + "1 extent, and the array rank is 0."}})
        expect_error<std::invalid_argument>([&] { image_transfer_shape(row.extents, row.file_rank, row.array_rank); },
                                            row.message);
}

// image_transfer_plan

TEST(image_transfer_plan, keeps_regions_in_the_order_of_add) {
    image_transfer_plan plan(image_transfer_shape(values_t{512, 512}, 3, 2));
    EXPECT_EQ(plan.get_region_count(), 0u);
    plan.add(values_t{7, 0, 0}, values_t{0, 0});
    plan.add(values_t{2, 0, 0}, values_t{0, 0});
    plan.add(values_t{7, 0, 0}, values_t{0, 0});  // repeats are kept
    ASSERT_EQ(plan.get_region_count(), 3u);
    EXPECT_EQ(values_of(plan.get_file_offset(0)), (values_t{7, 0, 0}));
    EXPECT_EQ(values_of(plan.get_file_offset(1)), (values_t{2, 0, 0}));
    EXPECT_EQ(values_of(plan.get_file_offset(2)), (values_t{7, 0, 0}));
    EXPECT_EQ(values_of(plan.get_array_offset(1)), (values_t{0, 0}));
    EXPECT_EQ(values_of(plan.get_shape().get_extents()), (values_t{512, 512}));
}

TEST(image_transfer_plan, a_plan_of_rank_zero_counts_empty_regions) {
    // Offsets of rank zero have no entries, so the number of regions cannot be worked out from the
    // stored offsets and has to be counted separately.
    image_transfer_plan plan(image_transfer_shape(values_t{}, 0, 0));
    plan.add({}, {});
    plan.add({}, {});
    EXPECT_EQ(plan.get_region_count(), 2u);
    EXPECT_TRUE(plan.get_file_offset(1).empty());
    EXPECT_TRUE(plan.get_array_offset(1).empty());
}

TEST(image_transfer_plan, refuses_offsets_of_other_ranks_and_stays_unchanged) {
    image_transfer_plan plan(image_transfer_shape(values_t{4}, 2, 1));
    plan.add(values_t{1, 0}, values_t{0});
    std::string const file = "image_transfer_plan::add: The file offset does not have the rank of the file: It has ";
    std::string const array = "image_transfer_plan::add: The array offset does not have the rank of the array: It has ";
    struct row {
        values_t file_offset;
        values_t array_offset;
        std::string message;
    };
    // The third row has both offsets wrong and must report the file's. In the last two the file
    // offset is right, so storing it before checking the array offset would leave half a region
    // behind.
    for (row const& row : std::vector<row>{{{1}, {0}, file + "1 entry, and the file rank is 2."},
                                           {{1, 2, 3}, {0}, file + "3 entries, and the file rank is 2."},
                                           {{1}, {}, file + "1 entry, and the file rank is 2."},
                                           {{1, 2}, {}, array + "0 entries, and the array rank is 1."},
                                           {{1, 2}, {0, 0}, array + "2 entries, and the array rank is 1."}}) {
        expect_error<std::invalid_argument>([&] { plan.add(row.file_offset, row.array_offset); }, row.message);
        ASSERT_EQ(plan.get_region_count(), 1u);
    }
    // A leftover row from a refused add would show here: region 1 could read {1, 2} instead of {2,
    // 0}.
    plan.add(values_t{2, 0}, values_t{3});
    EXPECT_EQ(values_of(plan.get_file_offset(1)), (values_t{2, 0}));
    EXPECT_EQ(values_of(plan.get_array_offset(1)), values_t{3});
}

TEST(image_transfer_plan, clear_keeps_the_shape_and_reserve_keeps_the_regions) {
    image_transfer_plan plan(image_transfer_shape(values_t{4}, 2, 1));
    plan.add(values_t{1, 0}, values_t{0});
    plan.reserve(50);
    EXPECT_EQ(plan.get_region_count(), 1u);
    EXPECT_EQ(values_of(plan.get_file_offset(0)), (values_t{1, 0}));
    // Two file entries for each of 2^63 regions make 2^64, which wraps to zero in 64 bits, so an
    // unchecked product would ask for no room at all.
    EXPECT_THROW(plan.reserve(std::uint64_t{1} << 63), std::length_error);
    plan.clear();
    EXPECT_EQ(plan.get_region_count(), 0u);
    EXPECT_EQ(plan.get_shape().get_file_rank(), 2u);
    // Still refused after clear: the file rank of 2 belongs to the shape, which clear keeps.
    EXPECT_THROW(plan.add(values_t{1}, values_t{0}), std::invalid_argument);
}

TEST(image_transfer_plan, a_failed_add_adds_nothing) {
    image_transfer_plan plan(image_transfer_shape(values_t{4}, 2, 3));
    // Full tables, beyond what a plan holds inside itself: reserve makes
    // room for exactly ten regions, so the next add must grow both.
    std::uint64_t constexpr full = 10;
    plan.reserve(full);
    for (std::uint64_t i = 0; i < full; ++i) plan.add(values_t{0, i}, values_t{0, 0, i});
    // Each attempt adds other offsets, so that a row left behind by a failed
    // attempt would show in place of the one that went through. The offsets
    // are arrays, so that only the plan allocates.
    int last_attempt = -1;
    int const failures = testing::fail_each_allocation(
        [&](int attempt) {
            // The attempt number is kept outside the callable because the offsets depend on it,
            // and the plan may end up with those of the last attempt alone, the one that went
            // through.
            last_attempt = attempt;
            std::uint64_t const a = static_cast<std::uint64_t>(attempt) + 1;
            std::uint64_t const file_offset[] = {a, a};
            std::uint64_t const array_offset[] = {a, a, a};
            plan.add(file_offset, array_offset);
        },
        [&] { ASSERT_EQ(plan.get_region_count(), full); });
    EXPECT_GE(failures, 2);  // both tables were full
    ASSERT_EQ(plan.get_region_count(), full + 1);
    std::uint64_t const a = static_cast<std::uint64_t>(last_attempt) + 1;
    EXPECT_EQ(values_of(plan.get_file_offset(full)), (values_t{a, a}));
    EXPECT_EQ(values_of(plan.get_array_offset(full)), (values_t{a, a, a}));
    // The row before the new one shows that growth carried old entries over, and the add that
    // follows shows that both tables still agree on where the next row begins.
    EXPECT_EQ(values_of(plan.get_array_offset(full - 1)), (values_t{0, 0, full - 1}));
    plan.add(values_t{9, 9}, values_t{9, 9, 9});
    EXPECT_EQ(values_of(plan.get_array_offset(full + 1)), (values_t{9, 9, 9}));
}

// Views into the plan stay valid until it is next modified; add reads them
// before making room moves either table. With file rank and array rank
// equal, each side may also be a view into the other side's table.
TEST(image_transfer_plan, adds_views_of_its_own_offsets_across_growth) {
    image_transfer_plan plan(image_transfer_shape(values_t{4}, 2, 2));
    plan.add(values_t{1, 2}, values_t{3, 4});
    std::vector<values_t> files{{1, 2}};
    std::vector<values_t> arrays{{3, 4}};
    for (std::uint64_t i = 1; i < 40; ++i) {
        std::uint64_t const row = i / 2;
        // Every third region crosses the tables: region 3 copies region 1 crosswise and holds file
        // offset {3, 4} and array offset {1, 2}, and region 6 copies region 3 crosswise and is
        // back at {1, 2} and {3, 4}.
        bool const swapped = i % 3 == 0;
        if (swapped)
            plan.add(plan.get_array_offset(row), plan.get_file_offset(row));
        else
            plan.add(plan.get_file_offset(row), plan.get_array_offset(row));
        // The expected values live in separate vectors, since comparing the plan with its own
        // views could not reveal a damaged source row.
        files.push_back(swapped ? arrays[row] : files[row]);
        arrays.push_back(swapped ? files[row] : arrays[row]);
    }
    ASSERT_EQ(plan.get_region_count(), 40u);
    for (std::uint64_t i = 0; i < 40; ++i) {
        ASSERT_EQ(values_of(plan.get_file_offset(i)), files[i]) << i;
        ASSERT_EQ(values_of(plan.get_array_offset(i)), arrays[i]) << i;
    }
}

// image_transaction_plan

TEST(image_transaction_plan, numbers_files_by_first_addition_and_keeps_regions_in_order) {
    image_transaction_plan plan(image_transfer_shape(values_t{8, 8}, 3, 3));
    EXPECT_EQ(plan.add_file("b.mrc"), 0u);
    EXPECT_EQ(plan.add_file("a.mrc"), 1u);
    // A name that is already known gives its first index back, and the file count stays at 2.
    EXPECT_EQ(plan.add_file("b.mrc"), 0u);
    EXPECT_EQ(plan.get_file_count(), 2u);
    EXPECT_EQ(plan.get_file(0), "b.mrc");
    EXPECT_EQ(plan.get_file(1), "a.mrc");

    // Regions go to files 1, 0 and 1 in turn; they are kept in the order of add and not grouped by
    // file.
    plan.add(1, values_t{4, 0, 0}, values_t{0, 0, 0});
    plan.add(0, values_t{2, 0, 0}, values_t{1, 0, 0});
    plan.add(1, values_t{5, 0, 0}, values_t{2, 0, 0});
    ASSERT_EQ(plan.get_region_count(), 3u);
    EXPECT_EQ((values_t{plan.get_region_file(0), plan.get_region_file(1), plan.get_region_file(2)}),
              (values_t{1, 0, 1}));
    EXPECT_EQ(values_of(plan.get_file_offset(2)), (values_t{5, 0, 0}));
    EXPECT_EQ(values_of(plan.get_array_offset(1)), (values_t{1, 0, 0}));
    EXPECT_EQ(plan.get_shape().get_rank(), 2u);
}

TEST(image_transaction_plan, adds_views_of_its_own_offsets_across_growth) {
    image_transaction_plan plan(image_transfer_shape(values_t{4}, 2, 2));
    plan.add_file("a");
    plan.add(0, values_t{1, 2}, values_t{3, 4});
    // Each region is the previous one with its offsets exchanged, so even regions hold {1, 2} and
    // {3, 4} and odd ones the reverse. The source is the last row, which add must read before
    // growth can move it.
    for (std::uint64_t i = 1; i < 40; ++i) plan.add(0, plan.get_array_offset(i - 1), plan.get_file_offset(i - 1));
    ASSERT_EQ(plan.get_region_count(), 40u);
    for (std::uint64_t i = 0; i < 40; ++i) {
        ASSERT_EQ(values_of(plan.get_file_offset(i)), i % 2 == 0 ? (values_t{1, 2}) : (values_t{3, 4})) << i;
        ASSERT_EQ(values_of(plan.get_array_offset(i)), i % 2 == 0 ? (values_t{3, 4}) : (values_t{1, 2})) << i;
    }
}

TEST(image_transaction_plan, add_checks_the_file_index_then_the_offset_ranks) {
    image_transaction_plan plan(image_transfer_shape(values_t{4}, 2, 1));
    std::string const no_file = "image_transaction_plan::add: The file index names no file of this plan: It is ";
    std::string const file =
        "image_transaction_plan::add: The file offset does not have the rank of the files: It has ";
    std::string const array =
        "image_transaction_plan::add: The array offset does not have the rank of the array: It has ";
    // Both offsets have wrong ranks here as well, so the exception type shows that the file index
    // is tested first. A new plan therefore accepts no region until a file has been added.
    expect_error<std::out_of_range>([&] { plan.add(0, values_t{1}, values_t{}); },
                                    no_file + "0, and the plan has 0 files.");
    plan.add_file("a");
    plan.add(0, values_t{1, 0}, values_t{0});
    struct row {
        std::uint64_t file;
        values_t file_offset;
        values_t array_offset;
        std::string facts;
    };
    // Index 1 is the smallest invalid one when the plan has a single file; the all-ones index
    // would wrap to 0 if one were added before comparing.
    for (row const& row :
         std::vector<row>{{1, {1, 0}, {0}, "1, and the plan has 1 file."},
                          {1, {1}, {}, "1, and the plan has 1 file."},
                          {~std::uint64_t{0}, {1}, {}, "18446744073709551615, and the plan has 1 file."}})
        expect_error<std::out_of_range>([&] { plan.add(row.file, row.file_offset, row.array_offset); },
                                        no_file + row.facts);
    for (row const& row : std::vector<row>{{0, {1}, {0}, "1 entry, and the file rank is 2."},
                                           {0, {1}, {}, "1 entry, and the file rank is 2."},
                                           {0, {1, 2, 3}, {0}, "3 entries, and the file rank is 2."}})
        expect_error<std::invalid_argument>([&] { plan.add(row.file, row.file_offset, row.array_offset); },
                                            file + row.facts);
    for (row const& row : std::vector<row>{{0, {1, 0}, {}, "0 entries, and the array rank is 1."},
                                           {0, {1, 0}, {0, 0}, "2 entries, and the array rank is 1."}})
        expect_error<std::invalid_argument>([&] { plan.add(row.file, row.file_offset, row.array_offset); },
                                            array + row.facts);
    EXPECT_EQ(plan.get_region_count(), 1u);
    EXPECT_EQ(plan.get_file_count(), 1u);
}

TEST(image_transaction_plan, clear_removes_files_and_regions_and_keeps_the_shape) {
    image_transaction_plan plan(image_transfer_shape(values_t{4}, 2, 1));
    plan.add_file("a");
    plan.add(0, values_t{1, 0}, values_t{0});
    plan.reserve(10, 100);
    EXPECT_EQ(plan.get_region_count(), 1u);
    plan.clear();
    EXPECT_EQ(plan.get_file_count(), 0u);
    EXPECT_EQ(plan.get_region_count(), 0u);
    EXPECT_EQ(plan.get_shape().get_file_rank(), 2u);
    // Clearing drops the files too, so index 0 names nothing until a file is added again, and the
    // numbering then restarts at 0.
    EXPECT_THROW(plan.add(0, values_t{1, 0}, values_t{0}), std::out_of_range);
    EXPECT_EQ(plan.add_file("b"), 0u);
    plan.add(0, values_t{1, 0}, values_t{0});
    EXPECT_EQ(plan.get_region_count(), 1u);
}

TEST(image_transaction_plan, a_failed_add_adds_nothing) {
    image_transaction_plan plan(image_transfer_shape(values_t{4}, 2, 1));
    plan.add_file("a");
    plan.add_file("b");
    // As for the transfer plan: full tables and a full file list.
    std::uint64_t constexpr full = 20;
    plan.reserve(2, full);
    // The regions so far all belong to file 0, while the attempts use file 1, so the file recorded
    // for region 20 can come from nothing but the add that went through.
    for (std::uint64_t i = 0; i < full; ++i) plan.add(0, values_t{0, i}, values_t{i});
    int last_attempt = -1;
    int const failures = testing::fail_each_allocation(
        [&](int attempt) {
            last_attempt = attempt;
            std::uint64_t const a = static_cast<std::uint64_t>(attempt) + 1;
            std::uint64_t const file_offset[] = {a, a};
            std::uint64_t const array_offset[] = {a};
            plan.add(1, file_offset, array_offset);
        },
        [&] { ASSERT_EQ(plan.get_region_count(), full); });
    // The file offsets' table fails first, then, grown by that attempt, the
    // array offsets' table.
    EXPECT_GE(failures, 2);
    ASSERT_EQ(plan.get_region_count(), full + 1);
    std::uint64_t const a = static_cast<std::uint64_t>(last_attempt) + 1;
    EXPECT_EQ(plan.get_region_file(full), 1u);
    EXPECT_EQ(values_of(plan.get_file_offset(full)), (values_t{a, a}));
    EXPECT_EQ(values_of(plan.get_array_offset(full)), values_t{a});
    EXPECT_EQ(values_of(plan.get_file_offset(full - 1)), (values_t{0, full - 1}));
    // File 0 again, with offsets unlike the earlier ones: the file index, the file offset and the
    // array offset must all land in region 21, and an entry left in one table by a failed attempt
    // would shift them apart.
    plan.add(0, values_t{9, 9}, values_t{9});
    EXPECT_EQ(plan.get_region_file(full + 1), 0u);
    EXPECT_EQ(values_of(plan.get_file_offset(full + 1)), (values_t{9, 9}));
    EXPECT_EQ(values_of(plan.get_array_offset(full + 1)), values_t{9});
}

}  // namespace
}  // namespace nurvel
