#include "io/probed_image_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/blocking_descriptor.hpp"
#include "core/thread_kept_block_allocator.hpp"

namespace nurvel {
namespace {

image_file_identity describe(struct stat const& status) noexcept {
    return {static_cast<std::uint64_t>(status.st_dev),        static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_size < 0 ? 0 : status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec), static_cast<std::int64_t>(status.st_mtim.tv_nsec),
            static_cast<std::int64_t>(status.st_ctim.tv_sec), static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

// Reads the header bytes and the values bytes that follow them from offset
// 0 with one call where the system delivers them all at once, and with more
// where it delivers fewer: the count read (those in the header first), or
// -1 with errno set.
std::int64_t read_scattered(int descriptor, std::span<std::byte> header, std::span<std::byte> values) noexcept {
    iovec parts[2] = {{header.data(), header.size()}, {values.data(), values.size()}};
    ssize_t count;
    do {
        count = ::preadv(descriptor, parts, 2, 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return -1;
    auto done = static_cast<std::uint64_t>(count);
    std::uint64_t const wanted = header.size() + values.size();
    if (done == wanted || done == 0) return count;
    // Short: the rest, in its parts, until the file ends.
    if (done < header.size()) {
        std::int64_t const more = read_file_at(descriptor, done, header.subspan(done));
        if (more < 0) return -1;
        done += static_cast<std::uint64_t>(more);
        if (done < header.size()) return static_cast<std::int64_t>(done);
    }
    std::uint64_t const in_values = done - header.size();
    std::int64_t const more = read_file_at(descriptor, done, values.subspan(in_values));
    if (more < 0) return -1;
    return static_cast<std::int64_t>(done + static_cast<std::uint64_t>(more));
}

// The block of the thread that values are placed in at the open, and the
// scope of the read that placed them last: found only by that read.
struct placement_block {
    std::unique_ptr<std::byte[]> bytes;
    std::uint64_t scope = 0;
};

placement_block& get_placement_block() {
    thread_local placement_block block;
    return block;
}

// The block, given to the read of the scope; null where its memory can not
// be had, and then nothing is placed.
std::byte* take_placement_block(std::uint64_t scope) noexcept {
    placement_block& block = get_placement_block();
    if (block.bytes == nullptr) block.bytes.reset(new (std::nothrow) std::byte[most_bytes_placed_in_block]);
    if (block.bytes == nullptr) return nullptr;
    block.scope = scope;
    return block.bytes.get();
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

std::uint64_t read_first_bytes(int descriptor, std::span<std::byte> bytes, int* error) noexcept {
    std::int64_t const count = read_file_at(descriptor, 0, bytes);
    if (error != nullptr) *error = count >= 0 ? 0 : errno;
    return count >= 0 ? static_cast<std::uint64_t>(count) : 0;
}

// A probed file and the first bytes it holds, in one allocation.
struct probed_image_file::with_first_bytes {
    with_first_bytes(int descriptor, image_file_identity const& identity, image_file_permissions const& permissions,
                     bool opened_at_name) noexcept
        : file(construction_key(), descriptor, identity, first_bytes, 0, placed_file_values{}, permissions,
               opened_at_name) {}

    // Of the bytes read into first_bytes, and of the values placed, if any.
    std::shared_ptr<probed_image_file const> share(std::shared_ptr<with_first_bytes> self, std::uint64_t count,
                                                   placed_file_values const& placed, int error) noexcept {
        file.leading_error_ = error;
        file.data_ = count != 0 ? first_bytes : nullptr;
        file.bytes_size_ = count;
        file.leading_size_ = count;
        file.placed_ = placed;
        return std::shared_ptr<probed_image_file const>(std::move(self), &file);
    }

    std::byte first_bytes[image_file_probe::max_leading_bytes];
    probed_image_file file;
};

std::shared_ptr<probed_image_file::with_first_bytes> probed_image_file::make_with_first_bytes(
    int descriptor, image_file_identity const& identity, image_file_permissions const& permissions,
    bool opened_at_name) {
    return std::allocate_shared<with_first_bytes>(thread_kept_block_allocator<with_first_bytes>(), descriptor,
                                                  identity, permissions, opened_at_name);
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
                                                                 bool opened_at_name,
                                                                  file_value_placement const* placement) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return nullptr;
    // Opened without waiting for a FIFO; the reads of a regular file wait.
    if (S_ISREG(status.st_mode)) (void)make_blocking_from_nonblocking_only(descriptor);
    image_file_identity const identity = describe(status);
    image_file_permissions const permissions{status.st_mode, status.st_uid, status.st_gid};
    if (to_be_read && placement != nullptr && S_ISREG(status.st_mode)) {
        std::uint64_t const values = placement->place.size;
        bool const values_fit = values != 0 && values <= most_bytes_placed && identity.size > values &&
                                identity.size - values <= image_file_probe::max_leading_bytes;
        std::byte* const block =
            values_fit && values <= most_bytes_placed_in_block ? take_placement_block(placement->scope) : nullptr;
        if (block != nullptr) {
            auto holder = make_with_first_bytes(descriptor, identity, permissions, opened_at_name);
            std::uint64_t const header_size = identity.size - values;
            std::int64_t const count = read_scattered(descriptor, std::span<std::byte>(holder->first_bytes, header_size),
                                                      std::span<std::byte>(block, values));
            // What was read can't be told from what the block held before:
            // nothing of it is trusted, and the file is read again, after
            // a failure or where it was cut since its size was taken.
            int const error = count < 0 ? errno : 0;
            std::uint64_t const read = count < 0 ? 0 : static_cast<std::uint64_t>(count);
            std::uint64_t const first = std::min(read, image_file_probe::max_leading_bytes);
            // The probe scores the file's first bytes, as many as ever.
            if (first > header_size) std::memcpy(holder->first_bytes + header_size, block, first - header_size);
            placed_file_values placed;
            if (read == identity.size) placed = {block, placement->place.data, values, header_size, placement->scope};
            return holder->share(holder, first, placed, error);
        }
        // More values than the block takes go straight into place once the
        // header is checked: the file is not read whole, which would copy
        // them too.
        if (values_fit) return read_first_bytes_beside(descriptor, identity, permissions, opened_at_name);
    }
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
    return read_first_bytes_beside(descriptor, identity, permissions, opened_at_name);
}

// Read where they cost no clearing, beside the file.
std::shared_ptr<probed_image_file const> probed_image_file::read_first_bytes_beside(
    int descriptor, image_file_identity const& identity, image_file_permissions const& permissions,
    bool opened_at_name) {
    auto holder = make_with_first_bytes(descriptor, identity, permissions, opened_at_name);
    int error = 0;
    std::uint64_t const count = read_first_bytes(
        descriptor, std::span<std::byte>(holder->first_bytes, image_file_probe::max_leading_bytes), &error);
    return holder->share(holder, count, placed_file_values{}, error);
}

std::shared_ptr<probed_image_file const> probed_image_file::adopt_unread(int descriptor, bool opened_at_name) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return nullptr;
    return std::make_shared<probed_image_file const>(construction_key(), descriptor, describe(status), nullptr, 0, false,
                                                     false, S_ISREG(status.st_mode),
                                                     image_file_permissions{status.st_mode, status.st_uid, status.st_gid},
                                                     opened_at_name);
}

void probed_image_file::read_rest() const noexcept {
    if (whole_.load(std::memory_order_acquire)) return;
    std::call_once(rest_read_, [this] {
        std::int64_t const count = read_file_at(
            descriptor_, bytes_size_, std::span<std::byte>(data_ + bytes_size_, identity_.size - bytes_size_));
        if (count < 0)
            rest_error_ = errno;
        else
            bytes_size_ += static_cast<std::uint64_t>(count);
        whole_.store(true, std::memory_order_release);
    });
}

std::uint64_t probed_image_file::get_current_size() const noexcept {
    off_t const end = ::lseek(descriptor_, 0, SEEK_END);
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

std::span<std::byte const> probed_image_file::get_contents() const noexcept {
    if (!read_whole_) return {};
    read_rest();
    return {data_, static_cast<std::size_t>(bytes_size_)};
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
    std::memcpy(bytes.data(), data_ + offset, count);
    return static_cast<std::int64_t>(count);
}

std::int64_t probed_image_file::read_values_at(std::uint64_t offset, std::span<std::byte> bytes) const noexcept {
    if (holds_contents()) return read_at(offset, bytes);
    return read_file_at(descriptor_, offset, bytes);
}

std::byte const* probed_image_file::find_placed_values(std::uint64_t offset, std::uint64_t size,
                                                       std::byte const* address) const noexcept {
    if (placed_.size == 0 || size == 0 || placed_taken_.load(std::memory_order_relaxed)) return nullptr;
    if (offset < placed_.offset || offset - placed_.offset > placed_.size ||
        size > placed_.size - (offset - placed_.offset))
        return nullptr;
    std::uint64_t const skipped = offset - placed_.offset;
    // The current read is the thread's, and so is the block: no later open
    // on the thread placed other values there.
    if (address != placed_.target + skipped || !is_current_file_value_placement(placed_.scope) ||
        get_placement_block().scope != placed_.scope)
        return nullptr;
    return placed_.data + skipped;
}

std::byte const* probed_image_file::take_placed_values(std::uint64_t offset, std::uint64_t size,
                                                       std::byte const* address) const noexcept {
    std::byte const* const values = find_placed_values(offset, size, address);
    if (values == nullptr || placed_taken_.exchange(true, std::memory_order_relaxed)) return nullptr;
    return values;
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
