/*
 * Keeps what failed and finished writes mean for a new file, and turns it into an exception at a
 * flush or a decision at closing. A cut-off write is final: its flag is never cleared here.
 * Refused and completed writes only count until the next flush that succeeds, which resets both
 * flags.
 */
#include "formats/memory_mapping/image_file_write_failures.hpp"

#include <utility>

#include <nurvel/exceptions.hpp>

#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"

namespace nurvel {

// The flag is tested under the mutex, so of several threads failing at once only the first leaves
// its reason.
void image_file_write_failures::note_cut_off(std::string_view reason) noexcept {
    std::lock_guard const lock(reason_mutex_);
    if (!cut_off_.load(std::memory_order_relaxed)) {
        // Without memory for the reason, the file is refused without one.
        try {
            reason_ = reason;
        } catch (...) {
        }
    }
    // Set after the reason is stored, and also when storing it failed, so that the file is refused
    // either way.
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

// The check comes first: if it throws, both flags stay as they were.
void image_file_write_failures::stand_by_written(std::string const& path, std::string_view writer, bool in_place) {
    check_not_cut_off(path, writer, in_place);
    refused_since_flush_.store(false, std::memory_order_relaxed);
    written_since_flush_.store(false, std::memory_order_relaxed);
}


closing_decision image_file_write_failures::decide_closing(std::string const& path, written_images const& written,
                                                           bool replaces_file, std::string_view kind,
                                                           std::string_view unit) const {
    // What a write cut off left may be anything; the caller was told of it,
    // and every flush tells it again.
    if (is_cut_off()) return {false, {}};
    std::string warning(kind);
    bool put = false;
    // Tested before the count, so a refusal since the last flush keeps even a file with all its
    // images from being placed.
    if (refused_since_flush_.load(std::memory_order_relaxed)) {
        // The caller was told of the refusal, not that it costs the file.
        warning.append(" is closed after a write was refused since the last flush.");
    } else {
        if (written.whole >= written.count) return {true, {}};
        // With 3 of 10 images written and no write since the last flush, the file is placed even
        // over an old one; with a write since then, only at a free path. If nothing was ever
        // written, it is not placed at all.
        bool const stood_by = !written_since_flush_.load(std::memory_order_relaxed);
        put = written.any && (stood_by || !replaces_file);
        warning.append(" is closed with ")
            .append(std::to_string(written.whole))
            .append(" of its ")
            .append(std::to_string(written.count))
            .append(" ")
            .append(unit)
            .append(" written.");
    }
    std::string const shown = display_path(path);
    if (put)
        warning.append(" What was written is put in place at ").append(shown).append(".");
    else if (replaces_file)
        warning.append(" It does not replace the file at ").append(shown).append(", which stays as it was.");
    else
        warning.append(" Nothing is put in place at ").append(shown).append(".");
    return {put, std::move(warning)};
}

}  // namespace nurvel
