#include <nurvel/detector_event_timeline_file_read_format.hpp>

namespace nurvel {

// Defined here so that the interface's vtable and type information live in the
// library rather than in every user's object files.
detector_event_timeline_file_read_format::~detector_event_timeline_file_read_format() = default;

}  // namespace nurvel
