/*
 * Chooses the format that reads a timeline file and opens files through it. The public class only
 * forwards to an implementation built on the selection template shared with other file formats,
 * which holds the formats registered. Formats come one by one through register_format, or from the
 * registry's factories through register_builtin_formats.
 */
#include <nurvel/detector_event_timeline_file_read_format_selector.hpp>

#include <memory>
#include <utility>

#include "formats/builtin_detector_event_timeline_formats.hpp"
#include "io/image_file_format_selection.hpp"

namespace nurvel {

class detector_event_timeline_file_read_format_selector::implementation final
    : public image_file_format_selection<detector_event_timeline_file_read_format> {};

detector_event_timeline_file_read_format_selector::detector_event_timeline_file_read_format_selector()
    : implementation_(std::make_unique<implementation>()) {}

// Defaulted here, where implementation is a complete type, as std::unique_ptr needs to delete it.
detector_event_timeline_file_read_format_selector::~detector_event_timeline_file_read_format_selector() = default;

void detector_event_timeline_file_read_format_selector::register_builtin_formats() {
    // The registry calls back into register_format once per factory, so this selector gets format
    // objects of its own.
    get_detector_event_timeline_file_read_format_registry().register_all(*this);
}

bool detector_event_timeline_file_read_format_selector::register_format(
    std::unique_ptr<detector_event_timeline_file_read_format> format) {
    return implementation_->add(std::move(format));
}

detector_event_timeline_file_read_format* detector_event_timeline_file_read_format_selector::get_most_suitable_format(
    image_file_probe const& probe) const {
    return implementation_->select(probe);
}

std::shared_ptr<detector_event_timeline_reader> detector_event_timeline_file_read_format_selector::open(
    std::string const& path) const {
    return implementation_->open_path(path, "detector_event_timeline_file_read_format_selector::open");
}

std::shared_ptr<detector_event_timeline_file_read_format_selector const> const&
detector_event_timeline_file_read_format_selector::get_shared() {
    // Made on the first call, with concurrent first callers waiting for it; if making it throws,
    // the next call tries again.
    static std::shared_ptr<detector_event_timeline_file_read_format_selector const> const shared =
        make_builtin_selector<detector_event_timeline_file_read_format_selector>();
    return shared;
}

}  // namespace nurvel
