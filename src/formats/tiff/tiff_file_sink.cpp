#include "formats/tiff/tiff_file_sink.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>

#include <unistd.h>

#include "core/blocked_file_size_signal.hpp"

namespace nurvel::tiff {
namespace {

tiff_file_sink& get_sink(thandle_t handle) noexcept { return *static_cast<tiff_file_sink*>(handle); }

constexpr auto largest_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

int tiff_file_sink::close() noexcept {
    if (!owns_descriptor_ || descriptor_ < 0) return 0;
    // Closed once: Linux releases a descriptor whose close was interrupted.
    int const result = ::close(descriptor_);
    descriptor_ = -1;
    return result;
}

tmsize_t tiff_file_sink::read_procedure(thandle_t handle, void* bytes, tmsize_t count) noexcept {
    tiff_file_sink& sink = get_sink(handle);
    if (count < 0 || sink.position_ > largest_offset) {
        errno = EINVAL;
        return -1;
    }
    ssize_t read;
    do {
        read = ::pread(sink.descriptor_, bytes, static_cast<std::size_t>(count), static_cast<off_t>(sink.position_));
    } while (read < 0 && errno == EINTR);
    if (read > 0) sink.position_ += static_cast<std::uint64_t>(read);
    return read;
}

// Short writes go on where they ended, as libtiff takes anything short for
// a failure.
tmsize_t tiff_file_sink::write_procedure(thandle_t handle, void* bytes, tmsize_t count) noexcept {
    tiff_file_sink& sink = get_sink(handle);
    if (count < 0 || sink.position_ > largest_offset || static_cast<std::uint64_t>(count) > largest_offset - sink.position_) {
        errno = EFBIG;
        return -1;
    }
    auto const* const data = static_cast<char const*>(bytes);
    auto const wanted = static_cast<std::uint64_t>(count);
    std::uint64_t done = 0;
    // A file-size limit fails the write rather than ending the process.
    blocked_file_size_signal const blocked;
    while (done < wanted) {
        ssize_t const written = ::pwrite(sink.descriptor_, data + done, wanted - done,
                                         static_cast<off_t>(sink.position_ + done));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) blocked.take_back(errno);
        if (written <= 0) break;
        done += static_cast<std::uint64_t>(written);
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
