/*
 * Checks a vector that holds up to 4 values inside itself and moves to other storage when a fifth
 * comes. The tests build sequences with make, bring them across that limit by appending, resizing,
 * copying and moving, and compare them with std::vector contents built separately by expected.
 */
#include "core/inline_vector.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace nurvel {
namespace {

using small = inline_vector<std::int64_t, 4>;
using values_t = std::vector<std::int64_t>;

values_t values_of(small const& sequence) { return values_t(sequence.begin(), sequence.end()); }

small make(std::int64_t count) {
    small made;
    for (std::int64_t i = 0; i < count; ++i) made.push_back(i * 10);
    return made;
}

// Builds the sequence of make, 0, 10, 20 and so on, with std::vector, so the comparison does not
// lean on the container under test.
values_t expected(std::int64_t count) {
    values_t values;
    for (std::int64_t i = 0; i < count; ++i) values.push_back(i * 10);
    return values;
}

TEST(inline_vector, keeps_its_values_inside_until_they_outgrow_it) {
    small sequence;
    // data() of the empty sequence already points at the inside storage, so this address tells
    // later whether the values have left it.
    auto const* const inside = sequence.data();
    for (std::int64_t i = 0; i < 4; ++i) sequence.push_back(i * 10);
    EXPECT_EQ(sequence.data(), inside);
    EXPECT_EQ(sequence.capacity(), 4u);
    sequence.push_back(40);
    EXPECT_NE(sequence.data(), inside);
    EXPECT_EQ(values_of(sequence), expected(5));
    sequence.clear();
    EXPECT_TRUE(sequence.empty());
    EXPECT_GE(sequence.capacity(), 5u);
}

// The value appended may be one of the sequence's own, which growing moves.
TEST(inline_vector, appends_its_own_values_across_growth) {
    small sequence = make(1);
    // At size 4 this append has to grow while its argument still refers to a value in the old
    // storage.
    for (int i = 0; i < 20; ++i) sequence.push_back(sequence.back());
    sequence.emplace_back(sequence[0]);
    // One value from make, 20 from the loop and one from emplace_back make 22, each a copy of the
    // first 0.
    EXPECT_EQ(values_of(sequence), values_t(22, 0));
    small filled;
    filled.push_back(7);
    // Going from 1 to 9 values leaves the inside storage, and the fill value is a reference into
    // it.
    filled.resize(9, filled[0]);
    EXPECT_EQ(values_of(filled), values_t(9, 7));
}

TEST(inline_vector, resize_fills_new_values_and_keeps_the_first_ones) {
    small sequence = make(3);
    // 3 to 6 values crosses the limit of 4, so the first three must be carried over before the new
    // ones are filled.
    sequence.resize(6, -1);
    EXPECT_EQ(values_of(sequence), (values_t{0, 10, 20, -1, -1, -1}));
    sequence.resize(2, -1);
    EXPECT_EQ(values_of(sequence), (values_t{0, 10}));
}

TEST(inline_vector, copies_and_moves_carry_inline_and_heap_values) {
    // 0 and 3 values fit inside and 9 do not; below, targets of 0, 2 and 12 values pair both kinds
    // of storage in both directions.
    for (std::int64_t const count : {0, 3, 9}) {
        SCOPED_TRACE(count);
        small const original = make(count);
        small copied(original);
        EXPECT_EQ(values_of(copied), expected(count));
        copied.push_back(1);
        EXPECT_EQ(values_of(original), expected(count));

        small moved_from = make(count);
        small moved(std::move(moved_from));
        EXPECT_EQ(values_of(moved), expected(count));
        moved_from.push_back(5);  // left empty and usable
        EXPECT_EQ(values_of(moved_from), values_t{5});

        for (std::int64_t const before : {0, 2, 12}) {
            small assigned = make(before);
            assigned = original;
            EXPECT_EQ(values_of(assigned), expected(count)) << before;
            small move_assigned = make(before);
            small source = make(count);
            move_assigned = std::move(source);
            EXPECT_EQ(values_of(move_assigned), expected(count)) << before;
        }
    }
}

}  // namespace
}  // namespace nurvel
