#pragma once
// The factory through which the built-in event-format registry reaches the
// EER format. Internal.

#include <memory>

#include <nurvel/detector_event_timeline_file_read_format.hpp>

namespace nurvel::eer {
std::unique_ptr<detector_event_timeline_file_read_format> make_eer_detector_event_timeline_file_read_format();
}  // namespace nurvel::eer
