#include "io/probed_image_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nurvel {
namespace {

image_file_identity describe(struct stat const& status) noexcept {
    return {static_cast<std::uint64_t>(status.st_dev),        static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_size < 0 ? 0 : status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec), static_cast<std::int64_t>(status.st_mtim.tv_nsec),
            static_cast<std::int64_t>(status.st_ctim.tv_sec), static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

}  // namespace

int open_file_for_reading(std::string const& path, bool follow_last_link) noexcept {
    int descriptor;
    do {
        // A FIFO or a device opened without O_NONBLOCK could wait for ever.
        descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                              (follow_last_link ? 0 : O_NOFOLLOW));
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
    return count >= 0 ? static_cast<std::uint64_t>(count) : 0;
}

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

// The status is taken before any byte is read, so that the identity is never
// newer than the bytes: a write in place in between leaves an identity older
// than what was read, which only makes a scratch load the file again.
std::shared_ptr<probed_image_file const> probed_image_file::adopt(int descriptor, bool to_be_read,
                                                                  bool opened_at_name) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return nullptr;
    image_file_identity const identity = describe(status);
    image_file_permissions const permissions{status.st_mode, status.st_uid, status.st_gid};
    if (S_ISREG(status.st_mode) && identity.size != 0 && identity.size <= most_bytes_read_whole) {
        // Room for the whole file, which is read now, or its first bytes
        // only.
        std::unique_ptr<std::byte[]> contents(new std::byte[identity.size]);
        std::uint64_t const first =
            to_be_read ? identity.size : std::min(identity.size, image_file_probe::max_leading_bytes);
        std::int64_t const count = read_file_at(descriptor, 0, std::span<std::byte>(contents.get(), first));
        // A file that can't be read now is left to the reads that follow,
        // which give its error where it is asked for.
        if (count >= 0) {
            auto const read = static_cast<std::uint64_t>(count);
            // Fewer bytes than asked for: the file was cut since its size
            // was taken, and those are all it holds.
            bool const whole = read == identity.size || read < first;
            return std::make_shared<probed_image_file const>(construction_key(), descriptor, identity,
                                                             std::move(contents), read, true, whole, true,
                                                             permissions, opened_at_name);
        }
    }
    // Nothing but a regular file is read: reading a FIFO would take bytes
    // that another process wrote for someone else.
    if (!S_ISREG(status.st_mode))
        return std::make_shared<probed_image_file const>(construction_key(), descriptor, identity, nullptr, 0, false,
                                                         false, false, permissions, opened_at_name);
    // Read where they cost no clearing.
    std::unique_ptr<std::byte[]> first(new std::byte[image_file_probe::max_leading_bytes]);
    std::uint64_t const count =
        read_first_bytes(descriptor, std::span<std::byte>(first.get(), image_file_probe::max_leading_bytes));
    if (count == 0) first.reset();
    return std::make_shared<probed_image_file const>(construction_key(), descriptor, identity, std::move(first), count,
                                                     false, false, true, permissions, opened_at_name);
}

void probed_image_file::read_rest() const noexcept {
    if (whole_.load(std::memory_order_acquire)) return;
    std::call_once(rest_read_, [this] {
        std::int64_t const count = read_file_at(
            descriptor_, bytes_size_, std::span<std::byte>(bytes_.get() + bytes_size_, identity_.size - bytes_size_));
        if (count < 0)
            rest_error_ = errno;
        else
            bytes_size_ += static_cast<std::uint64_t>(count);
        whole_.store(true, std::memory_order_release);
    });
}

std::span<std::byte const> probed_image_file::get_contents() const noexcept {
    if (!read_whole_) return {};
    read_rest();
    return {bytes_.get(), static_cast<std::size_t>(bytes_size_)};
}

std::int64_t probed_image_file::read_at(std::uint64_t offset, std::span<std::byte> bytes) const noexcept {
    if (!read_whole_) return read_file_at(descriptor_, offset, bytes);
    // The first bytes need nothing more read.
    if (offset > leading_size_ || bytes.size() > leading_size_ - offset) {
        read_rest();
        if (rest_error_ != 0) {
            errno = rest_error_;
            return -1;
        }
    }
    std::uint64_t const held = whole_.load(std::memory_order_acquire) ? bytes_size_ : leading_size_;
    if (offset >= held) return 0;
    std::uint64_t const count = std::min<std::uint64_t>(bytes.size(), held - offset);
    std::memcpy(bytes.data(), bytes_.get() + offset, count);
    return static_cast<std::int64_t>(count);
}

std::int64_t probed_image_file::read_values_at(std::uint64_t offset, std::span<std::byte> bytes) const noexcept {
    if (holds_contents()) return read_at(offset, bytes);
    return read_file_at(descriptor_, offset, bytes);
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
    return is_same_file(describe(status), held->get_identity());
}

}  // namespace nurvel
