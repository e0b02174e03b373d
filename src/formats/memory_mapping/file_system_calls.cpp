/*
 * Makes the Linux calls for replacing a file, handing the result and errno of the plain ones
 * straight back to the caller. Two queries keep memory between calls: the ACL read by name stops
 * asking once the kernel has refused it, and the file system type comes from the device number or
 * the types kept by mount before fstatfs is tried. The rename hooks do nothing here and exist to
 * be overridden.
 */
#include "formats/memory_mapping/file_system_calls.hpp"

#include "core/late_write_error_file_system.hpp"
#include "formats/memory_mapping/mount_file_system_types.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace nurvel {

int file_system_calls::open_unnamed(int folder, mode_t mode) noexcept {
    // Without O_EXCL, so that the unnamed file can still be given a name by linkat.
    return ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

int file_system_calls::link(char const* from, int folder, char const* name) noexcept {
    // Fails with EEXIST where the name is taken: linkat never replaces an entry.
    return ::linkat(AT_FDCWD, from, folder, name, AT_SYMLINK_FOLLOW);
}

int file_system_calls::link_to_free_path(char const* from, int folder, char const* name) noexcept {
    return ::linkat(AT_FDCWD, from, folder, name, AT_SYMLINK_FOLLOW);
}

int file_system_calls::rename(int from_folder, char const* from, int to_folder, char const* to,
                              unsigned flags) noexcept {
    return ::renameat2(from_folder, from, to_folder, to, flags);
}

int file_system_calls::make_folder(int parent, char const* name, mode_t mode) noexcept {
    return ::mkdirat(parent, name, mode);
}

int file_system_calls::set_access_acl(int descriptor, void const* value, std::size_t size) noexcept {
    return ::fsetxattr(descriptor, "system.posix_acl_access", value, size, 0);
}

namespace {

// The C library of the build may not know its number yet. Most
// architectures share the numbers of calls this recent; those that offset
// them (alpha, MIPS, x32, ia64) use the fall-back until their C library
// names it, rather than make whatever call 464 is there.
#if defined(SYS_getxattrat)
constexpr long getxattrat_call = SYS_getxattrat;
#elif (defined(__x86_64__) && !defined(__ILP32__)) || defined(__i386__) || defined(__aarch64__) || \
    defined(__arm__) || defined(__riscv) || defined(__powerpc__) || defined(__s390__) || defined(__loongarch__)
constexpr long getxattrat_call = 464;
#else
// Negative, so that get_access_acl_at answers ENOSYS without a system call.
constexpr long getxattrat_call = -1;
#endif

// Laid out as the kernel reads it: 8 + 4 + 4 = 16 bytes without padding, the size passed along
// with the call.
struct xattr_arguments {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};

// Shared by all threads and only ever set. Relaxed order is enough, as it guards no other data: a
// thread that sees it late makes one more refused call.
std::atomic<bool> lacks_getxattrat{false};

}  // namespace

ssize_t file_system_calls::get_access_acl_at(int folder, char const* name, void* value, std::size_t size) noexcept {
    if (getxattrat_call < 0 || lacks_getxattrat.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    xattr_arguments arguments{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
    auto const result = static_cast<ssize_t>(
        ::syscall(getxattrat_call, folder, name, AT_SYMLINK_NOFOLLOW, "system.posix_acl_access", &arguments,
                  sizeof arguments));
    // A system call filter may refuse with EPERM, so both become ENOSYS. Other errors, such as
    // ENODATA for a file without an ACL, keep their errno and leave the call in use.
    if (result < 0 && (errno == ENOSYS || errno == EPERM)) {
        lacks_getxattrat.store(true, std::memory_order_relaxed);
        errno = ENOSYS;
    }
    return result;
}

int file_system_calls::get_file_system_type(int descriptor, dev_t device, std::uint64_t mount,
                                            long& type) noexcept {
    // Device 8:1 is answered here; 0:45, as network and memory file systems have, goes on to the
    // lookup.
    if (major(device) != 0) {
        type = block_device_file_system_type;
        return 0;
    }
    mount_file_system_types& seen = mount_file_system_types::get_for_thread();
    if (seen.find(mount, type)) return 0;
    struct statfs system {};
    // On failure the type is left unset and nothing is kept, so the next file of the mount asks
    // again.
    if (::fstatfs(descriptor, &system) != 0) return -1;
    type = static_cast<long>(system.f_type);
    seen.keep(mount, type);
    return 0;
}

int file_system_calls::sync_data(int descriptor) noexcept { return ::fdatasync(descriptor); }

// Not to be repeated on failure: Linux frees the descriptor even then, and another thread may
// already have its number.
int file_system_calls::close(int descriptor) noexcept { return ::close(descriptor); }

void file_system_calls::before_rename(std::string const&, std::string const&, std::string const&) {}

void file_system_calls::after_rename(std::string const&, std::string const&) {}

file_system_calls& file_system_calls::get_system() noexcept {
    static file_system_calls system;
    return system;
}

}  // namespace nurvel
