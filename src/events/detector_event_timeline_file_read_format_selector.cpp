#include <nurvel/detector_event_timeline_file_read_format_selector.hpp>

#include <mutex>
#include <utility>
#include <vector>

#include <nurvel/exceptions.hpp>

#include "formats/builtin_detector_event_timeline_formats.hpp"
#include "io/image_file_format_selection.hpp"

namespace nurvel {

class detector_event_timeline_file_read_format_selector::implementation {
public:
    implementation() = default;
    implementation(implementation const&) = delete;
    implementation& operator=(implementation const&) = delete;
    ~implementation() { destroy_image_file_formats(formats); }

    detector_event_timeline_file_read_format* select(image_file_probe const& probe) {
        std::lock_guard lock(mutex);
        return select_image_file_format(formats, probe);
    }

    std::mutex mutex;
    std::vector<std::unique_ptr<detector_event_timeline_file_read_format>> formats;
};

detector_event_timeline_file_read_format_selector::detector_event_timeline_file_read_format_selector()
    : implementation_(std::make_unique<implementation>()) {}

detector_event_timeline_file_read_format_selector::~detector_event_timeline_file_read_format_selector() = default;

void detector_event_timeline_file_read_format_selector::register_builtin_formats() {
    get_detector_event_timeline_file_read_format_registry().register_all(*this);
}

bool detector_event_timeline_file_read_format_selector::register_format(
    std::unique_ptr<detector_event_timeline_file_read_format> format) {
    if (format == nullptr) return false;
    std::lock_guard lock(implementation_->mutex);
    implementation_->formats.push_back(std::move(format));
    return true;
}

detector_event_timeline_file_read_format* detector_event_timeline_file_read_format_selector::get_most_suitable_format(
    image_file_probe const& probe) const {
    return implementation_->select(probe);
}

std::shared_ptr<detector_event_timeline_reader> detector_event_timeline_file_read_format_selector::open(
    std::string const& path) const {
    // The file's bytes are read before the lock is taken, and the winner
    // opens the file after it is released, so that opens run in parallel.
    image_file_probe const probe(path);
    detector_event_timeline_file_read_format* const winner = implementation_->select(probe);
    if (winner != nullptr) return winner->open(probe);
    if (probe.exists())
        throw unsupported_operation_error(
            path +
            ": detector_event_timeline_file_read_format_selector::open: No registered format can read the file.");
    throw image_file_error(path +
                           ": detector_event_timeline_file_read_format_selector::open: No registered format claims the "
                           "path, and no readable file exists there.");
}

std::shared_ptr<detector_event_timeline_file_read_format_selector const> const&
detector_event_timeline_file_read_format_selector::get_shared() {
    static std::shared_ptr<detector_event_timeline_file_read_format_selector const> const shared = [] {
        auto selector = std::make_shared<detector_event_timeline_file_read_format_selector>();
        selector->register_builtin_formats();
        return std::shared_ptr<detector_event_timeline_file_read_format_selector const>(std::move(selector));
    }();
    return shared;
}

}  // namespace nurvel
