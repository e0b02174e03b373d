#pragma once
// Fills a timeline in place: a timeline reader decodes a group's positions
// straight into the timeline's own storage instead of into a buffer that
// add_group would copy. Internal.

#include <cstdint>
#include <vector>

#include <nurvel/detector_event_timeline.hpp>

namespace nurvel {

class detector_event_timeline_filling {
public:
    // Opens a group at the end of the timeline; what is appended to the
    // positions, whole events only, becomes the group's at close, and is
    // taken away again if the filling is destroyed before.
    detector_event_timeline_filling(detector_event_timeline& timeline) noexcept
        : timeline_(timeline), held_(timeline.positions_.size()) {}
    detector_event_timeline_filling(detector_event_timeline_filling const&) = delete;
    detector_event_timeline_filling& operator=(detector_event_timeline_filling const&) = delete;
    ~detector_event_timeline_filling() { timeline_.positions_.resize(held_); }

    std::vector<std::uint32_t>& get_positions() noexcept { return timeline_.positions_; }

    // Makes the positions appended a group at the time stamp, unless there
    // are none; the checks and errors of add_group.
    void close(std::uint64_t timestamp);

private:
    detector_event_timeline& timeline_;
    std::uint64_t held_;
};

}  // namespace nurvel
