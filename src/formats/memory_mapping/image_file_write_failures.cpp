#include "formats/memory_mapping/image_file_write_failures.hpp"

#include <nurvel/exceptions.hpp>

#include "core/system_error_text.hpp"

namespace nurvel {

void image_file_write_failures::note_cut_off(std::string_view reason) noexcept {
    std::lock_guard const lock(reason_mutex_);
    if (!cut_off_.load(std::memory_order_relaxed)) {
        // Without memory for the reason, the file is refused without one.
        try {
            reason_ = reason;
        } catch (...) {
        }
    }
    cut_off_.store(true, std::memory_order_release);
}

void image_file_write_failures::check_not_cut_off(std::string const& path, std::string_view writer,
                                                  bool in_place) const {
    if (is_cut_off()) {
        std::string what = path;
        what.append(": ").append(writer).append(
            in_place ? ": The values of the file could not all be written."
                     : ": The values of the file could not all be written, so the file does not replace the one at "
                       "the path.");
        std::lock_guard const lock(reason_mutex_);
        throw image_file_error(reason_.empty() ? what : give_reason(what, reason_));
    }
}

void image_file_write_failures::stand_by_written(std::string const& path, std::string_view writer, bool in_place) {
    check_not_cut_off(path, writer, in_place);
    refused_since_flush_.store(false, std::memory_order_relaxed);
}

}  // namespace nurvel
