/*
 * Keeps format factories in the order they were added and has each make a new format for every
 * selector passed in.
 */
#include <nurvel/detector_event_timeline_file_read_format.hpp>
#include <nurvel/detector_event_timeline_file_read_format_selector.hpp>

namespace nurvel {

void detector_event_timeline_file_read_format_registry::add(factory make_format) {
    // Null is dropped here because register_all calls each entry unchecked.
    if (make_format != nullptr) factories_.push_back(make_format);
}

void detector_event_timeline_file_read_format_registry::register_all(
    detector_event_timeline_file_read_format_selector& selector) const {
    for (factory const make_format : factories_) selector.register_format(make_format());
}

}  // namespace nurvel
