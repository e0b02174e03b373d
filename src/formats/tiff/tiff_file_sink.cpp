#include "formats/tiff/tiff_file_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "core/blocked_file_size_signal.hpp"

namespace nurvel::tiff {
namespace {

tiff_file_sink& get_sink(thandle_t handle) noexcept { return *static_cast<tiff_file_sink*>(handle); }

constexpr auto largest_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

int tiff_file_sink::flush() noexcept {
    gathering_ = false;
    return write_held();
}

iovec tiff_file_sink::get_unwritten_part() const noexcept {
    return {held_.get() + held_written_, static_cast<std::size_t>(held_size_ - held_written_)};
}

int tiff_file_sink::write_held() noexcept {
    iovec part = get_unwritten_part();
    std::uint64_t const offset = held_offset_ + held_written_;
    // What could not be written is not tried again: the file is cut off,
    // which the failure reports.
    held_size_ = held_written_ = 0;
    if (part.iov_len == 0) return 0;
    return write_at(offset, &part, 1) == part.iov_len ? 0 : -1;
}

int tiff_file_sink::close() noexcept {
    int const held = write_held();
    if (!owns_descriptor_ || descriptor_ < 0) return held;
    // Closed once: Linux releases a descriptor whose close was interrupted.
    int const result = ::close(descriptor_);
    descriptor_ = -1;
    return held != 0 ? held : result;
}

bool tiff_file_sink::hold(std::byte const* data, std::uint64_t size) noexcept {
    if (!gathering_) return false;
    bool const joins = held_size_ == 0 || (position_ >= held_offset_ && position_ <= held_offset_ + held_size_);
    if (!joins || (held_size_ == 0 ? size : position_ + size - held_offset_) > most_bytes_held)
        return false;
    if (held_size_ == 0) held_offset_ = position_;
    std::uint64_t const at = position_ - held_offset_;
    std::memcpy(held_.get() + at, data, static_cast<std::size_t>(size));
    held_size_ = std::max(held_size_, at + size);
    held_written_ = std::min(held_written_, at);
    return true;
}

// A file-size limit fails the write rather than ending the process.
std::uint64_t tiff_file_sink::write_at(std::uint64_t offset, iovec* parts, int count) noexcept {
    std::uint64_t done = 0;
    blocked_file_size_signal const blocked;
    while (count > 0) {
        ssize_t const written = ::pwritev(descriptor_, parts, count, static_cast<off_t>(offset + done));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) blocked.take_back(errno);
        if (written == 0) errno = EIO;
        if (written <= 0) {
            if (write_error_ == 0) write_error_ = errno;
            break;
        }
        done += static_cast<std::uint64_t>(written);
        // What a short write left goes on from where it ended.
        auto left = static_cast<std::size_t>(written);
        for (; count > 0 && left >= parts->iov_len; ++parts, --count) left -= parts->iov_len;
        if (count > 0) {
            parts->iov_base = static_cast<std::byte*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return done;
}

bool tiff_file_sink::refuses_after_failed_write() const noexcept {
    if (write_error_ == 0) return false;
    errno = write_error_;
    return true;
}

tmsize_t tiff_file_sink::read_procedure(thandle_t handle, void* bytes, tmsize_t count) noexcept {
    tiff_file_sink& sink = get_sink(handle);
    if (sink.refuses_after_failed_write()) return -1;
    if (count < 0 || sink.position_ > largest_offset) {
        errno = EINVAL;
        return -1;
    }
    // What is read back may be held still.
    if (sink.write_held() != 0) return -1;
    ssize_t read;
    do {
        read = ::pread(sink.descriptor_, bytes, static_cast<std::size_t>(count), static_cast<off_t>(sink.position_));
    } while (read < 0 && errno == EINTR);
    if (read > 0) sink.position_ += static_cast<std::uint64_t>(read);
    return read;
}

// Short writes go on where they ended, as libtiff takes anything short for
// a failure. A write that continues the run held goes with it in one call.
tmsize_t tiff_file_sink::write_procedure(thandle_t handle, void* bytes, tmsize_t count) noexcept {
    tiff_file_sink& sink = get_sink(handle);
    if (sink.refuses_after_failed_write()) return -1;
    if (count < 0 || sink.position_ > largest_offset || static_cast<std::uint64_t>(count) > largest_offset - sink.position_) {
        errno = EFBIG;
        return -1;
    }
    auto* const data = static_cast<std::byte*>(bytes);
    auto const wanted = static_cast<std::uint64_t>(count);
    std::uint64_t done = wanted;
    bool const continues = sink.held_size_ != 0 && sink.position_ == sink.held_offset_ + sink.held_size_;
    bool held = sink.hold(data, wanted);
    // A write elsewhere starts a run of its own.
    if (!held && !continues) {
        if (sink.write_held() != 0) return -1;
        held = sink.hold(data, wanted);
    }
    if (!held) {
        iovec parts[2] = {sink.get_unwritten_part(), {data, static_cast<std::size_t>(wanted)}};
        std::uint64_t const before = parts[0].iov_len;
        std::uint64_t const offset = before != 0 ? sink.held_offset_ + sink.held_written_ : sink.position_;
        sink.held_size_ = sink.held_written_ = 0;
        std::uint64_t const written = sink.write_at(offset, before != 0 ? parts : parts + 1, before != 0 ? 2 : 1);
        // The run held that was not all written fails this write.
        if (written < before) return -1;
        done = written - before;
        // The file's first bytes, written as it is made, are kept: the
        // first page's directory changes them, in the run that page holds.
        if (sink.position_ == 0 && done == wanted && wanted <= most_bytes_held) {
            std::memcpy(sink.held_.get(), data, static_cast<std::size_t>(wanted));
            sink.held_offset_ = 0;
            sink.held_size_ = sink.held_written_ = wanted;
        }
    }
    sink.position_ += done;
    if (sink.position_ > sink.end_) sink.end_ = sink.position_;
    if (done == 0 && wanted != 0) return -1;
    return static_cast<tmsize_t>(done);
}

toff_t tiff_file_sink::seek_procedure(thandle_t handle, toff_t offset, int whence) noexcept {
    tiff_file_sink& sink = get_sink(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = sink.position_;
    if (whence == SEEK_END) base = sink.end_;
    // libtiff passes offsets back from the current place or the end as
    // their two's complement.
    std::uint64_t const place = base + offset;
    if ((whence == SEEK_SET && offset > largest_offset) || place > largest_offset) {
        errno = EINVAL;
        return static_cast<toff_t>(-1);
    }
    sink.position_ = place;
    return place;
}

int tiff_file_sink::close_procedure(thandle_t handle) noexcept { return get_sink(handle).close(); }

toff_t tiff_file_sink::size_procedure(thandle_t handle) noexcept { return get_sink(handle).end_; }

int tiff_file_sink::map_procedure(thandle_t, void**, toff_t*) noexcept { return 0; }

void tiff_file_sink::unmap_procedure(thandle_t, void*, toff_t) noexcept {}

}  // namespace nurvel::tiff
