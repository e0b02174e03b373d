// Counts held in counters of 8, 16 and 32 bits come out the same through
// every way the counter counts: groups band by band, one group of pairs, and
// events of three axes. Checking and counting leave the upper halves of the
// vector registers unused.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <nurvel/detector_event_position_view.hpp>

#include "events/detector_event_counter.hpp"
#include "support/vector_upper_state.hpp"

namespace nurvel {
namespace {

template <class count>
std::vector<std::uint32_t> count_with(numerical_type type, std::vector<std::uint64_t> const& extents,
                                      std::vector<std::uint64_t> const& divisors,
                                      std::vector<std::vector<std::uint32_t>> const& groups) {
    std::vector<std::uint64_t> image_extents;
    std::uint64_t pixels = 1;
    for (std::size_t axis = 0; axis < extents.size(); ++axis) {
        image_extents.push_back(extents[axis] / divisors[axis]);
        pixels *= image_extents.back();
    }
    // Stale values, which the counting must clear.
    std::vector<count> counts(pixels, 7);
    detector_event_counter counter(extents, divisors, image_extents, counts.data(), type);
    std::vector<detector_event_position_view> views;
    for (auto const& group : groups) views.emplace_back(group.data(), group.size(), extents.size());
    counter.add(views);
    counter.finish();
    return std::vector<std::uint32_t>(counts.begin(), counts.end());
}

TEST(detector_event_counter, narrow_counters_count_as_32_bit_ones) {
    struct counting_case {
        char const* name;
        std::vector<std::uint64_t> extents;
        std::vector<std::uint64_t> divisors;
        std::vector<std::vector<std::uint32_t>> groups;
    };
    // Rows ascend within each group; 200 events on one pixel come close to
    // filling a byte.
    std::vector<std::uint32_t> crowded;
    for (int i = 0; i < 200; ++i) crowded.insert(crowded.end(), {5, 9});
    for (counting_case const& c :
         {counting_case{"groups of pairs by bands", {16, 16}, {2, 4}, {{0, 0, 3, 15, 15, 15}, crowded, {1, 1, 14, 2}}},
          counting_case{"one group of pairs", {16, 16}, {1, 2}, {{15, 0, 0, 15, 5, 9, 5, 8}}},
          counting_case{"three axes", {4, 6, 8}, {1, 3, 2}, {{3, 5, 7, 0, 0, 0, 3, 5, 6}, {1, 2, 3}}}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> const wide = count_with<std::uint32_t>(numerical_type::uint32, c.extents,
                                                                          c.divisors, c.groups);
        std::uint64_t total = 0;
        for (std::uint32_t v : wide) total += v;
        std::uint64_t events = 0;
        for (auto const& group : c.groups) events += group.size() / c.extents.size();
        ASSERT_EQ(total, events);
        EXPECT_EQ(count_with<std::uint16_t>(numerical_type::uint16, c.extents, c.divisors, c.groups), wide);
        EXPECT_EQ(count_with<std::uint8_t>(numerical_type::uint8, c.extents, c.divisors, c.groups), wide);
    }
}

TEST(detector_event_counter, checking_and_counting_return_with_the_upper_halves_of_the_vector_registers_unused) {
    if (!test_support::are_upper_halves_in_use())
        GTEST_SKIP() << "The processor does not tell whether the upper halves are in use (XGETBV with ECX = 1).";
    // Enough pairs that the grid check's vector loop runs; rows ascend.
    std::vector<std::uint32_t> pairs;
    for (std::uint32_t row = 0; row < 256; ++row)
        for (std::uint32_t column = 0; column < 256; column += 3) pairs.insert(pairs.end(), {row, column});
    std::vector<std::uint64_t> const extents{256, 256};
    std::vector<std::uint64_t> const divisors{2, 2};
    std::vector<std::uint64_t> const image_extents{128, 128};
    std::vector<std::uint32_t> counts(128 * 128);
    detector_event_counter counter(extents, divisors, image_extents, counts.data());
    std::vector<detector_event_position_view> const views{
        detector_event_position_view(pairs.data(), pairs.size(), 2)};
    test_support::clear_upper_halves();
    counter.add(views);
    EXPECT_EQ(test_support::are_upper_halves_in_use(), false) << "checked and counted";
    test_support::clear_upper_halves();
    counter.finish();
    EXPECT_EQ(test_support::are_upper_halves_in_use(), false) << "finished";
}

}  // namespace
}  // namespace nurvel
