/*
 * Opens image files by handing each path to a shared format selector; no reader is kept here, so
 * acquiring a path again asks the selector again.
 */
#include <nurvel/file_image_reader_provider.hpp>

#include <stdexcept>
#include <utility>

namespace nurvel {

file_image_reader_provider::file_image_reader_provider(std::shared_ptr<image_file_read_format_selector const> selector)
    : selector_(std::move(selector)) {
    // Refused at construction, since acquire dereferences the selector unchecked.
    if (selector_ == nullptr)
        throw std::invalid_argument("file_image_reader_provider: The format selector must not be null.");
}

file_image_reader_provider::~file_image_reader_provider() = default;

std::shared_ptr<image_reader> file_image_reader_provider::acquire(std::string const& path) {
    return selector_->open(path);
}

}  // namespace nurvel
