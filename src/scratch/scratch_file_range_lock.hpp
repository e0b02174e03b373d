#pragma once
// Record locks on byte ranges of a scratch file, through which the processes
// (and the storages of one process) that map the file keep out of each
// other's way: open-file-description locks, which belong to the open file
// rather than to the process, so that two storages over one file in one
// process exclude each other as two processes do, and closing some other
// descriptor of the file drops none of them. They go with the open file when
// its process ends, however it ends. Internal.

#include <cstdint>
#include <string>

namespace nurvel {

class scratch_file_range_lock {
public:
    // Takes over a descriptor of the file; the path names it in messages.
    scratch_file_range_lock(std::string path, int descriptor) noexcept;
    scratch_file_range_lock(scratch_file_range_lock const&) = delete;
    scratch_file_range_lock& operator=(scratch_file_range_lock const&) = delete;
    // Closing the descriptor releases every lock still held.
    ~scratch_file_range_lock();

    // Waits until no other open file holds a conflicting lock on the range.
    // A range this open file holds already changes kind in place. Raises
    // image_file_error with the path and the caller's name when the system
    // refuses.
    void lock(std::uint64_t offset, std::uint64_t length, bool exclusive, char const* caller) const;
    // As lock, but answers false at once where lock would wait.
    bool try_lock(std::uint64_t offset, std::uint64_t length, bool exclusive, char const* caller) const;
    void unlock(std::uint64_t offset, std::uint64_t length) const noexcept;

    std::string const& get_path() const noexcept { return path_; }
    // The descriptor of the file, for what must reach the file opened rather
    // than whatever its path names by now.
    int get_descriptor() const noexcept { return descriptor_; }

private:
    int set(int command, short type, std::uint64_t offset, std::uint64_t length) const noexcept;
    [[noreturn]] void fail(char const* caller, int error) const;

    std::string path_;
    int descriptor_;
};

// Holds an exclusive or a shared lock on a range for its own life.
class scratch_file_range_guard {
public:
    scratch_file_range_guard(scratch_file_range_lock const& lock, std::uint64_t offset, std::uint64_t length,
                             bool exclusive, char const* caller)
        : lock_(lock), offset_(offset), length_(length) {
        lock_.lock(offset_, length_, exclusive, caller);
    }
    scratch_file_range_guard(scratch_file_range_guard const&) = delete;
    scratch_file_range_guard& operator=(scratch_file_range_guard const&) = delete;
    ~scratch_file_range_guard() { lock_.unlock(offset_, length_); }

private:
    scratch_file_range_lock const& lock_;
    std::uint64_t offset_;
    std::uint64_t length_;
};

}  // namespace nurvel
