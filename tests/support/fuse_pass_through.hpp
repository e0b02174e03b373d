#pragma once
// A FUSE file system of the test's own: a pass-through of a backing folder,
// served by the program support/fuse_pass_through_main.cpp (whose comment
// lists its knobs: --fail-flush=ENOSPC, --no-fallocate, --use-ino, ...), and
// mounted in the calling process's mount namespace. Tests mount it in a child
// that entered a private mount namespace, so that nothing outside sees it:
//
//   if (auto const why = fuse_pass_through::why_unavailable()) GTEST_SKIP() << *why;
//   expect_child_passes([&] {
//       if (!enter_private_mount_namespace() || !mount_tmpfs(backing, "1m")) return child_skipped;
//       fuse_pass_through const fuse(backing, mounted, {"--fail-flush=ENOSPC"});
//       if (!fuse.mounted()) return report_child_failure(fuse.failure());
//       ... the test, on files below `mounted` ...
//       return child_passed;
//   }, "no private mount namespace");
//
// The kernel keeps a file's pages until the file is opened again, and names
// and attributes for a second; remount() drops all of it (a new mount is a
// new superblock), as another machine that sees the backing files would; the
// knob --direct-io keeps no pages at all (and allows no shared writable
// mapping).
//
// The daemon ends with the process that mounted it, whatever ends that
// process. Close the files on the mount before it is unmounted: the unmount
// waits two seconds for them, then stops the daemon.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/small_file_system.hpp"

