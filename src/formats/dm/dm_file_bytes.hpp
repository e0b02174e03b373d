#pragma once
// The bytes of a DM file that its tags are parsed from: all of them in
// memory (a file read whole at its open, or the caller's), or read from the
// open file a window at a time as the parser asks for them, so that a file
// is parsed without being mapped, however many tags it holds, and a file
// cut during the parse is refused by what it no longer holds, never ended in
// a signal; the values of its images, which the parser steps over, are
// never read. Internal.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "io/probed_image_file.hpp"

namespace nurvel::dm {

class dm_file_bytes {
public:
    // All the bytes of the file.
    dm_file_bytes(std::byte const* data, std::uint64_t size) noexcept
        : size_(size), leading_(data, size), current_(data), current_size_(size) {}
    // The open file (never null), at the size it had when it was opened;
    // the path names it in messages. The leading bytes are its first ones,
    // read already, and stay at hand: the tags that the image is located by
    // after the parse mostly lie there.
    dm_file_bytes(std::string const& path, std::shared_ptr<probed_image_file const> file,
                  std::span<std::byte const> leading) noexcept
        : path_(&path),
          file_(std::move(file)),
          size_(file_->get_size()),
          leading_(leading),
          current_(leading.data()),
          current_size_(leading.size()) {}

    dm_file_bytes(dm_file_bytes const&) = delete;
    dm_file_bytes& operator=(dm_file_bytes const&) = delete;
    ~dm_file_bytes() = default;

    std::uint64_t get_size() const noexcept { return size_; }

    // The count bytes from the offset on, valid until the next call; the
    // caller has checked that they lie inside the size. A file cut short
    // since its size was taken is refused.
    std::byte const* get(std::uint64_t offset, std::uint64_t count) {
        if (offset >= current_offset_ && offset - current_offset_ <= current_size_ &&
            count <= current_size_ - (offset - current_offset_))
            return current_ + (offset - current_offset_);
        return find(offset, count);
    }

private:
    // Makes the leading bytes, or a window read anew, the current bytes.
    std::byte const* find(std::uint64_t offset, std::uint64_t count);

    std::string const* path_ = nullptr;
    std::shared_ptr<probed_image_file const> file_;
    std::uint64_t size_;
    std::span<std::byte const> leading_;
    // The bytes the last get found its bytes in: the leading ones, or those
    // last read into the buffer, from that offset of the file on.
    std::byte const* current_;
    std::uint64_t current_offset_ = 0;
    std::uint64_t current_size_;
    std::unique_ptr<std::byte[]> buffer_;
    std::uint64_t buffer_size_ = 0;
};

}  // namespace nurvel::dm
