#pragma once
// What a first pass over a file's values has cost here, through a mapping
// and by pread, kept for the process by file (device and inode), so that the
// readers made one per read of a movie, as most are, read each frame the way
// that has read this file's frames faster. The cost of faulting a file's
// pages in depends on how the page cache holds them (pages of 4 KiB after
// writes of 4 KiB, large folios after a read in order), which nothing tells
// but a read of them: each path's cost is the lesser of its last two
// passes, timed by the readers that made them, so that one pass slowed by
// whatever else ran then does not turn the choice, and a change of state
// turns it within two passes of the path taken. Internal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "formats/memory_mapping/mapped_read_path.hpp"

namespace nurvel {

class first_pass_costs {
public:
    // Of the process.
    static first_pass_costs& get_shared() noexcept;

    // The costs of the file's first passes so far: none where unknown.
    mapped_pass_costs find(std::uint64_t device, std::uint64_t inode) const noexcept;
    // A pass of bytes through a mapping (or by pread) that took the time.
    void add(std::uint64_t device, std::uint64_t inode, bool through_mapping, std::uint64_t bytes,
             std::uint64_t nanoseconds) noexcept;

private:
    static constexpr std::size_t samples_kept = 2;
    struct samples {
        std::array<std::uint64_t, samples_kept> costs{};
        std::size_t count = 0;
        // The file's passes timed before this path's last.
        std::uint64_t last_pass = 0;
        std::uint64_t get_cost() const noexcept;
        void add(std::uint64_t cost) noexcept;
    };
    struct file_costs {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool is_used = false;
        samples mapped;
        samples read;
        std::uint64_t passes = 0;
        std::uint64_t slower_confirmed = 0;
        std::uint64_t last_used = 0;
        // One more than the passes timed when a pass was last handed the
        // slower way; 0 where none was.
        std::uint64_t probe_pass = 0;
        bool is_mapping_faster() const noexcept { return mapped.get_cost() < read.get_cost(); }
    };
    // Files read by first passes at once in one process are few: the one
    // used least recently gives way.
    static constexpr std::size_t files_kept = 64;

    file_costs* find_file(std::uint64_t device, std::uint64_t inode) const noexcept;

    mutable std::mutex mutex_;
    mutable std::array<file_costs, files_kept> files_{};
    mutable std::uint64_t clock_ = 0;
};

}  // namespace nurvel
