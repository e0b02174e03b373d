#include <nurvel/detector_event_timeline_reader.hpp>

namespace nurvel {

// Defined here so that the interfaces' vtables and type information live in the
// library rather than in every user's object files.
detector_event_timeline_reader::~detector_event_timeline_reader() = default;
detector_event_timeline_reader_provider::~detector_event_timeline_reader_provider() = default;

}  // namespace nurvel
