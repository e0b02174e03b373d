#include "formats/dm/dm_file_bytes.hpp"

#include <algorithm>
#include <cerrno>

#include <nurvel/exceptions.hpp>

#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"

namespace nurvel::dm {
namespace {

// Tags lie in runs between the values they step over; a window holds many
// of them and costs one read.
constexpr std::uint64_t window_bytes = 65536;
// Past this many bytes of tags read, the rest are taken from a mapping.
constexpr std::uint64_t most_bytes_read_in_windows = 1048576;

}  // namespace

std::byte const* dm_file_bytes::find(std::uint64_t offset, std::uint64_t count) {
    if (offset <= leading_.size() && count <= leading_.size() - offset) {
        current_ = leading_.data();
        current_offset_ = 0;
        current_size_ = leading_.size();
        return current_ + offset;
    }
    // In memory, the leading bytes are the whole file, and the caller asks
    // for nothing outside them.
    if (file_ == nullptr || offset > size_ || count > size_ - offset)
        throw image_file_format_error("dm::parse_tags: The tags of the file run past its end.");
    if (bytes_read_ >= most_bytes_read_in_windows && !mapping_) {
        // The mapping stands for the file at the size the parser checks
        // against; a file it can not map goes on being read in windows.
        try {
            mapping_.emplace(*path_, file_);
            leading_ = std::span<std::byte const>(mapping_->get_data(), mapping_->get_size());
            return find(offset, count);
        } catch (image_file_error const&) {
            bytes_read_ = 0;
        }
    }
    std::uint64_t const size = std::min(std::max(count, window_bytes), size_ - offset);
    if (size > buffer_size_) {
        buffer_.reset(new std::byte[size]);
        buffer_size_ = size;
    }
    std::int64_t const read = file_->read_at(offset, std::span<std::byte>(buffer_.get(), size));
    if (read < 0)
        throw image_file_error(
            give_system_reason(display_path(*path_) + ": dm::parse_tags: The file could not be read.", errno));
    // Cut short since its size was taken.
    if (static_cast<std::uint64_t>(read) < count)
        throw image_file_format_error("dm::parse_tags: The tags of the file run past its end.");
    current_ = buffer_.get();
    current_offset_ = offset;
    current_size_ = static_cast<std::uint64_t>(read);
    bytes_read_ += current_size_;
    return current_;
}

}  // namespace nurvel::dm
