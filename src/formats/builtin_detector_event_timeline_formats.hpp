#pragma once
// The process-wide registry of event-file format factories, holding the
// library's own formats in a fixed order whatever the order of static
// initialisation. Internal.

#include <vector>

#include <nurvel/detector_event_timeline_file_read_format.hpp>

namespace nurvel {

// Made, with the built-in factories, on the first call (safe against
// concurrent first calls); lives until the process exits.
detector_event_timeline_file_read_format_registry& get_detector_event_timeline_file_read_format_registry();

// The library's own event-file formats in the order that breaks ties.
std::vector<detector_event_timeline_file_read_format_registry::factory>
get_builtin_detector_event_timeline_file_read_format_factories();

}  // namespace nurvel
