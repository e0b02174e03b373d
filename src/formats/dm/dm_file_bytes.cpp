#include "formats/dm/dm_file_bytes.hpp"

#include <algorithm>
#include <cerrno>

#include <nurvel/exceptions.hpp>

#include "core/system_error_text.hpp"

namespace nurvel::dm {
namespace {

// Tags lie in runs between the values they step over; a window holds many
// of them and costs one read.
constexpr std::uint64_t window_bytes = 65536;

}  // namespace

std::byte const* dm_file_bytes::read_window(std::uint64_t offset, std::uint64_t count) {
    // In memory, the window is the whole file, and the caller asks for
    // nothing outside it.
    if (file_ == nullptr || offset > size_ || count > size_ - offset)
        throw image_file_format_error("dm::parse_tags: The tags of the file run past its end.");
    std::uint64_t const size = std::min(std::max(count, window_bytes), size_ - offset);
    if (size > buffer_size_) {
        buffer_.reset(new std::byte[size]);
        buffer_size_ = size;
    }
    std::int64_t const read = file_->read_at(offset, std::span<std::byte>(buffer_.get(), size));
    if (read < 0)
        throw image_file_error("dm::parse_tags: The file could not be read: " + get_system_error_text(errno));
    // Cut short since its size was taken.
    if (static_cast<std::uint64_t>(read) < count)
        throw image_file_format_error("dm::parse_tags: The tags of the file run past its end.");
    window_ = buffer_.get();
    window_offset_ = offset;
    window_size_ = static_cast<std::uint64_t>(read);
    return window_;
}

}  // namespace nurvel::dm
