#pragma once
// What a writer's writes, failed and done, mean to putting its new file in
// place: the one rule of both writers (MRC and TIFF). A write refused before
// it wrote a byte (bad arguments, a refused conversion) leaves the file as it
// was: a later flush stands by what was written, and only a writer closed
// without one keeps the old file. A write that may have written part of its
// values (a full disk, a file-size limit, a page libtiff cut off) leaves a
// file that holds neither the old values nor the new: it never replaces the
// file at the path, whoever flushes or closes the writer later, and every
// flush says why. A writer closed without a flush since its last write,
// whose file lacks images it was to hold, was given up on (an exception, a
// cancelled job): its file never replaces one at the path, and goes to a
// free path only where something was written, as written. Writes may fail on
// many threads at once. Internal.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace nurvel {

// How much of what a writer was to write it has written.
struct written_images {
    // Images (a TIFF's pages) written whole, of the count the file holds.
    std::uint64_t whole;
    std::uint64_t count;
    // Whether any value at all was written.
    bool any;
};

// What closing a writer does with its file, not in place yet; the warning
// is empty where there is nothing to say.
struct closing_decision {
    bool put_in_place;
    std::string warning;
};

class image_file_write_failures {
public:
    void note_refused() noexcept { refused_since_flush_.store(true, std::memory_order_relaxed); }
    // The reason is the system's (or libtiff's) text; the first one is kept.
    void note_cut_off(std::string_view reason) noexcept;
    // A write that wrote its values.
    void note_written() noexcept { written_since_flush_.store(true, std::memory_order_relaxed); }

    bool is_cut_off() const noexcept { return cut_off_.load(std::memory_order_acquire); }

    // Raises as stand_by_written does, and stands by nothing.
    void check_not_cut_off(std::string const& path, std::string_view writer, bool in_place = false) const;
    // What a flush does before it puts the file in place: raises
    // image_file_error, naming the path, the writer and the reason, when a
    // write was cut off; otherwise stands by what was written. A file put in
    // place before the write was cut off is the one at the path already.
    void stand_by_written(std::string const& path, std::string_view writer, bool in_place = false);

    // What closing the writer does with a file that is not in place and
    // whose placing never failed: puts it in place where nothing was cut off
    // or refused since the last flush, and it is whole, or it was flushed
    // since its last write, or it lacks images but goes to a free path
    // (replaces no file) and holds something. The warning says what is
    // missing or that a write was refused, and names the path: the file
    // kind ("A TIFF file") and the name of its images ("pages") begin it.
    closing_decision decide_closing(std::string const& path, written_images const& written, bool replaces_file,
                                    std::string_view kind, std::string_view unit) const;

private:
    std::atomic<bool> refused_since_flush_ = false;
    std::atomic<bool> written_since_flush_ = false;
    std::atomic<bool> cut_off_ = false;
    mutable std::mutex reason_mutex_;
    std::string reason_;
};

}  // namespace nurvel
