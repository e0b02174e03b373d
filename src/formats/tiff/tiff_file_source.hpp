#pragma once
// What libtiff reads a file through when this library opens it for reading:
// the file a probe opened. Small reads (directories, tag values, small
// compressed strips, the parts of a large compressed strip that libtiff
// reads row by row) come from a window read ahead of them, which grows while
// reads follow one another through the file; larger ones that the window
// does not hold (compressed strips and tiles of 16 KiB or more) are read
// where they are asked for. A file read whole at the open has no window.
// Bytes read already where the window does not hold them (the probe's first
// bytes, those through which the chain of directories was followed) are
// kept while libtiff reads the directories once more, and handed out in
// place of a read. Internal.

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "io/probed_image_file.hpp"

namespace nurvel::tiff {

class tiff_file_source {
public:
    explicit tiff_file_source(std::shared_ptr<probed_image_file const> file) noexcept
        : file_(std::move(file)), size_(file_->get_size()) {}
    tiff_file_source(tiff_file_source const&) = delete;
    tiff_file_source& operator=(tiff_file_source const&) = delete;

    std::shared_ptr<probed_image_file const> const& get_file() const noexcept { return file_; }
    // The size the file had when it was opened, which is all that is read.
    std::uint64_t get_size() const noexcept { return size_; }

    // The window is made here, as libtiff's calls of the procedures below
    // must not throw.
    void make_window();

    // Keeps a copy of bytes of the file from the offset on, while all kept
    // stay within the window's size (others are read again when asked for).
    void keep_piece(std::uint64_t offset, std::span<unsigned char const> bytes);
    void forget_pieces() noexcept;
    // Copies bytes from the window or a piece kept that holds them all; false
    // when none does.
    bool copy_held(std::uint64_t offset, std::uint64_t count, unsigned char* bytes) const noexcept;

    // Reads as read does, from the window where it holds the bytes, without
    // moving the place libtiff reads from: the count read, short at the end
    // of the file, or -1.
    std::int64_t read_at(std::uint64_t offset, std::span<std::byte> bytes) const noexcept;

    // The client procedures of TIFFClientOpen; the handle is the source.
    static tmsize_t read_procedure(thandle_t source, void* bytes, tmsize_t count) noexcept;
    static tmsize_t write_procedure(thandle_t source, void* bytes, tmsize_t count) noexcept;
    static toff_t seek_procedure(thandle_t source, toff_t offset, int whence) noexcept;
    static int close_procedure(thandle_t source) noexcept;
    static toff_t size_procedure(thandle_t source) noexcept;
    static int map_procedure(thandle_t source, void** base, toff_t* size) noexcept;
    static void unmap_procedure(thandle_t source, void* base, toff_t size) noexcept;

private:
    // The count read, short at the end of the file, or -1.
    std::int64_t read(std::byte* bytes, std::uint64_t count) noexcept;
    bool fill_window(std::uint64_t count) noexcept;
    // The bytes from the offset on, count of them, where a piece holds them
    // all; null otherwise.
    std::byte const* find_kept(std::uint64_t offset, std::uint64_t count) const noexcept;

    struct piece {
        std::uint64_t offset;
        std::vector<std::byte> bytes;
    };

    std::shared_ptr<probed_image_file const> file_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::unique_ptr<std::byte[]> window_;
    std::uint64_t window_capacity_ = 0;
    std::uint64_t window_start_ = 0;
    std::uint64_t window_filled_ = 0;
    std::uint64_t fill_size_ = 0;
    std::vector<piece> pieces_;
    // The probe's first bytes, while pieces are kept.
    bool leading_kept_ = true;
};

}  // namespace nurvel::tiff
