/*
 * Sorts file systems by when they report a failed write, from the type number that fstatfs gives.
 * The descriptor query reduces this to whether an error can come after the write itself.
 */
#include "core/late_write_error_file_system.hpp"

#include <cerrno>
#include <cstdint>

#include <linux/magic.h>
#include <sys/vfs.h>

namespace nurvel {
namespace {

// Not in <linux/magic.h>.
constexpr std::uint32_t zfs_super_magic = 0x2FC12FC1u;
constexpr std::uint32_t bcachefs_super_magic = 0xCA451A4Eu;

}  // namespace

write_error_report get_write_error_report(long file_system_type) noexcept {
    // Compared as 32 bits, so a type with its top bit set, such as 0xCA451A4E, matches even if
    // sign-extended in a long.
    switch (static_cast<std::uint32_t>(file_system_type)) {
    case block_device_file_system_type:
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    // Writes go to a file of the upper layer, which is local.
    case OVERLAYFS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case zfs_super_magic:
    case bcachefs_super_magic:
        return write_error_report::at_write;
    case FUSE_SUPER_MAGIC:
        return write_error_report::at_close;
    // An unlisted type gets the latest report, so its writes aren't taken as settled early.
    default:
        return write_error_report::at_sync;
    }
}

bool tells_write_errors_late(int descriptor) noexcept {
    struct statfs system {};
    int result;
    do {
        result = ::fstatfs(descriptor, &system);
    } while (result != 0 && errno == EINTR);
    // A failed fstatfs counts as late, and f_type is then not read.
    return result != 0 || get_write_error_report(static_cast<long>(system.f_type)) != write_error_report::at_write;
}

}  // namespace nurvel
