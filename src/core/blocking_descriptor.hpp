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

// The same for a descriptor opened with no status flag but O_NONBLOCK (no
// O_APPEND, O_DIRECT, O_NOATIME or O_ASYNC): the flags are known, and one
// call sets them, where every small file read would ask for them first.
inline int make_blocking_from_nonblocking_only(int descriptor) noexcept {
    return ::fcntl(descriptor, F_SETFL, 0) == 0 ? 0 : errno;
}

}  // namespace nurvel
