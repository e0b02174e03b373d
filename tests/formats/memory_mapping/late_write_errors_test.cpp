#include "formats/memory_mapping/late_write_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

// The system's answer for the folders a machine writes to most: a disk's
// file system without asking, tmpfs by its type. Both tell of a write
// error when the write is made.
TEST(late_write_errors, the_local_file_systems_here_tell_of_write_errors_at_write_time) {
    testing::temporary_directory const folder;
    std::vector<std::string> folders{folder.get_path().string()};
    if (::access("/dev/shm", W_OK) == 0) folders.push_back("/dev/shm");
    for (std::string const& place : folders) {
        SCOPED_TRACE(place);
        int const descriptor = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        struct stat status {};
        ASSERT_EQ(::fstat(descriptor, &status), 0);
        long type = -1;
        EXPECT_EQ(file_system_calls::get_system().get_file_system_type(descriptor, status.st_dev, 0, type), 0);
        if (major(status.st_dev) != 0) {
            EXPECT_EQ(type, block_device_file_system_type);
        }
        EXPECT_EQ(get_write_error_report(type), write_error_report::at_write) << std::hex << type;
        EXPECT_EQ(take_late_write_error(descriptor, status.st_dev), 0);
        EXPECT_FALSE(tells_write_errors_late(descriptor));
        ::close(descriptor);
    }
}

}  // namespace
}  // namespace nurvel
