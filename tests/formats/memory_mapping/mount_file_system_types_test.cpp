#include "formats/memory_mapping/mount_file_system_types.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "formats/memory_mapping/file_system_calls.hpp"

namespace nurvel {
namespace {

struct opened_file {
    std::string path;
    int descriptor;
};

// Files on more mounts of numbered devices than a thread keeps, each asked
// in turn several times over: every answer is the mount's own file system,
// whatever was asked before it, and the status is fstat's.
TEST(mount_file_system_types, each_mount_gets_its_own_file_systems_type_whatever_was_asked_before) {
    std::vector<opened_file> files;
    for (char const* path : {"/proc/self/status", "/sys/kernel", "/dev/null", "/dev/shm", "/dev/pts", "/proc/self/fd",
                             "/run"}) {
        int const descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (descriptor >= 0) files.push_back({path, descriptor});
    }
    std::vector<std::uint64_t> mounts;
    for (int round = 0; round < 3; ++round) {
        for (opened_file const& file : files) {
            SCOPED_TRACE(file.path);
            struct stat status {};
            std::uint64_t mount = 0;
            ASSERT_EQ(get_status_and_mount(file.descriptor, status, mount), 0);
            struct stat expected {};
            ASSERT_EQ(::fstat(file.descriptor, &expected), 0);
            EXPECT_EQ(status.st_dev, expected.st_dev);
            EXPECT_EQ(status.st_ino, expected.st_ino);
            EXPECT_EQ(status.st_mode, expected.st_mode);
            EXPECT_EQ(status.st_uid, expected.st_uid);
            EXPECT_EQ(status.st_gid, expected.st_gid);
            EXPECT_EQ(status.st_size, expected.st_size);
            if (round == 0) mounts.push_back(mount);
            long type = 0;
            ASSERT_EQ(file_system_calls::get_system().get_file_system_type(file.descriptor, status.st_dev, mount, type),
                      0);
            struct statfs system {};
            ASSERT_EQ(::fstatfs(file.descriptor, &system), 0);
            if (major(status.st_dev) == 0) {
                EXPECT_EQ(type, static_cast<long>(system.f_type)) << std::hex << type;
            }
        }
    }
    // The same mount has one id; /proc gave two of the files.
    if (files.size() >= 6 && files[0].path == "/proc/self/status" && files[5].path == "/proc/self/fd" &&
        mounts[0] != 0) {
        EXPECT_EQ(mounts[0], mounts[5]);
    }
    for (opened_file const& file : files) ::close(file.descriptor);
}

// An unknown mount is never answered from what was kept.
TEST(mount_file_system_types, keeps_the_last_mounts_and_never_answers_for_an_unknown_one) {
    mount_file_system_types types;
    long type = 0;
    types.keep(0, 7);
    EXPECT_FALSE(types.find(0, type));
    for (std::uint64_t mount = 1; mount <= 5; ++mount) types.keep(mount, static_cast<long>(mount * 10));
    EXPECT_FALSE(types.find(1, type));
    for (std::uint64_t mount = 2; mount <= 5; ++mount) {
        ASSERT_TRUE(types.find(mount, type));
        EXPECT_EQ(type, static_cast<long>(mount * 10));
    }
}

}  // namespace
}  // namespace nurvel
