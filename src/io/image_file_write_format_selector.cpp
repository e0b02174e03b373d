#include <nurvel/image_file_format_selector.hpp>

#include <memory>
#include <utility>

#include <nurvel/exceptions.hpp>

#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"
#include "formats/builtin_image_file_formats.hpp"
#include "io/image_file_format_selection.hpp"
#include "io/probed_image_file.hpp"

namespace nurvel {

class image_file_write_format_selector::implementation final
    : public image_file_format_selection<image_file_write_format> {};

image_file_write_format_selector::image_file_write_format_selector()
    : implementation_(std::make_unique<implementation>()) {}

image_file_write_format_selector::~image_file_write_format_selector() = default;

void image_file_write_format_selector::register_builtin_formats() {
    get_image_file_write_format_registry().register_all(*this);
}

bool image_file_write_format_selector::register_format(std::unique_ptr<image_file_write_format> format) {
    return implementation_->add(std::move(format));
}

image_file_write_format* image_file_write_format_selector::get_most_suitable_format(
    image_file_probe const& probe) const {
    return implementation_->select(probe);
}

std::shared_ptr<image_writer> image_file_write_format_selector::open(std::string const& path,
                                                                      image_descriptor const& descriptor,
                                                                      image_metadata const& metadata) const {
    // The probe's file stays open while the writer is made: the replacement
    // reads the old file's ACL through it rather than opening it again.
    opened_image_file_probe const opened(path, false);
    image_file_probe const& probe = opened.get();
    image_file_write_format* const winner = implementation_->select(probe);
    if (winner == nullptr)
        throw unsupported_operation_error(give_reason(
            display_path(path) + ": image_file_write_format_selector::open: No registered format can create the file.",
            describe_created_names(probe.get_extension())));
    return winner->open(probe, descriptor, metadata);
}

std::shared_ptr<image_file_write_format_selector const> const& image_file_write_format_selector::get_shared() {
    static std::shared_ptr<image_file_write_format_selector const> const shared =
        make_builtin_selector<image_file_write_format_selector>();
    return shared;
}

}  // namespace nurvel
