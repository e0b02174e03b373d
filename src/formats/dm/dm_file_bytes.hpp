#pragma once
// The bytes of a DM file that its tags are parsed from: all of them in
// memory (a file read whole at its open, or the caller's), or read from the
// open file a window at a time as the parser asks for them, so that a file
// is parsed without being mapped; the values of its images, which the
// parser steps over, are never read. Internal.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "io/probed_image_file.hpp"

namespace nurvel::dm {

class dm_file_bytes {
public:
    // All the bytes of the file.
    dm_file_bytes(std::byte const* data, std::uint64_t size) noexcept
        : size_(size), window_(data), window_size_(size) {}
    // The open file, at the size it had when it was opened; the leading
    // bytes are its first ones, read already.
    dm_file_bytes(probed_image_file const& file, std::span<std::byte const> leading) noexcept
        : file_(&file), size_(file.get_size()), window_(leading.data()), window_size_(leading.size()) {}

    dm_file_bytes(dm_file_bytes const&) = delete;
    dm_file_bytes& operator=(dm_file_bytes const&) = delete;
    ~dm_file_bytes() = default;

    std::uint64_t get_size() const noexcept { return size_; }

    // The count bytes from the offset on, valid until the next call; the
    // caller has checked that they lie inside the size. A file cut short
    // since its size was taken is refused.
    std::byte const* get(std::uint64_t offset, std::uint64_t count) {
        if (offset >= window_offset_ && offset - window_offset_ <= window_size_ &&
            count <= window_size_ - (offset - window_offset_))
            return window_ + (offset - window_offset_);
        return read_window(offset, count);
    }

private:
    std::byte const* read_window(std::uint64_t offset, std::uint64_t count);

    probed_image_file const* file_ = nullptr;
    std::uint64_t size_;
    std::byte const* window_;
    std::uint64_t window_offset_ = 0;
    std::uint64_t window_size_;
    std::unique_ptr<std::byte[]> buffer_;
    std::uint64_t buffer_size_ = 0;
};

}  // namespace nurvel::dm
