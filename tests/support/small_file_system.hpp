#pragma once
// A one-megabyte file system of the test's own, for the tests that fill a
// disk, and a process without /proc: mounted in a child process's private
// mount namespace, so nothing outside the child sees it. The child reports
// through its exit code.

#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

namespace nurvel::testing {

// Exit codes of a child that fills a small file system.
inline constexpr int child_passed = 0;
inline constexpr int child_skipped = 77;

// A mount namespace of the process's own, in which what it mounts stays.
inline bool enter_private_mount_namespace() {
    // Superusers need no user namespace; others map themselves to root in one.
    if (::unshare(CLONE_NEWNS) != 0) {
        uid_t const uid = ::geteuid();
        gid_t const gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        auto const write_text = [](char const* path, std::string const& text) {
            int const descriptor = ::open(path, O_WRONLY);
            if (descriptor < 0) return false;
            bool const written = ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::close(descriptor);
            return written;
        };
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return false;
        }
    }
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

inline bool mount_small_file_system(char const* folder) {
    return enter_private_mount_namespace() && ::mount("tmpfs", folder, "tmpfs", 0, "size=1m") == 0;
}

// Hides /proc from the process, as where it is not mounted (containers,
// chroots): an empty file system is mounted over it.
inline bool hide_proc() {
    return enter_private_mount_namespace() && ::mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") == 0 &&
           ::access("/proc/self", F_OK) != 0;
}

}  // namespace nurvel::testing
