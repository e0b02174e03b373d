#include <nurvel/image_file_format_selector.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <nurvel/exceptions.hpp>

#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"
#include "formats/builtin_image_file_formats.hpp"
#include "io/extension_scored_write_format.hpp"
#include "io/image_file_format_selection.hpp"
#include "io/probed_image_file.hpp"

namespace nurvel {

class image_file_write_format_selector::implementation final
    : public image_file_format_selection<image_file_write_format> {
public:
    bool add_format(std::unique_ptr<image_file_write_format> format) {
        bool const scores_bytes =
            format != nullptr && dynamic_cast<extension_scored_write_format const*>(format.get()) == nullptr;
        // Counted before the format is in: an open that sees no such format
        // after its choice chose among formats that read no bytes.
        if (scores_bytes) formats_scoring_bytes_.fetch_add(1, std::memory_order_seq_cst);
        return add(std::move(format));
    }

    // Whether a format may score the old file's leading bytes.
    bool may_score_bytes() const noexcept { return formats_scoring_bytes_.load(std::memory_order_seq_cst) != 0; }

private:
    std::atomic<std::uint64_t> formats_scoring_bytes_{0};
};

image_file_write_format_selector::image_file_write_format_selector()
    : implementation_(std::make_unique<implementation>()) {}

image_file_write_format_selector::~image_file_write_format_selector() = default;

void image_file_write_format_selector::register_builtin_formats() {
    get_image_file_write_format_registry().register_all(*this);
}

bool image_file_write_format_selector::register_format(std::unique_ptr<image_file_write_format> format) {
    return implementation_->add_format(std::move(format));
}

image_file_write_format* image_file_write_format_selector::get_most_suitable_format(
    image_file_probe const& probe) const {
    return implementation_->select(probe);
}

std::shared_ptr<image_writer> image_file_write_format_selector::open(std::string const& path,
                                                                      image_descriptor const& descriptor,
                                                                      image_metadata const& metadata) const {
    // The old file is opened only for a format that may score its bytes
    // (one registered during the choice is given them by a second probe);
    // the probe's file then stays open while the writer is made, and the
    // replacement reads the old file's ACL through it. Where the suffix
    // alone decides, the replacement asks the name itself.
    for (bool read_bytes = implementation_->may_score_bytes();; read_bytes = true) {
        opened_image_file_probe const opened(path, false, read_bytes);
        image_file_probe const& probe = opened.get();
        image_file_write_format* const winner = implementation_->select(probe);
        if (!read_bytes && implementation_->may_score_bytes()) continue;
        if (winner == nullptr)
            throw unsupported_operation_error(give_reason(
                display_path(path) +
                    ": image_file_write_format_selector::open: No registered format can create the file.",
                describe_created_names(probe.get_extension())));
        return winner->open(probe, descriptor, metadata);
    }
}

std::shared_ptr<image_file_write_format_selector const> const& image_file_write_format_selector::get_shared() {
    static std::shared_ptr<image_file_write_format_selector const> const shared =
        make_builtin_selector<image_file_write_format_selector>();
    return shared;
}

}  // namespace nurvel
