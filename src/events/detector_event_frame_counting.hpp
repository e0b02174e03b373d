#pragma once
// What a timeline reader offers when it can count its time quanta into an
// image a few at a time, holding the events of only a few quanta at once.
// Internal: the event image reader asks its timeline reader for it, and
// reads and renders whole fractions through the public interface when the
// reader does not offer it.

#include <cstdint>

#include "events/detector_event_counter.hpp"

namespace nurvel {

class detector_event_frame_counting {
public:
    virtual ~detector_event_frame_counting() = default;

    // Counts the events of the time quanta first to end - 1 into the counter,
    // as read would deliver them. Raises the errors read raises for those
    // quanta; a failure of the counter does not stop the reading.
    virtual void count_frames(std::uint64_t first, std::uint64_t end, detector_event_counter& counter) const = 0;

    // The most events one time quantum places on one pixel of the detector
    // (a point of the grid over its subdivisions), which lets the counts of
    // fractions of few quanta be held in narrower counters; 0 for no bound.
    virtual std::uint64_t get_most_events_per_pixel() const noexcept = 0;

protected:
    detector_event_frame_counting() = default;
    detector_event_frame_counting(detector_event_frame_counting const&) = default;
    detector_event_frame_counting& operator=(detector_event_frame_counting const&) = default;
};

}  // namespace nurvel
