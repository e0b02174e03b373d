/*
 * Exercises the timeline, which stores groups of events, and the non-owning view through which
 * coordinates enter and leave it. Groups are appended with strictly rising time stamps, and their
 * coordinates can be read back per group or as one run over all groups. The tests pin the order of
 * the argument checks, that a refused call leaves the contents alone, and that a timeline accepts
 * a view of its own storage. Clearing, moving, copying and reserving are checked for what they
 * keep and what they drop.
 */
#include <nurvel/detector_event_position_view.hpp>
#include <nurvel/detector_event_timeline.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/expect_error.hpp"

namespace nurvel {
namespace {

using testing::expect_error;

// Copies the coordinates out, so the result outlives later changes to the timeline. An empty view
// with a null pointer gives an empty vector.
std::vector<std::uint32_t> coordinates_of(detector_event_position_view view) {
    return {view.get_data(), view.get_data() + view.get_coordinate_count()};
}

TEST(detector_event_position_view, refuses_a_rank_of_zero_before_the_count) {
    std::uint32_t const values[3] = {1, 2, 3};
    // The rank has to be tested first, because checking 3 coordinates against a rank of 0 would
    // divide by zero.
    expect_error<std::invalid_argument>([&] { detector_event_position_view(values, 3, 0); },
                                        "detector_event_position_view: The rank must not be zero.");
    expect_error<std::invalid_argument>(
        [&] { detector_event_position_view(values, 3, 2); },
        "detector_event_position_view: The number of coordinates is not a multiple of the rank.");
    detector_event_position_view const view(values, 3, 3);
    EXPECT_EQ(view.get_event_count(), 1u);
    // The view points at the caller's array and copies nothing, so the array must outlive it.
    EXPECT_EQ(view.get_data(), values);
}

TEST(detector_event_timeline, refuses_a_rank_of_zero) {
    expect_error<std::invalid_argument>([] { detector_event_timeline(0); },
                                        "detector_event_timeline: The rank must not be zero.");
}

TEST(detector_event_timeline, keeps_groups_of_any_length_in_order) {
    detector_event_timeline timeline(1);
    std::vector<std::uint32_t> const first = {7, 8, 9};
    std::vector<std::uint32_t> const third = {1};
    timeline.add_group(0, detector_event_position_view(first.data(), first.size(), 1));
    // A group without events is still a group: it takes index 1 and keeps its time stamp, but adds
    // nothing to the event count. The stamps may also leave gaps, here from 0 to 4.
    timeline.add_group(4, detector_event_position_view(nullptr, 0, 1));
    timeline.add_group(5, detector_event_position_view(third.data(), third.size(), 1));

    ASSERT_EQ(timeline.get_group_count(), 3u);
    EXPECT_EQ(timeline.get_event_count(), 4u);
    EXPECT_EQ(timeline.get_timestamp(0), 0u);
    EXPECT_EQ(timeline.get_timestamp(1), 4u);
    EXPECT_EQ(timeline.get_timestamp(2), 5u);
    EXPECT_EQ(coordinates_of(timeline.get_positions(0)), first);
    EXPECT_EQ(timeline.get_positions(1).get_coordinate_count(), 0u);
    EXPECT_EQ(coordinates_of(timeline.get_positions(2)), third);
    // Without an index, the positions of all groups come back end to end; the empty group leaves
    // no trace in them.
    EXPECT_EQ(coordinates_of(timeline.get_positions()), (std::vector<std::uint32_t>{7, 8, 9, 1}));
}

TEST(detector_event_timeline, counts_events_by_rank) {
    detector_event_timeline timeline(2);
    std::vector<std::uint32_t> const values = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    timeline.add_group(3, detector_event_position_view(values.data(), values.size(), 2));
    // The 10 coordinates at rank 2 make 5 events.
    EXPECT_EQ(timeline.get_event_count(), 5u);
    EXPECT_EQ(timeline.get_positions().get_coordinate_count(), 10u);
    EXPECT_EQ(timeline.get_positions().get_rank(), 2u);
}

TEST(detector_event_timeline, refuses_time_stamps_that_are_not_later_and_changes_nothing) {
    detector_event_timeline timeline(3);
    std::uint32_t const event[3] = {1, 2, 3};
    timeline.add_group(5, detector_event_position_view(event, 3, 3));
    auto const late = [](std::uint64_t stamp) {
        return "detector_event_timeline::add_group: The timestamp is not later than that of the last group: It is " +
               std::to_string(stamp) + ", and the last group's 5.";
    };
    // An equal stamp is refused as well as an earlier one, and after each refusal the counts must
    // still be those of the single first group.
    for (std::uint64_t const stamp : {std::uint64_t{5}, std::uint64_t{4}}) {
        expect_error<std::invalid_argument>(
            [&] { timeline.add_group(stamp, detector_event_position_view(event, 3, 3)); }, late(stamp));
        EXPECT_EQ(timeline.get_group_count(), 1u);
        EXPECT_EQ(timeline.get_event_count(), 1u);
    }
    // The time stamp is looked at before the rank.
    std::uint32_t const flat[2] = {1, 2};
    // This call has both faults, a stamp of 5 that is not later and a rank of 2 instead of 3; the
    // message shows which is found first.
    expect_error<std::invalid_argument>([&] { timeline.add_group(5, detector_event_position_view(flat, 2, 2)); },
                                        late(5));
    expect_error<std::invalid_argument>(
        [&] { timeline.add_group(6, detector_event_position_view(flat, 2, 2)); },
        "detector_event_timeline::add_group: The positions do not have the rank of the timeline: They have rank 2, "
        "and the timeline 3.");
    EXPECT_EQ(timeline.get_group_count(), 1u);

    // Clearing also forgets the last time stamp, so stamp 0 is accepted afterwards although 5 came
    // before. The rank stays.
    timeline.clear();
    EXPECT_EQ(timeline.get_group_count(), 0u);
    EXPECT_EQ(timeline.get_event_count(), 0u);
    EXPECT_EQ(timeline.get_rank(), 3u);
    timeline.add_group(0, detector_event_position_view(event, 3, 3));
    EXPECT_EQ(timeline.get_group_count(), 1u);
}

// A view into the timeline's own positions stays readable while the
// timeline grows under it.
TEST(detector_event_timeline, copies_a_view_of_its_own_positions) {
    detector_event_timeline timeline(2);
    std::vector<std::uint32_t> values;
    for (std::uint32_t i = 0; i < 64; ++i) values.push_back(i);
    timeline.add_group(0, detector_event_position_view(values.data(), values.size(), 2));
    for (std::uint64_t stamp = 1; stamp < 8; ++stamp) {
        // Copied before the call, since growing the timeline may move its storage and leave older
        // views dangling.
        std::vector<std::uint32_t> const expected = coordinates_of(timeline.get_positions());
        // Appends everything held so far, so the contents double each round. Storage that grows
        // during the append must not lose the source being read.
        timeline.add_group(stamp, timeline.get_positions());
        EXPECT_EQ(coordinates_of(timeline.get_positions(stamp)), expected);
    }
    // The first group holds 64 / 2 = 32 events, and seven doublings multiply that by 128, giving
    // 4096.
    EXPECT_EQ(timeline.get_event_count(), 32u * 128u);
    // The tail of the run, which a copy from the front would overwrite first.
    std::vector<std::uint32_t> const tail = coordinates_of(timeline.get_positions(7));
    // Stamp 9 skips 8, but the new group still gets index 8, because indices count groups and not
    // time.
    timeline.add_group(9, timeline.get_positions(7));
    EXPECT_EQ(coordinates_of(timeline.get_positions(8)), tail);
}

TEST(detector_event_timeline, moving_leaves_the_source_empty_and_copying_copies) {
    detector_event_timeline timeline(2);
    std::uint32_t const event[2] = {4, 5};
    timeline.add_group(1, detector_event_position_view(event, 2, 2));
    detector_event_timeline copy = timeline;
    detector_event_timeline moved = std::move(timeline);
    // Reading the source after the move is intended: the timeline promises to be empty then, with
    // its rank kept, which a moved-from object does not promise in general.
    EXPECT_EQ(timeline.get_group_count(), 0u);
    EXPECT_EQ(timeline.get_event_count(), 0u);
    EXPECT_EQ(timeline.get_rank(), 2u);
    for (detector_event_timeline const* kept : {&copy, &moved}) {
        ASSERT_EQ(kept->get_group_count(), 1u);
        EXPECT_EQ(kept->get_timestamp(0), 1u);
        EXPECT_EQ(coordinates_of(kept->get_positions(0)), (std::vector<std::uint32_t>{4, 5}));
    }
    // Starts with another rank to show that move assignment takes over the source's rank along
    // with its groups.
    detector_event_timeline assigned(1);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get_rank(), 2u);
    EXPECT_EQ(moved.get_group_count(), 0u);
}

TEST(detector_event_timeline, reserve_keeps_the_contents_and_refuses_what_no_sequence_holds) {
    detector_event_timeline timeline(2);
    std::uint32_t const event[2] = {4, 5};
    timeline.add_group(1, detector_event_position_view(event, 2, 2));
    timeline.reserve(100, 1000);
    EXPECT_EQ(timeline.get_group_count(), 1u);
    EXPECT_EQ(coordinates_of(timeline.get_positions(0)), (std::vector<std::uint32_t>{4, 5}));
    // Either argument at its maximum must end in std::length_error, even when the other is small,
    // rather than wrap around to a small reservation. The event added earlier survives both
    // failures.
    EXPECT_THROW(timeline.reserve(1, std::numeric_limits<std::uint64_t>::max()), std::length_error);
    EXPECT_THROW(timeline.reserve(std::numeric_limits<std::uint64_t>::max(), 1), std::length_error);
    EXPECT_EQ(timeline.get_event_count(), 1u);
}

}  // namespace
}  // namespace nurvel
