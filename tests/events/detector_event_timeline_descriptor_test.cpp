/*
 * Checks that a descriptor hands back the values it was built from, and that bad arguments end in
 * std::invalid_argument with an exact message. The refusals are rows of a table, built one after
 * another in a loop. Several rows break more than one rule at once, so the message that arrives
 * also pins down which check runs first.
 */
#include <nurvel/detector_event_timeline_descriptor.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace nurvel {
namespace {

// One row of the table: the constructor's arguments in their order, then the full text expected
// from what().
struct refused_descriptor {
    std::vector<std::uint64_t> extents;
    std::vector<std::uint64_t> subdivisions;
    std::uint64_t time_extent;
    double time_quantum;
    std::string message;
};

TEST(detector_event_timeline_descriptor, keeps_what_it_was_given) {
    std::vector<std::uint64_t> const extents = {4096, 4096};
    std::vector<std::uint64_t> const subdivisions = {4, 4};
    detector_event_timeline_descriptor const descriptor(extents, subdivisions, 1, 0.0);
    EXPECT_EQ(descriptor.get_rank(), 2u);
    EXPECT_EQ(std::vector<std::uint64_t>(descriptor.get_extents().begin(), descriptor.get_extents().end()), extents);
    EXPECT_EQ(std::vector<std::uint64_t>(descriptor.get_subdivisions().begin(), descriptor.get_subdivisions().end()),
              subdivisions);
    EXPECT_EQ(descriptor.get_time_extent(), 1u);
    EXPECT_EQ(descriptor.get_time_quantum(), 0.0);

    // 4294967296 is 2^32, the largest extent accepted; the table below refuses 2^32 + 1. Negative
    // zero compares equal to zero, so it does not count as a negative quantum.
    std::vector<std::uint64_t> const largest = {4294967296u};
    std::vector<std::uint64_t> const one = {1};
    EXPECT_NO_THROW(detector_event_timeline_descriptor(largest, one, 1, -0.0));
}

TEST(detector_event_timeline_descriptor, refuses_in_the_order_of_its_checks) {
    double const infinity = std::numeric_limits<double>::infinity();
    std::string const zero = "detector_event_timeline_descriptor: An extent or a subdivision is zero.";
    std::string const divided = "detector_event_timeline_descriptor: An extent is not divided by its subdivision.";
    std::string const quantum = "detector_event_timeline_descriptor: The time quantum must be finite and not negative.";
    // In {0, 5} over {1, 2}, axis 0 is zero and axis 1 leaves a remainder, and the zero is
    // reported. The row with time extent 0 also has a NaN quantum, so the time extent must be
    // tested first.
    std::vector<refused_descriptor> const cases = {
        {{}, {1, 1, 1}, 1, 0, "detector_event_timeline_descriptor: The extents must not be empty."},
        {{4, 4}, {1}, 1, 0, "detector_event_timeline_descriptor: The subdivisions must have the rank of the extents."},
        {{0, 5}, {1, 2}, 1, 0, zero},
        {{4, 4}, {1, 0}, 1, 0, zero},
        {{4294967297u}, {1}, 1, 0, "detector_event_timeline_descriptor: An extent exceeds 2^32."},
        {{6, 5}, {4, 2}, 1, 0, divided},
        // Axis 0 is tested completely before axis 1.
        {{6, 0}, {4, 1}, 1, 0, divided},
        {{4, 4}, {2, 2}, 0, std::nan(""), "detector_event_timeline_descriptor: The time extent must not be zero."},
        {{4, 4}, {2, 2}, 1, -1, quantum},
        {{4, 4}, {2, 2}, 1, infinity, quantum},
        {{4, 4}, {2, 2}, 1, std::nan(""), quantum},
    };
    for (auto const& refused : cases) {
        try {
            detector_event_timeline_descriptor(refused.extents, refused.subdivisions, refused.time_extent,
                                               refused.time_quantum);
            // Reached only if the constructor returned. ADD_FAILURE does not leave the function,
            // so the remaining rows still run.
            ADD_FAILURE() << "accepted; expected " << refused.message;
        } catch (std::invalid_argument const& error) {
            EXPECT_EQ(error.what(), refused.message);
        }
    }
}

}  // namespace
}  // namespace nurvel
