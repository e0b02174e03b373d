/*
 * Turns byte ranges of a scratch file into fcntl requests on one descriptor. Locking, trying and
 * unlocking all go through set, which gives back an error number; lock and try_lock pass it to
 * fail to be thrown, while unlock drops it so that a guard's destructor can call it.
 */
#include "scratch/scratch_file_range_lock.hpp"

#include <cerrno>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <nurvel/exceptions.hpp>

#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"

namespace nurvel {

scratch_file_range_lock::scratch_file_range_lock(std::string path, int descriptor) noexcept
    : path_(std::move(path)), descriptor_(descriptor) {}

scratch_file_range_lock::~scratch_file_range_lock() { (void)::close(descriptor_); }

int scratch_file_range_lock::set(int command, short type, std::uint64_t offset, std::uint64_t length) const noexcept {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // The offset is checked first so that the subtraction can't wrap: an offset of largest with a
    // length of 1 gives 1 > 0 and is refused. A length of 0 passes, and fcntl takes it as reaching
    // to the file's end, however far that grows.
    if (offset > largest || length > largest - offset) return EINVAL;
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = static_cast<off_t>(offset);
    request.l_len = static_cast<off_t>(length);
    // Open-file-description locks require a process id of 0.
    request.l_pid = 0;
    // A signal can interrupt the wait of F_OFD_SETLKW; the request is then made again.
    while (::fcntl(descriptor_, command, &request) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

void scratch_file_range_lock::lock(std::uint64_t offset, std::uint64_t length, bool exclusive,
                                   char const* caller) const {
    int const error = set(F_OFD_SETLKW, exclusive ? F_WRLCK : F_RDLCK, offset, length);
    if (error != 0) fail(caller, error);
}

bool scratch_file_range_lock::try_lock(std::uint64_t offset, std::uint64_t length, bool exclusive,
                                       char const* caller) const {
    int const error = set(F_OFD_SETLK, exclusive ? F_WRLCK : F_RDLCK, offset, length);
    // POSIX allows either number for a range that another holds.
    if (error == EAGAIN || error == EACCES) return false;
    if (error != 0) fail(caller, error);
    return true;
}

// Locks are not counted: one call frees the range however often this open file locked it.
void scratch_file_range_lock::unlock(std::uint64_t offset, std::uint64_t length) const noexcept {
    (void)set(F_OFD_SETLK, F_UNLCK, offset, length);
}

void scratch_file_range_lock::fail(char const* caller, int error) const {
    throw image_file_error(
        give_system_reason(display_path(path_) + ": " + caller + ": The file could not be locked.", error));
}

}  // namespace nurvel
