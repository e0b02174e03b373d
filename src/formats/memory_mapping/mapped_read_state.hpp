#pragma once
// What one reader of an open file knows of its reads, as the one rule of
// mapped_read_path asks for it, and the mapping that rule makes: whether the
// reader was read before, the bytes it has read by pread, the file's size
// now at every read a mapping would serve, and the mapping itself, made by
// the first read whose path the rule says is the mapping (a mapping that can
// not be made is never tried again, and the read takes the path the rule
// gives without it). Every reader of uncompressed values that maps (MRC, DM,
// the uncompressed blocks of TIFF pages) turns its facts into a mapping
// here. Reads may run on several threads at once. Internal.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "formats/memory_mapping/image_file_mapping.hpp"
#include "formats/memory_mapping/mapped_read_path.hpp"
#include "io/probed_image_file.hpp"

namespace nurvel {

class mapped_read_state {
public:
    // Of the open file (never null); the path names it in messages. The
    // path is the owner's, which keeps it as long as this: a small file's
    // read makes no copy of it.
    mapped_read_state(std::string const& path, std::shared_ptr<probed_image_file const> file) noexcept;
    mapped_read_state(mapped_read_state const&) = delete;
    mapped_read_state& operator=(mapped_read_state const&) = delete;

    // The facts of the file for a read, the request's left to the caller:
    // whether the reader was read before (marked read by a read to be
    // made), whether it has a mapping or may make one, the bytes it read by
    // pread before, the size a mapping holds, and the file's size now where
    // a mapping would serve the read. The first read to be made, however
    // many run at once, is the one that finds the reader unread.
    mapped_read_facts begin_read(bool reading) const noexcept;
    // The path of a read of the facts (begin_read's, with the request's):
    // where it is the mapping and the read is to be made, the mapping is
    // made first, and where that is refused the path is the rule's without
    // it. The facts then tell whether the mapping exists.
    mapped_read_path choose_path(mapped_read_facts& facts, bool reading) const;
    // Once a path was the mapping.
    image_file_mapping const& get_mapping() const noexcept { return *mapping_; }
    bool is_mapped() const noexcept { return state_.load(std::memory_order_acquire) == mapping_state::mapped; }

    // What reads, by pread or through the mapping, have read of the file.
    void add_bytes_read(std::uint64_t bytes) const noexcept {
        bytes_read_.fetch_add(bytes, std::memory_order_relaxed);
    }
    // A first pass of bytes that took the path and the time, for the first
    // passes over the file that follow, this reader's and others'.
    void add_first_pass(mapped_read_path path, std::uint64_t bytes, std::uint64_t nanoseconds) const noexcept;

private:
    enum class mapping_state { none, mapped, refused };

    std::string const& path_;
    std::shared_ptr<probed_image_file const> file_;
    mutable std::once_flag mapped_;
    // Set once the mapping was made or refused, after mapped_.
    mutable std::atomic<mapping_state> state_{mapping_state::none};
    mutable std::atomic<bool> was_read_{false};
    mutable std::atomic<std::uint64_t> bytes_read_{0};
    mutable std::optional<image_file_mapping> mapping_;
};

// Times a read of bytes from its path's choice to its end, where the read
// is a first pass (is_first_pass) of a reader with a state, and gives the
// time to the state once the read has ended without an exception.
class first_pass_timer {
public:
    first_pass_timer(mapped_read_state const* state, mapped_read_facts const& facts, mapped_read_path path,
                     std::uint64_t bytes) noexcept;
    first_pass_timer(first_pass_timer const&) = delete;
    first_pass_timer& operator=(first_pass_timer const&) = delete;
    ~first_pass_timer();

private:
    mapped_read_state const* state_ = nullptr;
    mapped_read_path path_ = mapped_read_path::windows;
    std::uint64_t bytes_ = 0;
    std::int64_t begin_ = 0;
    int exceptions_ = 0;
};

}  // namespace nurvel
