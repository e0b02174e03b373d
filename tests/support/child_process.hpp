#pragma once
// Runs part of a test in a forked child, for what the test process must not
// suffer itself: a file-size limit, a private mount, a fault. The child
// reports through its exit code.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/small_file_system.hpp"

namespace nurvel::testing {

// Fails the test unless the body answers child_passed; child_skipped skips
// it with the reason. A child that dies of a signal or raises fails it.
inline void expect_child_passes(std::function<int()> const& body, std::string const& skip_reason) {
    std::fflush(nullptr);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        int code = 125;
        try {
            code = body();
        } catch (std::exception const& error) {
            std::fprintf(stderr, "unexpected exception: %s\n", error.what());
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == child_skipped) GTEST_SKIP() << skip_reason;
    EXPECT_EQ(WEXITSTATUS(status), child_passed);
}

// A child that runs the body, handed the write end of a pipe, and never
// returns from it; the parent goes on once the child has written a byte
// there (ready), or has ended without (not ready).
struct signalling_child {
    pid_t id;
    bool ready;
};

inline signalling_child start_signalling_child(std::function<void(int)> const& body) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {-1, false};
    std::fflush(nullptr);
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        body(pipe_ends[1]);
        ::_exit(3);
    }
    ::close(pipe_ends[1]);
    char byte = 0;
    bool const ready = child > 0 && ::read(pipe_ends[0], &byte, 1) == 1;
    ::close(pipe_ends[0]);
    return {child, ready};
}

// Kills the child at once and waits for it.
inline void kill_child(pid_t child) {
    if (child <= 0) return;
    ::kill(child, SIGKILL);
    int status = 0;
    (void)::waitpid(child, &status, 0);
}

}  // namespace nurvel::testing
