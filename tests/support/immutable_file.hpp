#pragma once
// A file made immutable for a while, for the tests of what a file that can't
// be changed or removed does to the steps that would.

#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace nurvel::testing {

// Makes a file that not even root can remove while the object lives, where
// the file system and the process's rights allow; is_set tells whether.
class immutable_file {
public:
    explicit immutable_file(std::string path) : path_(std::move(path)) { is_set_ = set_flag(true); }
    immutable_file(immutable_file const&) = delete;
    immutable_file& operator=(immutable_file const&) = delete;
    ~immutable_file() {
        if (is_set_) (void)set_flag(false);
    }
    bool is_set() const noexcept { return is_set_; }

private:
    bool set_flag(bool on) const {
        int const descriptor = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) return false;
        int flags = 0;
        bool done = ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(descriptor);
        return done;
    }

    std::string path_;
    bool is_set_ = false;
};

}  // namespace nurvel::testing
