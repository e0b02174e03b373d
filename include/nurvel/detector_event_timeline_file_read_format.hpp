#pragma once
// Formats of event files as the event-timeline selectors meet them: each
// scores a probed file and opens it as a timeline reader; and the registry of
// factories from which selectors are given every format the library knows.

#include <memory>
#include <string>
#include <vector>

#include <nurvel/detector_event_timeline_reader.hpp>
#include <nurvel/export.hpp>
#include <nurvel/image_file_probe.hpp>

namespace nurvel {

class detector_event_timeline_file_read_format_selector;

// Scores as for image formats: 0 for a file that is surely the format's own,
// -1024 for a weaker sign, the least 32-bit integer for a file that is not
// the format's (never chosen).
class NURVEL_API detector_event_timeline_file_read_format {
public:
    detector_event_timeline_file_read_format() = default;
    virtual ~detector_event_timeline_file_read_format();

    virtual std::string get_name() = 0;
    virtual int get_suitability(image_file_probe const& probe) = 0;
    // Called outside the selector's lock: it must be safe on several threads.
    virtual std::shared_ptr<detector_event_timeline_reader> open(image_file_probe const& probe) = 0;
};

// Factories in the order they were added, which is the order of their
// formats in a selector and so the order that breaks ties. Takes no lock:
// it is filled before any selector reads it.
class NURVEL_API detector_event_timeline_file_read_format_registry {
public:
    using factory = std::unique_ptr<detector_event_timeline_file_read_format> (*)();

    detector_event_timeline_file_read_format_registry() = default;

    // A null factory is ignored.
    void add(factory make_format);
    // One new format of each factory, in order; a failure leaves the formats
    // registered before it in the selector.
    void register_all(detector_event_timeline_file_read_format_selector& selector) const;

private:
    std::vector<factory> factories_;
};

}  // namespace nurvel
