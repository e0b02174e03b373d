#pragma once
// A small ext2 file system of the test's own, for what a file system without
// fallocate does: made by mkfs.ext2 (e2fsprogs) in an image file, attached
// to a free loop device that detaches itself, and mounted in the calling
// process's private mount namespace, so that nothing outside the process
// sees it. Takes root and a loop device; meant for a forked child.

#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/small_file_system.hpp"

namespace nurvel::testing {

// Makes an ext2 file system of the size in the image file and mounts it at
// the folder; false where the machine can't (not root, no mkfs.ext2, no
// free loop device).
inline bool mount_ext2_file_system(std::string const& image, std::string const& folder, std::uint64_t size) {
    if (::geteuid() != 0 || !enter_private_mount_namespace()) return false;
    int const backing = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (backing < 0) return false;
    bool made = ::ftruncate(backing, static_cast<off_t>(size)) == 0;
    if (made) {
        pid_t const child = ::fork();
        if (child == 0) {
            int const null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // One-kilobyte blocks, no room kept for root, as few inodes as it
            // takes: the free space is what the test sees.
            ::execlp("mkfs.ext2", "mkfs.ext2", "-q", "-F", "-b", "1024", "-m", "0", "-N", "64", image.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        made = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    bool mounted = false;
    int const control = made ? ::open("/dev/loop-control", O_RDWR | O_CLOEXEC) : -1;
    for (int attempt = 0; control >= 0 && attempt < 8 && !mounted; ++attempt) {
        int const number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        std::string const device = "/dev/loop" + std::to_string(number);
        int const loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) break;
        // Another process may take the device first.
        bool const taken = ::ioctl(loop, LOOP_SET_FD, backing) != 0;
        bool const busy = taken && errno == EBUSY;
        if (!taken) {
            loop_info64 info{};
            info.lo_flags = LO_FLAGS_AUTOCLEAR;
            (void)::ioctl(loop, LOOP_SET_STATUS64, &info);
            mounted = ::mount(device.c_str(), folder.c_str(), "ext2", 0, nullptr) == 0;
            if (!mounted) (void)::ioctl(loop, LOOP_CLR_FD, 0);
        }
        ::close(loop);
        if (!busy) break;
    }
    if (control >= 0) ::close(control);
    ::close(backing);
    return mounted;
}

}  // namespace nurvel::testing