namespace nurvel::testing {

// A tmpfs of the given size ("1m", "300k") at the folder, for a backing
// folder that fills up; the caller has entered a private mount namespace.
inline bool mount_tmpfs(std::filesystem::path const& folder, std::string const& size) {
    return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

// A child's failure, said on its standard error, as its exit code.
inline int report_child_failure(std::string const& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
}

class fuse_pass_through {
public:
    static constexpr long super_magic = 0x65735546;  // FUSE_SUPER_MAGIC

    // Mounts the backing folder at the mount folder (both exist), waiting a
    // few seconds at most; mounted() says whether it came, failure() why not.
    fuse_pass_through(std::filesystem::path backing, std::filesystem::path mount_folder,
                      std::vector<std::string> knobs = {})
        : backing_(std::move(backing)), mount_folder_(std::move(mount_folder)), knobs_(std::move(knobs)) {
        start();
    }

    fuse_pass_through(fuse_pass_through const&) = delete;
    fuse_pass_through& operator=(fuse_pass_through const&) = delete;

    ~fuse_pass_through() { unmount(); }

    bool mounted() const noexcept { return daemon_ > 0; }
    std::string const& failure() const noexcept { return failure_; }

    // Unmounts and mounts again, with the same knobs: the kernel's pages,
    // names and attributes of the old mount are gone. Files open on the old
    // mount answer ENOTCONN from then on.
    bool remount() {
        unmount();
        return start();
    }

    // Detaches the mount and waits for the daemon, which ends once nothing
    // holds the mount any more; a daemon still serving open files after a
    // while is stopped.
    void unmount() noexcept {
        if (daemon_ <= 0) return;
        (void)::umount2(mount_folder_.c_str(), MNT_DETACH);
        int status = 0;
        if (!daemon_ended(std::chrono::seconds(2), status)) {
            ::kill(daemon_, SIGTERM);
            if (!daemon_ended(std::chrono::seconds(1), status)) {
                ::kill(daemon_, SIGKILL);
                (void)::waitpid(daemon_, &status, 0);
            }
        }
        daemon_ = -1;
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            std::fprintf(stderr, "the FUSE pass-through of %s ended badly (wait status %d): %s\n", backing_.c_str(),
                         status, daemon_output().c_str());
        }
        close_output();
    }

    // Why no test can mount a pass-through here (nothing where one can):
    // asked once a process, by mounting one in a child's private mount
    // namespace.
    static std::optional<std::string> const& why_unavailable() {
        static std::optional<std::string> const why = find_why_unavailable();
        return why;
    }

private:
    bool start() {
#ifndef NURVEL_TEST_FUSE_PROGRAM
        failure_ = "the test FUSE program was not built (fuse3 not found)";
        return false;
#else
        char const* const program = NURVEL_TEST_FUSE_PROGRAM;
        struct stat before {};
        if (::stat(mount_folder_.c_str(), &before) != 0) {
            failure_ = mount_folder_.string() + ": " + std::strerror(errno);
            return false;
        }
        output_ = ::memfd_create("fuse_pass_through_output", MFD_CLOEXEC);
        int const nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (output_ < 0 || nothing < 0) {
            failure_ = std::string("no descriptors for the FUSE daemon: ") + std::strerror(errno);
            if (nothing >= 0) ::close(nothing);
            close_output();
            return false;
        }
        std::vector<std::string> arguments = knobs_;
        arguments.insert(arguments.begin(), program);
        arguments.push_back(backing_.string());
        arguments.push_back(mount_folder_.string());
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t const starter = ::getpid();
        std::fflush(nullptr);
        pid_t const daemon = ::fork();
        if (daemon == 0) {
            // The daemon ends with the test's process, whatever ends it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != starter) ::_exit(126);
            ::dup2(nothing, 0);
            ::dup2(nothing, 1);
            ::dup2(output_, 2);
            // Nothing of the test's: a file of a mount it held would keep
            // that mount from ending.
            ::close_range(3, ~0U, 0);
            ::execv(program, argv.data());
            ::_exit(127);
        }
        ::close(nothing);
        if (daemon < 0) {
            failure_ = std::string("the FUSE daemon could not be started: ") + std::strerror(errno);
            close_output();
            return false;
        }
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(daemon, &status, WNOHANG) == daemon) {
                failure_ = "the FUSE pass-through could not be mounted: " + daemon_output();
                close_output();
                return false;
            }
            struct statfs file_system {};
            struct stat now {};
            if (::statfs(mount_folder_.c_str(), &file_system) == 0 && file_system.f_type == super_magic &&
                ::stat(mount_folder_.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
                daemon_ = daemon;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        daemon_ = daemon;
        unmount();
        failure_ = "the FUSE pass-through was not mounted within 5 seconds";
        return false;
#endif
    }

    bool daemon_ended(std::chrono::steady_clock::duration within, int& status) const noexcept {
        auto const deadline = std::chrono::steady_clock::now() + within;
        do {
            if (::waitpid(daemon_, &status, WNOHANG) == daemon_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // What the daemon said on its standard error, without the last newline.
    std::string daemon_output() const {
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while (output_ >= 0 && (got = ::pread(output_, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text.empty() ? "the FUSE daemon said nothing" : text;
    }

    void close_output() noexcept {
        if (output_ >= 0) ::close(output_);
        output_ = -1;
    }

    static std::optional<std::string> find_why_unavailable() {
#ifndef NURVEL_TEST_FUSE_PROGRAM
        return "the test FUSE program was not built (fuse3 not found)";
#else
        if (::access("/dev/fuse", F_OK) != 0) return "/dev/fuse is missing";
        int const device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (device < 0) return std::string("/dev/fuse can't be opened: ") + std::strerror(errno);
        ::close(device);
        int answer[2];
        if (::pipe2(answer, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
        std::fflush(nullptr);
        pid_t const child = ::fork();
        if (child == 0) {
            ::close(answer[0]);
            std::string why;
            if (!enter_private_mount_namespace()) {
                why = std::string("no private mount namespace: ") + std::strerror(errno);
            } else {
                std::string folder = (std::filesystem::temp_directory_path() / "nurvel-fuse-probe-XXXXXX").string();
                if (::mkdtemp(folder.data()) == nullptr) {
                    why = folder + ": " + std::strerror(errno);
                } else {
                    std::filesystem::path const backing = std::filesystem::path(folder) / "backing";
                    std::filesystem::path const mounted = std::filesystem::path(folder) / "mounted";
                    std::error_code ignored;
                    std::filesystem::create_directory(backing, ignored);
                    std::filesystem::create_directory(mounted, ignored);
                    {
                        fuse_pass_through const probe(backing, mounted);
                        if (!probe.mounted()) why = "mounting a FUSE file system is not permitted here: " + probe.failure();
                    }
                    std::filesystem::remove_all(folder, ignored);
                }
            }
            (void)!::write(answer[1], why.data(), why.size());
            ::_exit(0);
        }
        ::close(answer[1]);
        std::string why;
        char buffer[1024];
        ssize_t got = 0;
        while ((got = ::read(answer[0], buffer, sizeof buffer)) > 0) why.append(buffer, static_cast<size_t>(got));
        ::close(answer[0]);
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            return "the child that tried a FUSE mount failed";
        }
        if (!why.empty()) return why;
        return std::nullopt;
#endif
    }

    std::filesystem::path backing_;
    std::filesystem::path mount_folder_;
    std::vector<std::string> knobs_;
    pid_t daemon_ = -1;
    int output_ = -1;
    std::string failure_;
};

}  // namespace nurvel::testing
