// Scratch storage in a read-write shared mapping of a whole file.

#include "core/message_facts.hpp"
#include "scratch/mapped_file_image_scratch_storage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nurvel/exceptions.hpp>

#include "core/blocked_file_size_signal.hpp"
#include "core/blocking_descriptor.hpp"
#include "core/late_write_error_file_system.hpp"
#include "core/system_error_text.hpp"
#include "formats/memory_mapping/image_file_links.hpp"
#include "formats/memory_mapping/image_file_mapping.hpp"
#include "scratch/scratch_folder.hpp"

namespace nurvel {
namespace {

class mapped_file_image_scratch_storage final : public image_scratch_storage {
public:
    mapped_file_image_scratch_storage(image_file_mapping mapping, std::unique_ptr<scratch_file_range_lock> lock,
                                      bool late) noexcept
        : mapping_(std::move(mapping)),
          lock_(std::move(lock)),
          write_back_(lock_->get_path(), lock_->get_descriptor(), late) {}

    // Every byte written through the shared mapping belongs to the file: the
    // system writes it back without a flush (where it tells a failure late,
    // the loads have synced what they flag as loaded). The locks go with the
    // last descriptor of the file.
    ~mapped_file_image_scratch_storage() override = default;

    unsigned char* get_data() override { return reinterpret_cast<unsigned char*>(mapping_.get_data()); }
    unsigned char const* get_data() const override {
        return reinterpret_cast<unsigned char const*>(mapping_.get_data());
    }
    std::uint64_t get_size() const override { return mapping_.get_size(); }

