/*
 * Reads an open file's status along with the unique id of its mount, and remembers for each thread
 * the types last kept under such ids. That id is the key for both find and keep; 0, an unknown
 * mount, is neither found nor kept.
 */
#include "formats/memory_mapping/mount_file_system_types.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/sysmacros.h>

namespace nurvel {
namespace {

// Not yet in every system's headers; the kernel's ABI since Linux 6.8.
constexpr unsigned statx_unique_mount_id = 0x4000U;

}  // namespace

// One call, as fstat: statx tells the mount with the status.
int get_status_and_mount(int descriptor, struct stat& status, std::uint64_t& mount) noexcept {
    mount = 0;
    struct statx extended {};
    if (::statx(descriptor, "", AT_EMPTY_PATH, STATX_BASIC_STATS | statx_unique_mount_id, &extended) != 0) {
        // fstat may overwrite errno, so where both calls fail the caller gets the one statx set;
        // where fstat succeeds, mount stays 0.
        int const kept = errno;
        if (::fstat(descriptor, &status) == 0) return 0;
        errno = kept;
        return -1;
    }
    // The times are not copied and stay 0 here, though the fstat fallback fills them.
    status = {};
    status.st_dev = makedev(extended.stx_dev_major, extended.stx_dev_minor);
    status.st_ino = static_cast<ino_t>(extended.stx_ino);
    status.st_mode = extended.stx_mode;
    status.st_nlink = extended.stx_nlink;
    status.st_uid = extended.stx_uid;
    status.st_gid = extended.stx_gid;
    status.st_rdev = makedev(extended.stx_rdev_major, extended.stx_rdev_minor);
    status.st_size = static_cast<off_t>(extended.stx_size);
    status.st_blksize = static_cast<blksize_t>(extended.stx_blksize);
    status.st_blocks = static_cast<blkcnt_t>(extended.stx_blocks);
    if ((extended.stx_mask & statx_unique_mount_id) != 0) mount = extended.stx_mnt_id;
    return 0;
}

bool mount_file_system_types::find(std::uint64_t mount, long& type) const noexcept {
    // Unused slots hold 0 too, so a search for 0 would match one and report type 0.
    if (mount == 0) return false;
    for (std::size_t k = 0; k < kept_mounts; ++k) {
        if (mounts_[k] == mount) {
            type = types_[k];
            return true;
        }
    }
    return false;
}

void mount_file_system_types::keep(std::uint64_t mount, long type) noexcept {
    if (mount == 0) return;
    mounts_[next_] = mount;
    types_[next_] = type;
    // Slots are taken in the order 0, 1, 2, 3, 0, so a fifth mount overwrites the oldest.
    next_ = (next_ + 1) % kept_mounts;
}

mount_file_system_types& mount_file_system_types::get_for_thread() noexcept {
    thread_local mount_file_system_types types;
    return types;
}

}  // namespace nurvel
