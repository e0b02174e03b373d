#pragma once
// What the format selectors share (image reading, image writing, event-file
// reading): the list of formats behind a lock, the choice of the strictly
// highest score in registration order, the opening of a probed path, and the
// process-wide selector. Internal.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nurvel/exceptions.hpp>
#include <nurvel/image_file_probe.hpp>

#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"
#include "io/descriptor_shortage_error.hpp"
#include "io/probed_image_file.hpp"
#include "io/trailing_values_read_format.hpp"

namespace nurvel {

// Why the path can't be opened for reading: the probe keeps only that it
// could not. Asked again, without blocking, so that a FIFO put at the path
// since does not hold the error up; 0 when the path opens now.
inline int find_open_error(std::string const& path) noexcept {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return errno;
    (void)::close(descriptor);
    return 0;
}

// Only a regular file is read: every read of a folder fails, and a FIFO's,
// a socket's or a device's bytes belong to another process or never end,
// and the wait for them could last for ever. Refused before any format
// looks at the path, without waiting: the probe opened it without.
inline void refuse_irregular_file(opened_image_file_probe const& opened, char const* operation) {
    auto const& file = opened.get_file();
    if (file != nullptr && file->is_regular()) return;
    std::string const& path = opened.get().get_path();
    struct stat status {};
    int const result = file != nullptr ? ::fstat(file->get_descriptor(), &status) : ::stat(path.c_str(), &status);
    if (result != 0 || S_ISREG(status.st_mode)) return;
    if (S_ISDIR(status.st_mode))
        throw image_file_error(
            give_system_reason(display_path(path) + ": " + operation + ": The file can not be read.", EISDIR));
    throw image_file_error(display_path(path) + ": " + operation +
                           ": The path names something other than a regular file.");
}

// A regular file whose first bytes could not be read is no file that no
// format can read: the system's reason is what the caller needs (a FUSE
// file system's EAGAIN, a disk's EIO).
inline void refuse_unread_file(image_file_probe const& probe, char const* operation) {
    std::shared_ptr<probed_image_file const> const& file = get_probed_file(probe);
    if (file == nullptr || file->get_leading_error() == 0) return;
    throw image_file_error(give_system_reason(
        display_path(probe.get_path()) + ": " + operation + ": The file could not be read.", file->get_leading_error()));
}

// What a reading selector's open raises when no format was chosen: a file
// that exists is one no format can read; otherwise nothing claims the path.
// The system's reason follows, where it gave one. A path that could not be
// opened for want of a descriptor says so alone: the file may be there.
[[noreturn]] inline void raise_unreadable_file(image_file_probe const& probe, char const* operation) {
    std::string const path = display_path(probe.get_path());
    if (probe.exists())
        throw unsupported_operation_error(display_path(path) + ": " + operation +
                                          ": No registered format can read the file.");
    int const error = find_open_error(probe.get_path());
    if (is_descriptor_shortage(error))
        throw descriptor_shortage_error(
            give_system_reason(path + ": " + operation + ": The file could not be opened.", error));
    std::string const unclaimed = display_path(path) + ": " + operation +
                                  ": No registered format claims the path, and no readable file exists there.";
    if (error == 0) throw image_file_error(unclaimed);
    std::string why = get_system_error_text(error);
    // A file that is there but may not be read is not a missing one.
    struct stat status {};
    if (error == EACCES && ::stat(probe.get_path().c_str(), &status) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        why += std::string(": The ") + (S_ISREG(status.st_mode) ? "file" : "path") + " exists, of mode " + mode +
               " and owned by user " + std::to_string(status.st_uid) + ", and this process (user " +
               std::to_string(::geteuid()) + ") may not read it";
    }
    throw image_file_error(give_reason(unclaimed, why));
}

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
        auto const* const trailing = dynamic_cast<trailing_values_read_format const*>(format.get());
        std::lock_guard lock(mutex_);
        formats_.push_back(std::move(format));
        std::size_t const count = trailing_count_.load(std::memory_order_relaxed);
        if (trailing != nullptr && count < most_trailing_formats) {
            trailing_[count] = trailing;
            trailing_count_.store(count + 1, std::memory_order_release);
        }
        return true;
    }

    // Whether a format says a file of the extension may end in its values.
    // Asked without the lock: formats are only ever added, and each of
    // these is in place before the count that shows it.
    bool may_end_in_values(std::string const& extension) const noexcept {
        std::size_t const count = trailing_count_.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < count; ++i)
            if (trailing_[i]->may_end_in_values(extension)) return true;
        return false;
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

    // Probes the path and opens it with the winner. The library's formats
    // read the file the probe opened; a format that opened the path itself
    // may have read another file renamed there since the probe, and its
    // reader, or its error, is then given up and the path probed anew.
    // Raised, as operation names it, when the file is replaced every time.
    // Where no format is chosen, refuse, when given, may raise an error that
    // says more of the file than raise_unreadable_file can.
    auto open_path(std::string const& path, char const* operation,
                   void (*refuse)(image_file_probe const&, char const*) = nullptr) const {
        for (int attempt = 1;; ++attempt) {
            opened_image_file_probe const opened(
                path, [this](std::string const& extension) { return may_end_in_values(extension); });
            refuse_irregular_file(opened, operation);
            image_file_probe const& probe = opened.get();
            Format* const winner = select(probe);
            if (winner == nullptr) {
                refuse_unread_file(probe, operation);
                if (refuse != nullptr) refuse(probe, operation);
                raise_unreadable_file(probe, operation);
            }
            try {
                auto opened = winner->open(probe);
                if (is_probed_file_in_place(probe)) return opened;
            } catch (...) {
                if (is_probed_file_in_place(probe)) throw;
            }
            if (attempt == most_open_attempts)
                throw image_file_error(display_path(path) + ": " + operation +
                                       ": The file was replaced each time it was opened.");
        }
    }

private:
    static constexpr int most_open_attempts = 8;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Format>> formats_;
    // Those of the formats that tell it, the first few (a format past them
    // reads its files as ever).
    static constexpr std::size_t most_trailing_formats = 8;
    trailing_values_read_format const* trailing_[most_trailing_formats] = {};
    std::atomic<std::size_t> trailing_count_{0};
};

// The process's selector of a kind, with the built-in formats.
template <typename Selector>
std::shared_ptr<Selector const> make_builtin_selector() {
    auto selector = std::make_shared<Selector>();
    selector->register_builtin_formats();
    return selector;
}

}  // namespace nurvel
