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

    // Rows of the grid, first to end - 1.
    struct grid_rows {
        std::uint64_t first;
        std::uint64_t end;
    };

    // The rows of the grid that count_frame_rows counts apart from the
    // others where it can: the events of a band of them are stored apart
    // from those of other rows in every frame that lays its rows out as the
    // first does. 0 where the events are not counted by bands of rows.
    virtual std::uint64_t get_band_rows() const noexcept { return 0; }

    // Readies the time quanta first to end - 1 for bands of rows counted
    // at once, which then find them ready instead of waiting for each other
    // to ready them. Failures are left for the counting to meet.
    virtual void locate_frames(std::uint64_t first, std::uint64_t end) const noexcept {
        (void)first;
        (void)end;
    }

    // Counts the events of the time quanta first to end - 1 that lie in the
    // rows into the counter, whose grid is those rows alone, the first of
    // them its row 0. The rows begin and end where bands of get_band_rows
    // do, or at the grid's end. False, with the counter's counts
    // unspecified, where a quantum stores the events of the rows together
    // with others. Raises the errors count_frames would raise for the
    // quanta, or others, or none: only the counts of a call that returns
    // true count.
    virtual bool count_frame_rows(std::uint64_t first, std::uint64_t end, grid_rows rows,
                                  detector_event_counter& counter) const {
        (void)first;
        (void)end;
        (void)rows;
        (void)counter;
        return false;
    }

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
