#pragma once
// Detector events grouped by time: one group per time stamp, in strictly
// increasing order, each with the positions of its events.

#include <cstdint>
#include <vector>

#include <nurvel/detector_event_position_view.hpp>
#include <nurvel/export.hpp>

namespace nurvel {

// Positions lie in one flat run and groups are indices into it, so that a
// group is appended with one bulk copy, renderers walk all events in one
// pass, and a cleared timeline is refilled in the storage it already has.
class NURVEL_API detector_event_timeline {
public:
    explicit detector_event_timeline(std::uint64_t rank);

    detector_event_timeline(detector_event_timeline const&) = default;
    // Leaves the source without groups or events; its rank stays.
    detector_event_timeline(detector_event_timeline&& other) noexcept;
    detector_event_timeline& operator=(detector_event_timeline const&) = default;
    detector_event_timeline& operator=(detector_event_timeline&& other) noexcept;
    ~detector_event_timeline() = default;

    // Keeps the storage for the next fill.
    void clear() noexcept;
    // Room for that many groups and events; the contents stay as they are.
    void reserve(std::uint64_t group_count, std::uint64_t event_count);

    std::uint64_t get_rank() const noexcept { return rank_; }
    std::uint64_t get_group_count() const noexcept { return timestamps_.size(); }
    std::uint64_t get_event_count() const noexcept { return positions_.size() / rank_; }

    // Appends one group; a time stamp not later than the last group's, or
    // positions of another rank, are refused and leave the timeline as it
    // was. The positions may point into this timeline.
    void add_group(std::uint64_t timestamp, detector_event_position_view positions);

    // Group indices are not checked.
    std::uint64_t get_timestamp(std::uint64_t group) const noexcept { return timestamps_[group]; }
    detector_event_position_view get_positions() const noexcept;
    detector_event_position_view get_positions(std::uint64_t group) const noexcept;

private:
    // The library's timeline readers decode into the positions in place.
    friend class detector_event_timeline_filling;

    std::vector<std::uint64_t> timestamps_;
    std::vector<std::uint64_t> group_starts_;
    std::vector<std::uint32_t> positions_;
    std::uint64_t rank_;
};

}  // namespace nurvel
