#pragma once
// What the format selectors share (image reading, image writing, event-file
// reading): the list of formats behind a lock, the choice of the strictly
// highest score in registration order, and the process-wide selector.
// Internal.

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nurvel/exceptions.hpp>
#include <nurvel/image_file_probe.hpp>

namespace nurvel {

// Only the scoring runs under the lock: a selector probes the file before it
// and lets the winner open the file after it, so that opens run in parallel.
template <typename Format>
class image_file_format_selection {
public:
    image_file_format_selection() = default;
    image_file_format_selection(image_file_format_selection const&) = delete;
    image_file_format_selection& operator=(image_file_format_selection const&) = delete;
    // Formats are destroyed first to last, as they were registered.
    ~image_file_format_selection() {
        for (auto& format : formats_) format.reset();
    }

    // Answers false, and keeps nothing, for a null format.
    bool add(std::unique_ptr<Format> format) {
        if (format == nullptr) return false;
        std::lock_guard lock(mutex_);
        formats_.push_back(std::move(format));
        return true;
    }

    // A format that answers the least score is never chosen; an equal score
    // never replaces an earlier winner. Null when nothing is chosen.
    Format* select(image_file_probe const& probe) const {
        std::lock_guard lock(mutex_);
        int best_score = std::numeric_limits<int>::min();
        Format* winner = nullptr;
        for (auto const& format : formats_) {
            int const score = format->get_suitability(probe);
            if (score > best_score) {
                best_score = score;
                winner = format.get();
            }
        }
        return winner;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Format>> formats_;
};

// What a reading selector's open raises when no format was chosen: a file
// that exists is one no format can read; otherwise nothing claims the path.
[[noreturn]] inline void raise_unreadable_file(image_file_probe const& probe, char const* operation) {
    if (probe.exists())
        throw unsupported_operation_error(probe.get_path() + ": " + operation +
                                          ": No registered format can read the file.");
    throw image_file_error(probe.get_path() + ": " + operation +
                           ": No registered format claims the path, and no readable file exists there.");
}

// The process's selector of a kind, with the built-in formats.
template <typename Selector>
std::shared_ptr<Selector const> make_builtin_selector() {
    auto selector = std::make_shared<Selector>();
    selector->register_builtin_formats();
    return selector;
}

}  // namespace nurvel