    scratch_file_range_lock const& get_lock() const noexcept { return *lock_; }
    scratch_file_write_back const& get_write_back() const noexcept { return write_back_; }

private:
    image_file_mapping mapping_;
    std::unique_ptr<scratch_file_range_lock> lock_;
    scratch_file_write_back write_back_;
};

constexpr char factory_name[] = "create_mapped_file_image_scratch_storage";

// The identity word, locked shared by every storage on the file for its
// life, and exclusively by an opener that finds itself alone.
constexpr std::uint64_t identity_offset = 0;
constexpr std::uint64_t identity_length = 8;
// One byte far past the end of any scratch file, locked by whoever opens the
// file, so that openers take turns.
constexpr std::uint64_t opening_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - 1;

// How often a name may come and go between opening and creating it.
constexpr int most_open_attempts = 16;

void close_quietly(int descriptor) noexcept {
    if (descriptor >= 0) (void)::close(descriptor);
}

// Gives the file its size, emptied first or keeping its bytes below the
// size. A sparse file gets its blocks only when the mapping is written, and
// a full disk then kills whoever writes with SIGBUS. Reserving them now
// turns that into an error here: where the file system can't allocate
// (ext2, NFS before 4.2, most FUSE file systems), a byte is written into
// every block that holds none yet, which allocates it as the write happens;
// where the file system tells a failed write late, a sync then asks.
void size_file(int descriptor, std::string const& prefix, std::uint64_t size, std::uint64_t old_size, bool emptied,
               bool late) {
    auto const fail = [&](int error) {
        throw image_file_error(give_system_reason(prefix + "The file could not be sized.", error));
    };
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) fail(EFBIG);
    // A file-size limit fails the sizing rather than ending the process.
    blocked_file_size_signal const blocked;
    int result;
    auto const truncate = [&](off_t length) {
        do {
            result = ::ftruncate(descriptor, length);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            int const error = errno;
            blocked.take_back(error);
            fail(error);
        }
    };
    if (emptied) truncate(0);
    truncate(static_cast<off_t>(size));
    std::uint64_t const kept = emptied ? 0 : old_size;
    // Writing the blocks again after an interruption finds them written.
    do {
        result = ::posix_fallocate(descriptor, 0, static_cast<off_t>(size));
    } while (result == EINTR);
    if (result == 0 && late) {
        do {
            result = ::fdatasync(descriptor) == 0 ? 0 : errno;
        } while (result == EINTR);
    }
    if (result != 0) {
        blocked.take_back(result);
        // Give back what this call added, keeping what the file held.
        (void)::ftruncate(descriptor, static_cast<off_t>(std::min(kept, size)));
        fail(result);
    }
}

// The file of the name in the folder (the path names it), opened read-write
// and created when missing, which created tells.
int open_scratch_file(scratch_folder const& folder, std::string const& name, std::string const& path,
                      std::string const& prefix, scratch_file_origin origin, bool& created) {
    // Opening the last component without following a link, and mapping the
    // very file checked here, keeps a link planted at the path from having
    // whatever it leads to resized and overwritten. Non-blocking so that a
    // FIFO does not hold the open up.
    bool const shared = origin == scratch_file_origin::shared_directory;
    int const flags = O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
    auto const open_retrying = [&](int how) {
        int opened;
        do {
            // Its values are the user's alone, whatever the umask.
            opened = ::openat(folder.get_descriptor(), name.c_str(), how, 0600);
        } while (opened < 0 && errno == EINTR);
        return opened;
    };
    int descriptor = -1;
    created = false;
    for (int attempt = 0; attempt < most_open_attempts; ++attempt) {
        descriptor = open_retrying(flags);
        if (descriptor >= 0 || errno != ENOENT) break;
        // Created only where nothing is: what takes the name meanwhile is
        // opened as it would have been.
        descriptor = open_retrying(flags | O_CREAT | O_EXCL);
        created = descriptor >= 0;
        if (descriptor >= 0 || errno != EEXIST) break;
    }
    if (descriptor < 0) {
        // Followed nowhere, as the writers follow no link the kernel would
        // not; but such a link is named for what it is.
        if (errno == ELOOP && is_protected_link(path))
            throw image_file_error(give_reason(prefix + "The file could not be created.", get_protected_link_reason()));
        if (errno == ELOOP || errno == EISDIR)
            throw image_file_error(prefix + "The path names something other than a regular file.");
        throw image_file_error(prefix + "The file could not be created.");
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        int const error = errno;
        close_quietly(descriptor);
        throw image_file_error(give_system_reason(prefix + "The file could not be sized.", error));
    }
    if (!S_ISREG(status.st_mode)) {
        close_quietly(descriptor);
        throw image_file_error(prefix + "The path names something other than a regular file.");
    }
    // Reserving the blocks writes through this descriptor.
    if (int const error = make_blocking(descriptor); error != 0) {
        close_quietly(descriptor);
        throw image_file_error(give_system_reason(prefix + "The file could not be created.", error));
    }
    // A hard link planted at the entry's name would have the scratch write
    // into a file that its owner keeps under another name.
    if (shared && status.st_nlink != 1) {
        close_quietly(descriptor);
        throw image_file_error(prefix + "The file has another name (a hard link) and is not written through.");
    }
    if (char const* const cause = folder.find_foreign_cause(status)) {
        close_quietly(descriptor);
        throw image_file_error(give_reason(prefix + "The file is not the user's own and is not mapped.", cause));
    }
    // An entry made by an earlier release under a lax umask shows its values
    // no longer; one that others may still have open is refused above.
    if (shared && (status.st_mode & 077) != 0) (void)::fchmod(descriptor, status.st_mode & 07700);
    return descriptor;
}

// The locks on the open file, through a second descriptor of it that stays
// open beside the mapping's. A descriptor lost on the way would keep its
// locks, and every later opener of the file would wait for them.
std::unique_ptr<scratch_file_range_lock> make_file_lock(std::string const& path, std::string const& prefix,
                                                        int descriptor) {
    int const lock_descriptor = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (lock_descriptor < 0) {
        int const error = errno;
        throw image_file_error(give_system_reason(prefix + "The file could not be locked.", error));
    }
    try {
        return std::make_unique<scratch_file_range_lock>(path, lock_descriptor);
    } catch (...) {
        close_quietly(lock_descriptor);
        throw;
    }
}

}  // namespace

