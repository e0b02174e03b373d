#pragma once
// Files are opened without waiting (O_NONBLOCK), so that a FIFO or a device
// at the path does not hold the open up; a regular file's descriptor is then
// made to wait on its reads and writes again. Local file systems ignore the
// flag on regular files, but a FUSE file system may honour it and answer
// EAGAIN wherever its bytes are not at hand yet. Internal.

#include <cerrno>

#include <fcntl.h>

namespace nurvel {

// 0, or the error number where the flags can't be changed.
inline int make_blocking(int descriptor) noexcept {
    int const flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0) return errno;
    if ((flags & O_NONBLOCK) == 0) return 0;
    return ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0 ? 0 : errno;
}

}  // namespace nurvel
