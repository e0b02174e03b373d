#include "core/blocked_file_size_signal.hpp"

#include <cerrno>
#include <ctime>

#include <pthread.h>

namespace nurvel {
namespace {

// Whether a hold of the thread lives.
thread_local bool thread_holds = false;
// Whether a signal was pending when that hold began.
thread_local bool thread_hold_found_pending = false;

sigset_t make_file_size_signal_set() noexcept {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGXFSZ);
    return set;
}

}  // namespace

// Where SIGXFSZ was not held back, none can be pending for this thread: it
// would have been delivered. Only a thread that holds it back already pays
// for asking.
blocked_file_size_signal::blocked_file_size_signal() noexcept {
    if (thread_holds) {
        was_pending_ = thread_hold_found_pending;
        return;
    }
    sigset_t const only = make_file_size_signal_set();
    sigset_t before;
    if (::pthread_sigmask(SIG_BLOCK, &only, &before) != 0) {
        // Nothing held back: nothing to take back either.
        was_pending_ = true;
        return;
    }
    was_blocked_ = ::sigismember(&before, SIGXFSZ) == 1;
    if (was_blocked_) {
        int const kept = errno;
        sigset_t pending;
        was_pending_ = ::sigpending(&pending) != 0 || ::sigismember(&pending, SIGXFSZ) == 1;
        errno = kept;
    }
    outermost_ = true;
    thread_holds = true;
    thread_hold_found_pending = was_pending_;
}

blocked_file_size_signal::~blocked_file_size_signal() {
    if (!outermost_) return;
    thread_holds = false;
    if (was_blocked_) return;
    sigset_t const only = make_file_size_signal_set();
    (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

void blocked_file_size_signal::take_back(int error) const noexcept {
    if (error != EFBIG || was_pending_) return;
    int const kept = errno;
    sigset_t const only = make_file_size_signal_set();
    timespec const now{0, 0};
    while (::sigtimedwait(&only, nullptr, &now) < 0 && errno == EINTR) {
    }
    errno = kept;
}

}  // namespace nurvel
