#include <nurvel/image_file_format_selector.hpp>

#include <memory>
#include <string>
#include <utility>

#include "core/message_facts.hpp"
#include "formats/builtin_image_file_formats.hpp"
#include "core/system_error_text.hpp"
#include "io/image_file_format_selection.hpp"
#include "io/probed_image_file.hpp"
#include "io/unreadable_file_description.hpp"

namespace nurvel {

namespace {

// A file that exists, and of which its bytes say more: which provider reads
// it, or what kind of file it is.
void refuse_described_file(image_file_probe const& probe, char const* operation) {
    if (!probe.exists()) return;
    // A file cut below the header of the format it is named for is a bad
    // file of that format, as a file cut anywhere else is.
    std::shared_ptr<probed_image_file const> const& file = get_probed_file(probe);
    if (file != nullptr && file->is_regular()) {
        std::string const short_of_header = describe_file_short_of_header(probe, file->get_size());
        if (!short_of_header.empty())
            throw image_file_format_error(display_path(probe.get_path()) + ": " + operation + ": " + short_of_header);
    }
    std::string const description = describe_unreadable_file(probe);
    if (description.empty()) return;
    throw unsupported_operation_error(give_reason(
        display_path(probe.get_path()) + ": " + operation + ": No registered format can read the file.", description));
}

}  // namespace

class image_file_read_format_selector::implementation final
    : public image_file_format_selection<image_file_read_format> {};

image_file_read_format_selector::image_file_read_format_selector()
    : implementation_(std::make_unique<implementation>()) {}

image_file_read_format_selector::~image_file_read_format_selector() = default;

void image_file_read_format_selector::register_builtin_formats() {
    get_image_file_read_format_registry().register_all(*this);
}

bool image_file_read_format_selector::register_format(std::unique_ptr<image_file_read_format> format) {
    return implementation_->add(std::move(format));
}

image_file_read_format* image_file_read_format_selector::get_most_suitable_format(
    image_file_probe const& probe) const {
    return implementation_->select(probe);
}

std::shared_ptr<image_reader> image_file_read_format_selector::open(std::string const& path) const {
    return implementation_->open_path(path, "image_file_read_format_selector::open", refuse_described_file);
}

std::shared_ptr<image_file_read_format_selector const> const& image_file_read_format_selector::get_shared() {
    static std::shared_ptr<image_file_read_format_selector const> const shared =
        make_builtin_selector<image_file_read_format_selector>();
    return shared;
}

}  // namespace nurvel
