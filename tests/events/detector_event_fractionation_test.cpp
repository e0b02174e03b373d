/*
 * Checks how a recording's time quanta are cut into a given count of fractions: which counts are
 * accepted, where the cuts fall, and that they stay exact near the limits of 64-bit arithmetic.
 */
#include <nurvel/detector_event_fractionation.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace nurvel {
namespace {

TEST(detector_event_fractionation, refuses_zero_and_counts_beyond_32_bits) {
    EXPECT_EQ(detector_event_fractionation(4294967295u).get_fraction_count(), 4294967295u);
    EXPECT_EQ(detector_event_fractionation::max_fraction_count, 4294967295u);
    struct refused {
        // Kept in 64 bits so that 4294967296 reaches the constructor whole; cut to 32 bits it
        // would be 0 and draw the other message.
        std::uint64_t count;
        std::string message;
    };
    for (auto const& [count, message] :
         std::vector<refused>{{0, "detector_event_fractionation: The fraction count must not be zero."},
                              {4294967296u,
                               "detector_event_fractionation: The fraction count exceeds the most there may be: "
                               "4294967296 fractions, of 4294967295 at most."}}) {
        try {
            // The braces matter: with parentheses this statement would declare a variable named
            // count instead of constructing from it.
            detector_event_fractionation{count};
            ADD_FAILURE() << count << " accepted";
        } catch (std::invalid_argument const& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

TEST(detector_event_fractionation, gives_the_later_fractions_the_left_over_quanta) {
    struct cut {
        std::uint64_t count;
        std::uint64_t time_extent;
        std::vector<std::uint64_t> begins;
    };
    // Each begin is i * time_extent / count rounded down: for 4 over 10, 2.5 gives 2 and 7.5 gives
    // 7. The list has count + 1 entries, the last being the end of the recording. With 3 over 2
    // the first fraction is empty.
    std::vector<cut> const cuts = {
        {3, 10, {0, 3, 6, 10}}, {4, 10, {0, 2, 5, 7, 10}}, {3, 2, {0, 0, 1, 2}}, {1, 17, {0, 17}}, {5, 5, {0, 1, 2, 3, 4, 5}},
        {10, 24, {0, 2, 4, 7, 9, 12, 14, 16, 19, 21, 24}},
    };
    for (auto const& [count, time_extent, begins] : cuts) {
        detector_event_fractionation const fractionation(count);
        for (std::uint64_t i = 0; i < begins.size(); ++i)
            EXPECT_EQ(fractionation.get_fraction_begin(i, time_extent), begins[i])
                << "fraction " << i << " of " << count << " over " << time_extent;
    }
}

// The largest count over the largest recording: neither product may wrap.
TEST(detector_event_fractionation, stays_exact_at_the_largest_counts) {
    detector_event_fractionation const fractionation(4294967295u);
    std::uint64_t const n = ~std::uint64_t{0};
    EXPECT_EQ(fractionation.get_fraction_begin(0, n), 0u);
    EXPECT_EQ(fractionation.get_fraction_begin(4294967295u, n), n);
    std::uint64_t previous = 0;
    // Exactly, begin i is i * 4294967297. Were 2 * n to wrap, begin 2 would come out as
    // 4294967296, below begin 1, and the comparison would fail.
    for (std::uint64_t i : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{1} << 31, std::uint64_t{4294967294u}}) {
        std::uint64_t const begin = fractionation.get_fraction_begin(i, n);
        EXPECT_GT(begin, previous);
        previous = begin;
    }
}

}  // namespace
}  // namespace nurvel
