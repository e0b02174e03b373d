#pragma once
// What the failed writes of a writer's new file mean to putting it in place,
// the one rule of both writers (MRC and TIFF). A write refused before it
// wrote a byte (bad arguments, a refused conversion) leaves the file as it
// was: a later flush stands by what was written, and only a writer closed
// without one keeps the old file. A write that may have written part of its
// values (a full disk, a file-size limit, a page libtiff cut off) leaves a
// file that holds neither the old values nor the new: it never replaces the
// file at the path, whoever flushes or closes the writer later, and every
// flush says why. Writes may fail on many threads at once. Internal.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace nurvel {

class image_file_write_failures {
public:
    void note_refused() noexcept { refused_since_flush_.store(true, std::memory_order_relaxed); }
    // The reason is the system's (or libtiff's) text; the first one is kept.
    void note_cut_off(std::string_view reason) noexcept;

    bool is_cut_off() const noexcept { return cut_off_.load(std::memory_order_acquire); }

    // Raises as stand_by_written does, and stands by nothing.
    void check_not_cut_off(std::string const& path, std::string_view writer, bool in_place = false) const;
    // What a flush does before it puts the file in place: raises
    // image_file_error, naming the path, the writer and the reason, when a
    // write was cut off; otherwise stands by what was written. A file put in
    // place before the write was cut off is the one at the path already.
    void stand_by_written(std::string const& path, std::string_view writer, bool in_place = false);
    // Whether closing the writer without a flush puts its file in place: no
    // write cut off, and none refused since the last flush.
    bool lets_close_put_in_place() const noexcept {
        return !is_cut_off() && !refused_since_flush_.load(std::memory_order_relaxed);
    }

private:
    std::atomic<bool> refused_since_flush_ = false;
    std::atomic<bool> cut_off_ = false;
    mutable std::mutex reason_mutex_;
    std::string reason_;
};

}  // namespace nurvel
