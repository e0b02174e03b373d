#pragma once
// Readers of recorded detector events: each describes its recording and
// fills timelines with the events of any range of time quanta; and the
// providers that hand such readers out by key.

#include <cstdint>
#include <memory>
#include <string>

#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/detector_event_timeline_descriptor.hpp>
#include <nurvel/export.hpp>

namespace nurvel {

class NURVEL_API detector_event_timeline_reader {
public:
    detector_event_timeline_reader() = default;
    virtual ~detector_event_timeline_reader();

    // The same object for the reader's whole life.
    virtual detector_event_timeline_descriptor const& get_descriptor() const = 0;
    // Replaces the destination's contents with one group per time quantum
    // from first up to, not including, end that holds events, in increasing
    // order, each stamped with its quantum's index. Refuses an end before
    // first or beyond the time extent, and a destination of another rank.
    // May run on several threads at once; a reader serialises its own work.
    virtual void read(std::uint64_t first, std::uint64_t end, detector_event_timeline& destination) const = 0;
};

// May be called from several threads at once.
class NURVEL_API detector_event_timeline_reader_provider {
public:
    detector_event_timeline_reader_provider() = default;
    virtual ~detector_event_timeline_reader_provider();

    virtual std::shared_ptr<detector_event_timeline_reader> acquire(std::string const& key) = 0;
};

}  // namespace nurvel
