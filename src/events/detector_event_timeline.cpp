/*
 * Keeps events in time-ordered groups, held in flat arrays: a timestamp and a start per group, and
 * the coordinates of all groups end to end. Starts count events, not coordinates, and a group ends
 * where the next one starts or, for the last, where the coordinates end. A group arrives whole
 * through add_group, or its coordinates are put in place first and close then turns them into a
 * group.
 */
#include <nurvel/detector_event_timeline.hpp>

#include "events/detector_event_timeline_filling.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace nurvel {

namespace {

// Grows geometrically, as push_back would, but before anything is appended.
void make_room_for_one_more(std::vector<std::uint64_t>& values) {
    if (values.size() < values.capacity()) return;
    if (values.size() == values.max_size())
        throw std::length_error("detector_event_timeline::add_group: The groups do not fit in a sequence.");
    // A full vector of 16 grows to 32, and an empty one without capacity gets 16. The later
    // push_back then needs no allocation and cannot fail halfway through a group.
    values.reserve(std::max<std::size_t>(16, std::min(2 * values.size(), values.max_size())));
}

}  // namespace

detector_event_timeline::detector_event_timeline(std::uint64_t rank) : rank_(rank) {
    if (rank == 0) throw std::invalid_argument("detector_event_timeline: The rank must not be zero.");
}

// Exchanging with empty vectors leaves the source with no groups, its arrays still in step. It
// keeps its rank and can be filled again.
detector_event_timeline::detector_event_timeline(detector_event_timeline&& other) noexcept
    : timestamps_(std::exchange(other.timestamps_, {})),
      group_starts_(std::exchange(other.group_starts_, {})),
      positions_(std::exchange(other.positions_, {})),
      rank_(other.rank_) {}

detector_event_timeline& detector_event_timeline::operator=(detector_event_timeline&& other) noexcept {
    if (this != &other) {
        timestamps_ = std::exchange(other.timestamps_, {});
        group_starts_ = std::exchange(other.group_starts_, {});
        positions_ = std::exchange(other.positions_, {});
        rank_ = other.rank_;
    }
    return *this;
}

void detector_event_timeline::clear() noexcept {
    timestamps_.clear();
    group_starts_.clear();
    positions_.clear();
}

void detector_event_timeline::reserve(std::uint64_t group_count, std::uint64_t event_count) {
    // Divides the limit instead of multiplying the count, since event_count * rank_ could wrap
    // around and pass the test. The constructor rules out a zero rank.
    if (event_count > positions_.max_size() / rank_)
        throw std::length_error("detector_event_timeline::reserve: The events do not fit in a sequence.");
    positions_.reserve(event_count * rank_);
    timestamps_.reserve(group_count);
    group_starts_.reserve(group_count);
}

// Timestamps must strictly increase: after 100, 101 is accepted and a second 100 throws. An empty
// view still adds a group, one with no events, whereas close skips it.
void detector_event_timeline::add_group(std::uint64_t timestamp, detector_event_position_view positions) {
    if (!timestamps_.empty() && timestamps_.back() >= timestamp)
        throw std::invalid_argument(
            "detector_event_timeline::add_group: The timestamp is not later than that of the last group: It is " +
            std::to_string(timestamp) + ", and the last group's " + std::to_string(timestamps_.back()) + ".");
    if (positions.get_rank() != rank_)
        throw std::invalid_argument(
            "detector_event_timeline::add_group: The positions do not have the rank of the timeline: They have rank " +
            std::to_string(positions.get_rank()) + ", and the timeline " + std::to_string(rank_) + ".");

    std::uint64_t const count = positions.get_coordinate_count();
    std::uint64_t const held = positions_.size();
    if (count > positions_.max_size() - held)
        throw std::length_error("detector_event_timeline::add_group: The events do not fit in a sequence.");

    // The positions may be a view into this timeline's own storage, which a
    // reallocation would free under them: remember where they lie and find
    // them again after every allocation is done. All growth happens before
    // anything is appended, so a failure leaves the timeline as it was.
    std::uint32_t const* source = positions.get_data();
    std::uint32_t const* const own = positions_.data();
    // The function objects order pointers into unrelated arrays consistently, which the built-in
    // operators do not promise.
    bool const aliased = count != 0 && std::greater_equal<>()(source, own) && std::less<>()(source, own + held);
    std::uint64_t const aliased_offset = aliased ? static_cast<std::uint64_t>(source - own) : 0;

    // Doubling keeps repeated appends cheap, and the outer maximum covers a large group: with
    // capacity 100 and 90 held, 20 more reserve 200, but 150 more reserve 240.
    if (positions_.capacity() - held < count)
        positions_.reserve(std::max(held + count, std::min(2 * positions_.capacity(), positions_.max_size())));
    make_room_for_one_more(timestamps_);
    make_room_for_one_more(group_starts_);
    if (aliased) source = positions_.data() + aliased_offset;

    // Uses the size from before the append: 12 coordinates held at rank 3 make the new group start
    // at event 4.
    group_starts_.push_back(held / rank_);
    timestamps_.push_back(timestamp);
    positions_.insert(positions_.end(), source, source + count);
}

// The coordinates from held_ onwards are already in the timeline but belong to no group yet. If
// there are none, it returns without looking at the timestamp. If it throws, held_ is unchanged
// and they stay pending.
void detector_event_timeline_filling::close(std::uint64_t timestamp) {
    detector_event_timeline& t = timeline_;
    std::uint64_t const held = held_;
    if (t.positions_.size() == held) return;
    if (!t.timestamps_.empty() && t.timestamps_.back() >= timestamp)
        throw std::invalid_argument(
            "detector_event_timeline::add_group: The timestamp is not later than that of the last group: It is " +
            std::to_string(timestamp) + ", and the last group's " + std::to_string(t.timestamps_.back()) + ".");
    make_room_for_one_more(t.timestamps_);
    make_room_for_one_more(t.group_starts_);
    t.group_starts_.push_back(held / t.rank_);
    t.timestamps_.push_back(timestamp);
    // Moves the mark last, so the next group starts where this one ends.
    held_ = t.positions_.size();
}

// The view's constructor throws on a partial event, which under noexcept would end the program, so
// positions_ must hold whole events here. Growth of the timeline can leave earlier views dangling.
detector_event_position_view detector_event_timeline::get_positions() const noexcept {
    return detector_event_position_view(positions_.data(), positions_.size(), rank_);
}

// The index is not checked and must be below the number of groups. With rank 2, starts 0 and 3 and
// 10 coordinates, group 1 covers events 3 and 4: four coordinates from offset 6.
detector_event_position_view detector_event_timeline::get_positions(std::uint64_t group) const noexcept {
    std::uint64_t const begin = group_starts_[group];
    std::uint64_t const end = group + 1 < group_starts_.size() ? group_starts_[group + 1] : positions_.size() / rank_;
    return detector_event_position_view(positions_.data() + begin * rank_, (end - begin) * rank_, rank_);
}

}  // namespace nurvel
