#include "io/probed_image_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nurvel {
namespace {

image_file_identity describe(struct stat const& status) noexcept {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

void free_bytes(std::byte* bytes) noexcept { std::free(bytes); }
void delete_bytes(std::byte* bytes) noexcept { delete[] bytes; }

}  // namespace

int open_file_for_reading(std::string const& path) noexcept {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

std::int64_t read_file_at(int descriptor, std::uint64_t offset, std::span<std::byte> bytes) noexcept {
    std::uint64_t done = 0;
    while (done < bytes.size()) {
        ssize_t const count =
            ::pread(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return -1;
        if (count == 0) break;
        done += static_cast<std::uint64_t>(count);
    }
    return static_cast<std::int64_t>(done);
}

std::uint64_t read_first_bytes(int descriptor, std::span<std::byte> bytes) noexcept {
    std::int64_t const count = read_file_at(descriptor, 0, bytes);
    if (count >= 0) return static_cast<std::uint64_t>(count);
    if (errno != ESPIPE) return 0;
    std::uint64_t done = 0;
    while (done < bytes.size()) {
        ssize_t const got = ::read(descriptor, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::uint64_t>(got);
    }
    return done;
}

probed_image_file::probed_image_file(int descriptor, std::uint64_t size, std::unique_ptr<std::byte[]> contents,
                                     std::uint64_t contents_size) noexcept
    : descriptor_(descriptor),
      size_(size),
      bytes_(contents.release(), delete_bytes),
      bytes_size_(contents_size),
      read_whole_(bytes_ != nullptr) {}

std::shared_ptr<probed_image_file const> probed_image_file::open(std::string const& path) {
    int const descriptor = open_file_for_reading(path);
    if (descriptor < 0) return nullptr;
    std::shared_ptr<probed_image_file const> file;
    try {
        file = adopt(descriptor);
    } catch (...) {
        (void)::close(descriptor);
        throw;
    }
    if (file == nullptr) {
        int const error = errno;
        (void)::close(descriptor);
        errno = error;
    }
    return file;
}

// One read of one byte more than a file read whole may hold tells a small
// file by its count, with no status taken: a read of a file gives fewer
// bytes than asked only at the file's end (the special files that give
// fewer, such as those of /proc, are read as files of what they gave).
// Only a larger file, or one that pread can't read (a pipe, a folder), is
// sized by fstat. What the read got is shrunk in place to what is kept: the
// whole file, or its first bytes.
std::shared_ptr<probed_image_file const> probed_image_file::adopt(int descriptor) {
    constexpr std::uint64_t first_read = most_bytes_read_whole + 1;
    owned_bytes bytes(static_cast<std::byte*>(std::malloc(first_read)), free_bytes);
    if (bytes == nullptr) throw std::bad_alloc();
    auto const shrink_to = [&bytes](std::uint64_t count) {
        if (count == 0) {
            bytes.reset();
        } else if (void* const shrunk = std::realloc(bytes.get(), count)) {
            (void)bytes.release();
            bytes.reset(static_cast<std::byte*>(shrunk));
        }
    };
    ssize_t count;
    do {
        count = ::pread(descriptor, bytes.get(), first_read, 0);
    } while (count < 0 && errno == EINTR);
    if (count > 0 && static_cast<std::uint64_t>(count) <= most_bytes_read_whole) {
        auto const size = static_cast<std::uint64_t>(count);
        shrink_to(size);
        return std::make_shared<probed_image_file const>(construction_key(), descriptor, size, std::move(bytes), size,
                                                         true);
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return nullptr;
    auto const size = static_cast<std::uint64_t>(status.st_size < 0 ? 0 : status.st_size);
    std::uint64_t kept = 0;
    if (count > 0) {
        kept = image_file_probe::max_leading_bytes;
    } else if (count < 0) {
        // A read that failed at once keeps no bytes; a pipe is read from
        // where it stands.
        kept = read_first_bytes(descriptor, std::span<std::byte>(bytes.get(), image_file_probe::max_leading_bytes));
    }
    shrink_to(kept);
    return std::make_shared<probed_image_file const>(construction_key(), descriptor, size, std::move(bytes), kept,
                                                     false);
}

image_file_identity probed_image_file::get_identity() const noexcept {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) return {};
    return describe(status);
}

std::int64_t probed_image_file::read_at(std::uint64_t offset, std::span<std::byte> bytes) const noexcept {
    if (!read_whole_) return read_file_at(descriptor_, offset, bytes);
    if (offset >= bytes_size_) return 0;
    std::uint64_t const count = std::min<std::uint64_t>(bytes.size(), bytes_size_ - offset);
    std::memcpy(bytes.data(), bytes_.get() + offset, count);
    return static_cast<std::int64_t>(count);
}

probed_image_file::~probed_image_file() {
    // A close interrupted by a signal has still released the descriptor on
    // Linux, so it is not repeated; the file was only read.
    (void)::close(descriptor_);
}

std::shared_ptr<probed_image_file const> const& get_probed_file(image_file_probe const& probe) noexcept {
    static std::shared_ptr<probed_image_file const> const none;
    return probe.lent_file_ != nullptr ? *probe.lent_file_ : none;
}

std::shared_ptr<probed_image_file const> take_probed_file(image_file_probe const& probe) {
    std::shared_ptr<probed_image_file const> const& held = get_probed_file(probe);
    if (held == nullptr) return probed_image_file::open(probe.get_path());
    held->mark_taken();
    return held;
}

bool is_probed_file_in_place(image_file_probe const& probe) {
    std::shared_ptr<probed_image_file const> const& held = get_probed_file(probe);
    if (held == nullptr || held->is_taken()) return true;
    struct stat status {};
    if (::stat(probe.get_path().c_str(), &status) != 0) return false;
    image_file_identity const opened = held->get_identity();
    return opened != image_file_identity{} && describe(status) == opened;
}

}  // namespace nurvel
