/*
 * Keeps lists of format factories and, when asked, calls each in the order added and hands the
 * result to a selector.
 */
#include <nurvel/image_file_format.hpp>
#include <nurvel/image_file_format_selector.hpp>

namespace nurvel {

void image_file_read_format_registry::add(factory make_format) {
    // A null is dropped here because register_all calls every entry unchecked.
    if (make_format != nullptr) factories_.push_back(make_format);
}

void image_file_read_format_registry::register_all(image_file_read_format_selector& selector) const {
    for (factory const make_format : factories_) selector.register_format(make_format());
}

void image_file_write_format_registry::add(factory make_format) {
    if (make_format != nullptr) factories_.push_back(make_format);
}

void image_file_write_format_registry::register_all(image_file_write_format_selector& selector) const {
    // Order matters: on equal scores, the format registered earlier wins.
    for (factory const make_format : factories_) selector.register_format(make_format());
}

}  // namespace nurvel