std::shared_ptr<image_scratch_storage> create_mapped_file_image_scratch_storage(
    scratch_folder const& folder, std::string const& name, std::string const& path, std::uint64_t size,
    scratch_file_origin origin, std::uint64_t const* identity, scratch_file_previous& previous) {
    std::string const prefix = display_path(path) + ": " + factory_name + ": ";
    if (size == 0) throw image_file_error(prefix + "A file of no bytes can not be mapped.");
    bool created = false;
    int descriptor = open_scratch_file(folder, name, path, prefix, origin, created);
    struct stat made {};
    if (created && ::fstat(descriptor, &made) != 0) created = false;
    try {
        std::unique_ptr<scratch_file_range_lock> lock = make_file_lock(path, prefix, descriptor);
        scratch_file_range_guard const turn(*lock, opening_offset, 1, true, factory_name);
        bool const alone = lock->try_lock(identity_offset, identity_length, true, factory_name);
        if (!alone) lock->lock(identity_offset, identity_length, false, factory_name);

        // As the opener before this one left it.
        struct stat status {};
        if (::fstat(descriptor, &status) != 0) {
            int const error = errno;
            throw image_file_error(give_system_reason(prefix + "The file could not be sized.", error));
        }
        previous.size = static_cast<std::uint64_t>(status.st_size);
        previous.identity = 0;
        if (previous.size >= identity_length &&
            ::pread(descriptor, &previous.identity, identity_length, 0) != static_cast<ssize_t>(identity_length))
            previous.identity = 0;
        bool const other_layout = previous.size < size || (identity != nullptr && previous.identity != *identity);
        if (!alone && (other_layout || previous.size != size))
            throw image_file_error(prefix + "The file is in use by a scratch of another layout.");
        bool const anew = alone && identity != nullptr && other_layout;
        bool const late = tells_write_errors_late(descriptor);
        if (alone) size_file(descriptor, prefix, size, previous.size, anew, late);

        // The path is copied before the descriptor changes hands: from then
        // on the mapping closes it, even when it fails.
        std::string mapped_path = path;
        image_file_mapping mapping(std::move(mapped_path), std::exchange(descriptor, -1), 1);
        if (anew) std::memcpy(mapping.get_data(), identity, identity_length);
        // Others may open the file from now on, and find it laid out.
        if (alone) lock->lock(identity_offset, identity_length, false, factory_name);
        // Entries in use move to the back of the eviction order. Set on the
        // file opened, not on whatever the name may lead to by now.
        if (origin == scratch_file_origin::shared_directory) {
            timespec const times[2] = {{0, UTIME_OMIT}, {std::time(nullptr), 0}};
            (void)::futimens(lock->get_descriptor(), times);
        }
        return std::make_shared<mapped_file_image_scratch_storage>(std::move(mapping), std::move(lock), late);
    } catch (...) {
        close_quietly(descriptor);
        // An entry of a directory is the directory's to name, and would stay
        // as an empty file beside the error (no process uses it: entries are
        // opened under the directory's lock). A caller's own path keeps the
        // file it named.
        struct stat named {};
        if (created && origin == scratch_file_origin::shared_directory &&
            ::fstatat(folder.get_descriptor(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == made.st_dev && named.st_ino == made.st_ino)
            (void)::unlinkat(folder.get_descriptor(), name.c_str(), 0);
        throw;
    }
}

std::shared_ptr<image_scratch_storage> create_mapped_file_image_scratch_storage(std::string const& path,
                                                                                std::uint64_t size,
                                                                                scratch_file_origin origin,
                                                                                std::uint64_t const* identity,
                                                                                scratch_file_previous& previous) {
    std::string const prefix = display_path(path) + ": " + factory_name + ": ";
    if (size == 0) throw image_file_error(prefix + "A file of no bytes can not be mapped.");
    std::string name;
    int const descriptor = open_holding_folder(path, name);
    if (descriptor < 0) throw image_file_error(prefix + "The file could not be created.");
    scratch_folder const folder(descriptor);
    return create_mapped_file_image_scratch_storage(folder, name, path, size, origin, identity, previous);
}

std::shared_ptr<image_scratch_storage> create_mapped_file_image_scratch_storage(std::string const& path,
                                                                                std::uint64_t size) {
    scratch_file_previous previous;
    return create_mapped_file_image_scratch_storage(path, size, scratch_file_origin::caller, nullptr, previous);
}

scratch_file_range_lock const* find_scratch_file_range_lock(image_scratch_storage const& storage) noexcept {
    auto const* const mapped = dynamic_cast<mapped_file_image_scratch_storage const*>(&storage);
    return mapped == nullptr ? nullptr : &mapped->get_lock();
}

scratch_file_write_back const* find_scratch_file_write_back(image_scratch_storage const& storage) noexcept {
    auto const* const mapped = dynamic_cast<mapped_file_image_scratch_storage const*>(&storage);
    return mapped == nullptr ? nullptr : &mapped->get_write_back();
}

bool try_hold_scratch_file_alone(scratch_file_range_lock const& lock, char const* caller) {
    // A lock this open file holds changes kind in place; refused, it stays
    // as it was.
    return lock.try_lock(identity_offset, identity_length, true, caller);
}

void share_scratch_file_again(scratch_file_range_lock const& lock, char const* caller) {
    lock.lock(identity_offset, identity_length, false, caller);
}

}  // namespace nurvel
