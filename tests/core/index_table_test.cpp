/*
 * Checks a table that appends index tuples of one fixed length, its rank, and hands each back as a
 * view into its storage. The tests fill a table through add, read it through get and
 * get_index_count, and copy the views into vectors to compare values. Some hold on to a data
 * pointer across calls to tell whether the storage moved, and others make a call that must throw
 * and then read the table again to see it unchanged.
 */
#include <nurvel/index_table.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nurvel {
namespace {

using values_t = std::vector<std::uint64_t>;

// A span has no equality operator, so the values are copied into a vector that the test macros can
// compare and print.
values_t values_of(std::span<std::uint64_t const> view) { return values_t(view.begin(), view.end()); }

TEST(index_table, a_default_table_has_rank_zero_and_no_index) {
    index_table const table;
    EXPECT_EQ(table.get_rank(), 0u);
    EXPECT_EQ(table.get_index_count(), 0u);
}

TEST(index_table, rank_zero_counts_empty_indices_without_storing_values) {
    index_table table(0);
    // The empty braces make an index of length 0, as rank 0 asks for. Three of them bring no
    // values, so the count cannot be worked out as values divided by rank.
    for (int i = 0; i < 3; ++i) table.add({});
    EXPECT_EQ(table.get_index_count(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(table.get(i).empty());
    table.reserve(std::numeric_limits<std::uint64_t>::max());  // no value to hold
}

TEST(index_table, keeps_indices_in_order_as_views_into_flat_storage) {
    index_table table(3);
    std::uint64_t constexpr count = 1000;
    // The complement sets the high bits, 2^64 - 1 for i = 0, so a value cut to 32 bits would not
    // compare equal.
    for (std::uint64_t i = 0; i < count; ++i) table.add(values_t{i, i + 1, ~i});
    ASSERT_EQ(table.get_index_count(), count);
    EXPECT_EQ(table.get_rank(), 3u);
    for (std::uint64_t i = 0; i < count; ++i) ASSERT_EQ(values_of(table.get(i)), (values_t{i, i + 1, ~i})) << i;
    // Index 1 begins exactly rank values, here 3, after index 0, with no gap between them.
    EXPECT_EQ(table.get(1).data(), table.get(0).data() + 3);
}

TEST(index_table, refuses_an_index_of_another_rank_and_stays_unchanged) {
    index_table table(2);
    table.add(values_t{1, 2});
    std::string const refused = "index_table::add: The index does not have the rank of the table: It has ";
    // Lengths 0, 1 and 3 lie on both sides of rank 2, and length 1 also needs the singular word in
    // the message.
    for (auto const& [wrong, facts] : {std::pair{values_t{}, "0 entries"}, std::pair{values_t{7}, "1 entry"},
                                       std::pair{values_t{7, 8, 9}, "3 entries"}}) {
        try {
            table.add(wrong);
            ADD_FAILURE() << "accepted an index of length " << wrong.size();
        } catch (std::invalid_argument const& error) {
            EXPECT_EQ(std::string(error.what()), refused + facts + ", and the table rank is 2.");
        }
        ASSERT_EQ(table.get_index_count(), 1u);
        EXPECT_EQ(values_of(table.get(0)), (values_t{1, 2}));
    }
    // This index reads back whole at position 1 only if the refused ones left no part of their
    // values behind.
    table.add(values_t{3, 4});
    EXPECT_EQ(values_of(table.get(1)), (values_t{3, 4}));
}

// A view into the table stays valid until the table is next modified; the
// add it is passed to must read it before making room moves the storage.
TEST(index_table, adds_views_of_its_own_indices_across_growth) {
    index_table table(3);
    table.add(values_t{1, 2, 3});
    // i / 2 is below i, so the view names an index already added: 0 for i = 1 and 19 for i = 39.
    // Each row is copied from an earlier one, so all 40 must read 1, 2, 3.
    for (std::uint64_t i = 1; i < 40; ++i) table.add(table.get(i / 2));
    ASSERT_EQ(table.get_index_count(), 40u);
    for (std::uint64_t i = 0; i < 40; ++i) ASSERT_EQ(values_of(table.get(i)), (values_t{1, 2, 3})) << i;
}

TEST(index_table, clear_keeps_the_rank_and_the_storage) {
    index_table table(2);
    table.reserve(8);
    table.add(values_t{1, 2});
    std::uint64_t const* const storage = table.get(0).data();
    table.clear();
    EXPECT_EQ(table.get_index_count(), 0u);
    EXPECT_EQ(table.get_rank(), 2u);
    // The emptied table still refuses a wrong length: the first add after clear does not choose a
    // new rank.
    EXPECT_THROW(table.add(values_t{1}), std::invalid_argument);
    table.add(values_t{5, 6});
    EXPECT_EQ(table.get(0).data(), storage);
    EXPECT_EQ(values_of(table.get(0)), (values_t{5, 6}));
}

TEST(index_table, reserve_changes_no_content_and_never_shrinks) {
    index_table table(2);
    table.add(values_t{1, 2});
    table.reserve(100);
    // Taken after the first reserve, which may itself move the values; from here on the address
    // has to hold.
    std::uint64_t const* const storage = table.get(0).data();
    table.reserve(0);
    // One index is there already, so 99 more make exactly the 100 reserved. Had reserve(0) given
    // the room back, these adds would have to move the storage.
    for (std::uint64_t i = 1; i < 100; ++i) table.add(values_t{i, i});
    EXPECT_EQ(table.get(0).data(), storage);
    EXPECT_EQ(table.get_index_count(), 100u);
    EXPECT_EQ(values_of(table.get(0)), (values_t{1, 2}));
}

TEST(index_table, reserve_refuses_counts_whose_values_wrap_or_can_not_be_held) {
    std::uint64_t const max_size = values_t().max_size();
    // The first two rows overflow 64 bits: for rank 3, (2^64 - 1) / 3 + 1 indices are 2^64 + 2
    // values, which wrap to 2. The last two do not wrap and are just too large: for rank 4 the
    // product passes max_size by 1 to 4.
    struct row {
        std::uint64_t rank;
        std::uint64_t count;
    };
    // 2^63 indices of rank 2 are 2^64 values, which wrap to 0.
    for (row const& row : std::vector<row>{{2, std::uint64_t{1} << 63},
                                           {3, std::numeric_limits<std::uint64_t>::max() / 3 + 1},
                                           {1, max_size + 1},
                                           {4, max_size / 4 + 1}}) {
        index_table table(row.rank);
        table.add(values_t(row.rank, 9));
        try {
            table.reserve(row.count);
            ADD_FAILURE() << "reserved " << row.count << " indices of rank " << row.rank;
        } catch (std::length_error const& error) {
            EXPECT_STREQ(error.what(), "index_table::reserve: The table can not hold that many indices.");
        }
        ASSERT_EQ(table.get_index_count(), 1u);
        EXPECT_EQ(values_of(table.get(0)), values_t(row.rank, 9));
    }
}

TEST(index_table, copies_are_independent_values) {
    index_table original(1);
    original.add(values_t{1});
    index_table copy = original;
    original.clear();
    // Puts another value at position 0 of the original, so storage shared with the copy would show
    // 2 there instead of 1.
    original.add(values_t{2});
    ASSERT_EQ(copy.get_index_count(), 1u);
    EXPECT_EQ(values_of(copy.get(0)), values_t{1});
    index_table moved = std::move(copy);
    EXPECT_EQ(values_of(moved.get(0)), values_t{1});
    EXPECT_EQ(moved.get_rank(), 1u);
}

// Small tables keep their values inside themselves and larger ones on the
// heap; copies and moves must carry the values across either way.
TEST(index_table, copies_and_moves_keep_the_values_of_small_and_large_tables) {
    auto const make = [](std::uint64_t count) {
        index_table table(2);
        for (std::uint64_t i = 0; i < count; ++i) table.add(values_t{i, ~i});
        return table;
    };
    // A failed ASSERT returns from this lambda alone and the test goes on, so the text passed as
    // what has to tell which step failed.
    auto const expect_rows = [](index_table const& table, std::uint64_t count, char const* what) {
        ASSERT_EQ(table.get_rank(), 2u) << what;
        ASSERT_EQ(table.get_index_count(), count) << what;
        for (std::uint64_t i = 0; i < count; ++i) ASSERT_EQ(values_of(table.get(i)), (values_t{i, ~i})) << what << i;
    };
    for (std::uint64_t const count : {0u, 3u, 40u}) {
        SCOPED_TRACE(count);
        index_table const original = make(count);
        index_table copied(original);
        expect_rows(copied, count, "copy");
        copied.add(values_t{7, 7});
        expect_rows(original, count, "original after the copy grew");

        // Assignment meets targets that are empty, smaller and larger than the source, so values
        // left over from a target of 60 would show as extra rows.
        for (std::uint64_t const before : {0u, 2u, 60u}) {
            index_table assigned = make(before);
            assigned = original;
            expect_rows(assigned, count, "copy assignment");
            index_table moved_into = make(before);
            index_table source = make(count);
            moved_into = std::move(source);
            expect_rows(moved_into, count, "move assignment");
        }
        index_table source = make(count);
        index_table moved(std::move(source));
        expect_rows(moved, count, "move");
        // The added index continues the pattern of make, so the same check can be used with one
        // row more.
        moved.add(values_t{count, ~count});
        expect_rows(moved, count + 1, "moved, then added to");
    }
}

}  // namespace
}  // namespace nurvel
