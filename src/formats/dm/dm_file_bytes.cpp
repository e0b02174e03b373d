#include "formats/dm/dm_file_bytes.hpp"

#include <algorithm>
#include <cerrno>

#include <nurvel/exceptions.hpp>

#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"
#include "formats/memory_mapping/thread_read_buffer.hpp"

namespace nurvel::dm {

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
    // Tags lie in runs between the values they step over; a window holds
    // many of them and costs one read.
    std::uint64_t const size = std::min(std::max(count, read_window_bytes), size_ - offset);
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
    return current_;
}

}  // namespace nurvel::dm
