#pragma once
// The file a probe opened, kept open for the format that reads it: a
// read-only descriptor and the identity the file had when it was opened.
// Formats map or read this descriptor rather than the path, so that what
// they read is the file whose first bytes were scored, whatever has been
// renamed over the path since. Internal.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nurvel/image_file_probe.hpp>

#include "core/system_error_text.hpp"

namespace nurvel {

// What the file was when it was opened. Its device and inode are what tell
// it from another file put at the path (is_same_file): the size and times
// change as the file is written, and a file that grows, as a live
// acquisition's does, is still the file that was opened.
struct image_file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modification_seconds = 0;
    std::int64_t modification_nanoseconds = 0;
    std::int64_t change_seconds = 0;
    std::int64_t change_nanoseconds = 0;

    friend bool operator==(image_file_identity const&, image_file_identity const&) = default;
};

inline bool is_same_file(image_file_identity const& a, image_file_identity const& b) noexcept {
    return a.device == b.device && a.inode == b.inode;
}

// Opens the path for reading, retrying interrupted opens: the descriptor,
// or -1 with errno set.
int open_file_for_reading(std::string const& path) noexcept;

// Reads up to the span's size from the offset, retrying interrupted and short
// reads until the end of the file: the count read, or -1 with errno set.
std::int64_t read_file_at(int descriptor, std::uint64_t offset, std::span<std::byte> bytes) noexcept;

class probed_image_file {
public:
    // A regular file of at most this size is read whole when it is opened,
    // and then read from those bytes: a batch of small files costs one read
    // each instead of a read for the probe and another for the values, and
    // what is read is the file as it was opened, whatever is cut off or
    // written into it later.
    static constexpr std::uint64_t most_bytes_read_whole = 64 * 1024;

    // Null, with errno set, when the path can't be opened for reading or
    // its status can't be had.
    static std::shared_ptr<probed_image_file const> open(std::string const& path);
    // Takes over a descriptor open for reading; null, with the descriptor
    // left open and errno set, when its status can't be had. The descriptor
    // is left open too when the allocation fails.
    static std::shared_ptr<probed_image_file const> adopt(int descriptor);

    probed_image_file(int descriptor, image_file_identity const& identity) noexcept
        : descriptor_(descriptor), identity_(identity) {}
    probed_image_file(int descriptor, image_file_identity const& identity, std::unique_ptr<std::byte[]> contents,
                      std::uint64_t contents_size) noexcept
        : descriptor_(descriptor), identity_(identity), contents_(std::move(contents)), contents_size_(contents_size) {}
    probed_image_file(probed_image_file const&) = delete;
    probed_image_file& operator=(probed_image_file const&) = delete;
    ~probed_image_file();

    int get_descriptor() const noexcept { return descriptor_; }
    image_file_identity const& get_identity() const noexcept { return identity_; }
    // The size when the file was opened: what a format maps or reads.
    std::uint64_t get_size() const noexcept { return identity_.size; }

    // Whether the file was read whole at the open, and what that read gave.
    bool is_read_whole() const noexcept { return contents_ != nullptr; }
    std::span<std::byte const> get_contents() const noexcept {
        return {contents_.get(), static_cast<std::size_t>(contents_size_)};
    }

    // Reads as read_file_at does: from the bytes read at the open, if the
    // file was read whole, and otherwise from the descriptor.
    std::int64_t read_at(std::uint64_t offset, std::span<std::byte> bytes) const noexcept;

    // Whether a format has taken the descriptor to read the file through.
    bool is_taken() const noexcept { return taken_.load(std::memory_order_relaxed); }
    void mark_taken() const noexcept { taken_.store(true, std::memory_order_relaxed); }

private:
    int descriptor_;
    image_file_identity identity_;
    // The file read whole at the open, and the count of bytes that read
    // gave; null for a file not read whole.
    std::unique_ptr<std::byte[]> contents_;
    std::uint64_t contents_size_ = 0;
    // Formats may open one probe on several threads at once.
    mutable std::atomic<bool> taken_{false};
};

// The file a probe holds; null when it holds none.
std::shared_ptr<probed_image_file const> const& get_probed_file(image_file_probe const& probe) noexcept;

// The file behind the probe, taken by the caller to read it through; the
// path is opened anew where the probe holds no file (a probe made
// elsewhere and moved from, or of a file whose status could not be had).
// Null, with errno set, when that open fails.
std::shared_ptr<probed_image_file const> take_probed_file(image_file_probe const& probe);

// Whether the path still names the file the probe opened: true as well when
// the probe holds no file or a format took its descriptor, as there is then
// nothing another open could have mixed in.
bool is_probed_file_in_place(image_file_probe const& probe);

}  // namespace nurvel
