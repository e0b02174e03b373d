#pragma once
// Holds back, on the calling thread while it lives, the signal a file-size
// limit (RLIMIT_FSIZE) raises (SIGXFSZ), whose default disposition ends the
// process: a write or a sizing past the limit then only fails with EFBIG,
// which the writer reports as any other failed write. The signal such a call
// raised is taken back unless one was pending already; the process's
// disposition is never changed, and the thread's mask is as it was once the
// hold ends. A hold within another on the same thread costs nothing, so a
// writer may hold the signal back around a page that libtiff writes in many
// calls, each held back too. A process-directed SIGXFSZ sent while every
// thread holds it back may be taken back instead of a call's own. Internal.

#include <csignal>

namespace nurvel {

class blocked_file_size_signal {
public:
    blocked_file_size_signal() noexcept;
    blocked_file_size_signal(blocked_file_size_signal const&) = delete;
    blocked_file_size_signal& operator=(blocked_file_size_signal const&) = delete;
    ~blocked_file_size_signal();

    // After a call held back that failed with the error (an errno value):
    // EFBIG raised the signal, which is taken back. Keeps errno.
    void take_back(int error) const noexcept;

private:
    // Whether the thread held SIGXFSZ back already (or this hold is within
    // another), and whether one was pending then.
    bool was_blocked_ = true;
    bool was_pending_ = false;
    bool outermost_ = false;
};

}  // namespace nurvel
