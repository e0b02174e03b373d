// Counts held in counters of 8, 16 and 32 bits come out the same through
// every way the counter counts: groups band by band, one group of pairs, and
// events of three axes; a 32-bit counter counts exactly up to 2^32 - 1 and
// refuses one event more, however the events come in batches; and checking
// and counting leave the upper halves of the vector registers unused.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <nurvel/detector_event_position_view.hpp>

#include "events/detector_event_counter.hpp"
#include "support/expect_error.hpp"
#include "support/sanitizer_detection.hpp"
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

// A batch of events, a group of them repeated: as many events as a pixel can
// count, in a few kilobytes.
std::vector<detector_event_position_view> repeat(std::vector<std::uint32_t> const& group, std::uint64_t times,
                                                 std::vector<std::uint32_t> const& last = {}) {
    std::vector<detector_event_position_view> groups(times, detector_event_position_view(group.data(), group.size(), 2));
    if (!last.empty()) groups.emplace_back(last.data(), last.size(), 2);
    return groups;
}

// Below 2^32 events in all no counter can be full, and none is tested; from
// the batch on that makes 2^32 or more, every event is tested where it is
// counted, in every later batch too, and nothing is counted in place.
TEST(detector_event_counter, counts_up_to_2_to_the_32_minus_1_events_in_a_pixel_and_refuses_one_more) {
    if (testing::built_with_a_sanitizer)
        GTEST_SKIP() << "2^32 events take minutes under the sanitizers; the release build counts them";
    std::vector<std::uint64_t> const extents = {2, 1};
    std::vector<std::uint64_t> const divisors = {1, 1};
    std::vector<std::uint32_t> counts = {7, 7};
    detector_event_counter counter(extents, divisors, extents, counts.data());
    // 65,536 groups of 65,536 events in pixel 0, one short in the last group:
    // 2^32 - 1 events, counted band by band without a test.
    std::vector<std::uint32_t> const in_first(2 * 65536, 0);
    std::vector<std::uint32_t> const short_of_it(2 * 65535, 0);
    counter.add(repeat(in_first, 65535, short_of_it));
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{4294967295u, 0}));
    // One more event makes 2^32 in all, in the other pixel.
    std::vector<std::uint32_t> const in_second = {1, 0};
    counter.add(repeat(in_second, 1));
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{4294967295u, 1}));
    EXPECT_EQ(counter.get_in_place_room(), 0u);
    detector_event_counter::shifted_counters offered;
    EXPECT_FALSE(counter.begin_counting_in_place(1, offered));
    counter.add(repeat(in_second, 1));
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{4294967295u, 2}));
    EXPECT_EQ(counter.get_failure(), detector_event_counter::failure::none);
    // Pixel 0 is full.
    std::vector<std::uint32_t> const once_in_first = {0, 0};
    counter.add(repeat(once_in_first, 1));
    EXPECT_EQ(counter.get_failure(), detector_event_counter::failure::pixel_overflow);
    EXPECT_EQ(counts[0], 4294967295u);
    testing::expect_error<std::overflow_error>(
        [&] { counter.finish(); },
        "counting_detector_event_renderer::render: A pixel gathers more events than can be counted.");
}

}  // namespace
}  // namespace nurvel
