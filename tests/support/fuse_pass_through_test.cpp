// The tests' FUSE pass-through: each knob does what the tests that rest on it
// take for granted, and the pass-through alone keeps a file system's promises.

#include "support/fuse_pass_through.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "support/child_process.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using testing::fuse_pass_through;

// Counts what did not hold, saying each on the child's standard error.
class checks {
public:
    // A failure is counted and the run goes on, so one run can report several broken promises;
    // steps after a failed one may then fail because of it.
    void expect(bool holds, std::string const& what) {
        if (holds) return;
        std::fprintf(stderr, "does not hold: %s\n", what.c_str());
        ++failed_;
    }
    // That the call answered -1 with the error.
    void expect_error(int returned, int error, std::string const& what) {
        // errno is copied before anything else runs here, since building the message could change
        // it. It counts only after -1: a call that returned 0 where ENOSPC was wanted is reported
        // as 0 with the text for error 0, not with a stale errno.
        int const got = returned == -1 ? errno : 0;
        expect(returned == -1 && got == error,
               what + " answered " + std::to_string(returned) + " (" + std::strerror(got) + "), not " +
                   std::strerror(error));
    }
    // This is the only way the result leaves the child: the count lives in the child's memory, so
    // the parent learns of it through the exit code, and the details through standard error.
    int exit_code() const { return failed_ == 0 ? testing::child_passed : 1; }

private:
    int failed_ = 0;
};

// Two views of one tree. The tests act on one side and look at the other, which tells what reached
// the backing file system from what the kernel merely remembers for the mount.
struct folders {
    std::filesystem::path backing;
    std::filesystem::path mounted;
};

// Runs the check in a child that mounts a pass-through with the knobs over a
// small tmpfs of its own.
void expect_on_pass_through(std::vector<std::string> const& knobs,
                            std::function<void(folders const&, fuse_pass_through&, checks&)> const& check) {
    // GTEST_SKIP returns from this helper, not from the test that called it: a test that calls the
    // helper twice comes here twice.
    if (auto const& why = fuse_pass_through::why_unavailable()) GTEST_SKIP() << *why;
    // Declared outside the child's lambda, so the folder outlives the whole run of the child and
    // is cleaned up by the parent's scope.
    testing::temporary_directory const folder;
    folders const where{folder.get_path() / "backing", folder.get_path() / "mounted"};
    // Both folders must exist before the child starts mounting, since each is a mount point: the
    // tmpfs goes over the first, FUSE over the second.
    std::filesystem::create_directory(where.backing);
    std::filesystem::create_directory(where.mounted);
    testing::expect_child_passes(
        [&] {
            // The order matters: the namespace comes first, so that the tmpfs and the FUSE mount
            // after it stay out of the rest of the system. The size of "1m" is relied on by the
            // first test, which expects 1024 * 1024 bytes from statfs and a write of 2 MiB that
            // does not fit.
            if (!testing::enter_private_mount_namespace() || !testing::mount_tmpfs(where.backing, "1m")) {
                return testing::child_skipped;
            }
            // Started only once the tmpfs is in place: the daemon opens the backing folder at its
            // start and works from that descriptor, so an earlier start would leave it on the
            // folder beneath the tmpfs.
            fuse_pass_through fuse(where.backing, where.mounted, knobs);
            if (!fuse.mounted()) return testing::report_child_failure(fuse.failure());
            checks results;
            check(where, fuse, results);
            return results.exit_code();
        },
        "no private mount namespace or tmpfs here");
}

// Reads once, and at most 64 bytes, so expected contents must be shorter than that. An open that
// fails gives its error as the text, which then differs from what the test expects; a read that
// fails gives an empty text. Each call opens the file anew, which on the mount also makes the
// kernel drop the pages it had cached.
std::string content_of(std::filesystem::path const& path) {
    std::string text(64, '\0');
    int const descriptor = ::open(path.c_str(), O_RDONLY);
    if (descriptor < 0) return std::string("cannot open: ") + std::strerror(errno);
    ssize_t const got = ::read(descriptor, text.data(), text.size());
    ::close(descriptor);
    text.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return text;
}

// Replaces the whole content, making the file if need be. It reports no failure itself; a check of
// the content afterwards shows whether the text arrived.
void put(std::filesystem::path const& path, std::string const& text) {
    int const descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (descriptor < 0) return;
    (void)!::write(descriptor, text.data(), text.size());
    ::close(descriptor);
}

// Follows symbolic links, and answers 0 when stat fails. Two failures would therefore compare
// equal, which is why the tests check that link() succeeded before they compare numbers.
ino_t inode_of(std::filesystem::path const& path) {
    struct stat attributes {};
    return ::stat(path.c_str(), &attributes) == 0 ? attributes.st_ino : 0;
}

// The steps build on one another: the file made first is cut, renamed and unlinked in turn, and
// its folder can be removed only once all of that has worked.
TEST(fuse_pass_through, passes_a_file_systems_calls_through_to_the_backing_folder) {
    expect_on_pass_through({}, [](folders const& where, fuse_pass_through&, checks& results) {
        std::filesystem::path const mounted = where.mounted;
        struct statfs file_system {};
        // The size comes from fstatvfs on the backing folder, so it must be that of the tmpfs:
        // with blocks of 4096 bytes, 256 * 4096 = 1048576.
        results.expect(::statfs(mounted.c_str(), &file_system) == 0 &&
                           file_system.f_type == fuse_pass_through::super_magic &&
                           file_system.f_blocks * file_system.f_bsize == 1024 * 1024,
                       "a FUSE mount that tells the backing tmpfs's size");

        results.expect(::mkdir((mounted / "folder").c_str(), 0750) == 0, "mkdir");
        put(mounted / "folder" / "file", "values");
        // Looked up on the backing side without an fsync first: the daemon turns the kernel's
        // write-back cache off, so a write has reached the backing file when it returns.
        results.expect(content_of(where.backing / "folder" / "file") == "values", "a write reaches the backing file");
        results.expect(content_of(mounted / "folder" / "file") == "values", "a read");
        // The form by path, for which the daemon has no open handle and uses the name relative to
        // its working folder. "values" cut to 3 bytes leaves "val", which the later steps count
        // on.
        results.expect(::truncate((mounted / "folder" / "file").c_str(), 3) == 0 &&
                           content_of(mounted / "folder" / "file") == "val",
                       "truncate");
        results.expect(::chmod((mounted / "folder" / "file").c_str(), 0600) == 0 &&
                           (std::filesystem::status(where.backing / "folder" / "file").permissions() ==
                            (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)),
                       "chmod");
        results.expect(::setxattr((mounted / "folder" / "file").c_str(), "user.kind", "raw", 3, 0) == 0,
                       "setxattr");
        // Zeroed and larger than the value, because the attribute is stored as 3 bytes without a
        // terminator and is compared as a C string below.
        char kind[8] = {};
        results.expect(::getxattr((where.backing / "folder" / "file").c_str(), "user.kind", kind, sizeof kind) == 3 &&
                           std::string(kind) == "raw",
                       "an extended attribute reaches the backing file");
        results.expect(::symlink("file", (mounted / "folder" / "link").c_str()) == 0 &&
                           std::filesystem::read_symlink(mounted / "folder" / "link") == "file",
                       "symlink and readlink");
        // The symbolic link still names "file" and dangles from here on. That does no harm to the
        // listing below, which reads names and does not follow links.
        results.expect(::rename((mounted / "folder" / "file").c_str(), (mounted / "folder" / "moved").c_str()) == 0 &&
                           content_of(where.backing / "folder" / "moved") == "val",
                       "rename");
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(mounted / "folder")) {
            names.push_back(entry.path().filename().string());
        }
        // readdir promises no order, so the names are sorted before they are compared.
        std::sort(names.begin(), names.end());
        results.expect(names == std::vector<std::string>{"link", "moved"}, "readdir");

        // An unlinked open file is gone at once, as on a local file system.
        int const held = ::open((mounted / "folder" / "moved").c_str(), O_RDONLY);
        // Without hard_remove, libfuse would rename the open file to a hidden name, and the
        // backing folder would not be empty.
        results.expect(::unlink((mounted / "folder" / "moved").c_str()) == 0 && ::unlink((mounted / "folder" / "link").c_str()) == 0 &&
                           std::filesystem::is_empty(where.backing / "folder"),
                       "unlink leaves nothing beside, even of an open file");
        char three[3];
        // The daemon reads through the descriptor it keeps for the handle and needs no path, so
        // the 3 bytes of "val" are still there after the name is gone.
        results.expect(::read(held, three, sizeof three) == 3, "a read of the unlinked open file");
        ::close(held);
        results.expect(::rmdir((mounted / "folder").c_str()) == 0, "rmdir");

        // Without knobs, nothing refuses what the knobs refuse.
        int const file = ::open((mounted / "whole").c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0644);
        results.expect(::write(file, "abc", 3) == 3 && ::fsync(file) == 0, "a write and fsync");
        results.expect(::fallocate(file, 0, 0, 8192) == 0, "fallocate");
        results.expect(::pread(file, three, sizeof three, 0) == 3, "a read in O_NONBLOCK mode");
        results.expect(::close(file) == 0, "close");
        put(mounted / "other", "other");
        results.expect(::renameat2(AT_FDCWD, (mounted / "whole").c_str(), AT_FDCWD, (mounted / "other").c_str(),
                                   RENAME_EXCHANGE) == 0 &&
                           content_of(mounted / "whole") == "other",
                       "RENAME_EXCHANGE");
        // Both names still exist after the exchange, so there is a target for RENAME_NOREPLACE to
        // refuse.
        results.expect_error(::renameat2(AT_FDCWD, (mounted / "whole").c_str(), AT_FDCWD,
                                         (mounted / "other").c_str(), RENAME_NOREPLACE),
                             EEXIST, "RENAME_NOREPLACE over a file");

        // No unnamed files, as libfuse serves none; shared mappings, as a
        // mapped scratch needs.
        results.expect_error(::open(mounted.c_str(), O_TMPFILE | O_RDWR, 0600), EOPNOTSUPP, "O_TMPFILE");
        int const mapped = ::open((mounted / "mapped").c_str(), O_RDWR | O_CREAT, 0644);
        // The file must have its size before it is mapped and touched: a store to a page wholly
        // past the end of the file raises SIGBUS.
        results.expect(::ftruncate(mapped, 4096) == 0, "ftruncate");
        void* const memory = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mapped, 0);
        results.expect(memory != MAP_FAILED, "a shared writable mapping");
        if (memory != MAP_FAILED) {
            std::memcpy(memory, "mapped", 6);
            // MS_SYNC waits until the page has been written through the daemon, so the backing
            // file can be checked while the mapping is still there. Only the start is compared, as
            // the rest of the page is zeros.
            results.expect(::msync(memory, 4096, MS_SYNC) == 0 && content_of(where.backing / "mapped").starts_with("mapped"),
                           "what a mapping holds reaches the backing file");
            ::munmap(memory, 4096);
        }
        ::close(mapped);

        // A nearly full backing file system is full through the mount too.
        std::vector<char> const lot(2 * 1024 * 1024, 'x');
        // The 2 MiB are twice the size of the tmpfs. The first write takes what still fits and
        // returns a short count; the second finds no room at all, and only then does ENOSPC
        // appear.
        int const filler = ::open((mounted / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ssize_t const written = ::write(filler, lot.data(), lot.size());
        results.expect(written >= 0 && static_cast<size_t>(written) < lot.size(), "a short write on the full disk");
        results.expect_error(static_cast<int>(::write(filler, lot.data(), lot.size())), ENOSPC,
                             "a write on the full disk");
        ::close(filler);
    });
}

TEST(fuse_pass_through, fail_flush_fails_close_and_sync_of_files_opened_for_writing) {
    expect_on_pass_through({"--fail-flush=ENOSPC"}, [](folders const& where, fuse_pass_through&, checks& results) {
        std::filesystem::path const path = where.mounted / "file";
        int const written = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        results.expect(::write(written, "values", 6) == 6, "the write itself");
        // The kernel sends a flush at each close of a descriptor, not only at the last one, so
        // closing the duplicate must fail while the file stays open through the other.
        int const duplicate = ::dup(written);
        results.expect_error(::fsync(written), ENOSPC, "fsync");
        results.expect_error(::fdatasync(written), ENOSPC, "fdatasync");
        results.expect_error(::close(duplicate), ENOSPC, "close of a duplicate");
        // Linux frees the descriptor even when close reports an error, so it is not closed again.
        results.expect_error(::close(written), ENOSPC, "close");
        results.expect(content_of(where.backing / "file") == "values", "the backing file has what was written");
        int const read_only = ::open(path.c_str(), O_RDONLY);
        // The daemon looks at the access mode of its own descriptor, and a read-only one passes
        // the knob by.
        results.expect(read_only >= 0 && ::close(read_only) == 0, "close of a file opened for reading");
    });
}

TEST(fuse_pass_through, a_hard_link_has_an_inode_number_of_its_own_unless_use_ino) {
    expect_on_pass_through({}, [](folders const& where, fuse_pass_through&, checks& results) {
        put(where.mounted / "file", "values");
        results.expect(::link((where.mounted / "file").c_str(), (where.mounted / "link").c_str()) == 0, "link");
        // Shows that the link is a real one on the backing side, so that differing numbers on the
        // mount come from libfuse and not from a copy.
        results.expect(inode_of(where.backing / "file") == inode_of(where.backing / "link"), "one backing inode");
        results.expect(inode_of(where.mounted / "file") != inode_of(where.mounted / "link"),
                       "two inode numbers through the mount");
    });
    // A second child with a fresh tmpfs, so the same names can be used again.
    expect_on_pass_through({"--use-ino"}, [](folders const& where, fuse_pass_through&, checks& results) {
        put(where.mounted / "file", "values");
        results.expect(::link((where.mounted / "file").c_str(), (where.mounted / "link").c_str()) == 0, "link");
        results.expect(inode_of(where.mounted / "file") == inode_of(where.mounted / "link") &&
                           inode_of(where.mounted / "file") == inode_of(where.backing / "file"),
                       "the backing inode number through the mount");
    });
}

TEST(fuse_pass_through, knobs_refuse_fallocate_links_and_exchanges) {
    expect_on_pass_through({"--no-fallocate", "--no-link", "--no-rename-exchange"},
                           [](folders const& where, fuse_pass_through&, checks& results) {
                               std::filesystem::path const file = where.mounted / "file";
                               put(file, "values");
                               // An exchange needs both names to exist; with one missing it would
                               // fail with ENOENT and say nothing about the knob.
                               put(where.mounted / "other", "other");
                               int const descriptor = ::open(file.c_str(), O_RDWR);
                               results.expect_error(::fallocate(descriptor, 0, 0, 8192), EOPNOTSUPP, "fallocate");
                               // glibc writes the blocks itself then.
                               results.expect(::posix_fallocate(descriptor, 0, 8192) == 0, "posix_fallocate");
                               ::close(descriptor);
                               results.expect_error(::link(file.c_str(), (where.mounted / "link").c_str()), EPERM,
                                                    "link");
                               results.expect_error(::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD,
                                                                (where.mounted / "other").c_str(), RENAME_EXCHANGE),
                                                    EINVAL, "RENAME_EXCHANGE");
                               // Carries no RENAME_EXCHANGE flag, so the knob lets it through, and
                               // it replaces "other".
                               results.expect(::rename(file.c_str(), (where.mounted / "other").c_str()) == 0,
                                              "a plain rename");
                           });
}

TEST(fuse_pass_through, nonblock_eagain_refuses_reads_in_nonblocking_mode_only) {
    expect_on_pass_through({"--nonblock-eagain"}, [](folders const& where, fuse_pass_through&, checks& results) {
        put(where.backing / "file", "values");
        int const descriptor = ::open((where.mounted / "file").c_str(), O_RDONLY | O_NONBLOCK);
        char buffer[6];
        results.expect_error(static_cast<int>(::read(descriptor, buffer, sizeof buffer)), EAGAIN,
                             "a read in O_NONBLOCK mode");
        // The kernel passes the open file's current flags with each read, so the change takes
        // effect without opening again. The refused read did not move the offset, so all 6 bytes
        // are still to come.
        results.expect(::fcntl(descriptor, F_SETFL, 0) == 0 && ::read(descriptor, buffer, sizeof buffer) == 6,
                       "a read once O_NONBLOCK is cleared");
        ::close(descriptor);
    });
}

TEST(fuse_pass_through, remount_shows_what_changed_behind_the_mount) {
    expect_on_pass_through({}, [](folders const& where, fuse_pass_through& fuse, checks& results) {
        put(where.mounted / "file", "before");
        results.expect(content_of(where.mounted / "file") == "before", "the first read");
        // Grown behind the mount, as by another machine: the kernel holds to
        // the size it knows (for a second), and reads no further.
        int const behind = ::open((where.backing / "file").c_str(), O_WRONLY | O_APPEND);
        (void)!::write(behind, "AFTER!", 6);
        ::close(behind);
        results.expect(fuse.remount(), "remount: " + fuse.failure());
        // The new mount starts with no remembered size: 6 + 6 = 12 bytes are read, where the old
        // size would have stopped the read after "before".
        results.expect(content_of(where.mounted / "file") == "beforeAFTER!", "the read after the remount");
    });
}

TEST(fuse_pass_through, direct_io_reads_past_the_page_cache) {
    expect_on_pass_through({"--direct-io"}, [](folders const& where, fuse_pass_through&, checks& results) {
        put(where.backing / "file", "before");
        int const descriptor = ::open((where.mounted / "file").c_str(), O_RDONLY);
        char text[7] = {};
        results.expect(::pread(descriptor, text, 6, 0) == 6 && std::string(text) == "before", "the first read");
        // Overwritten in place with as many bytes, so the size stays 6 and only the content can
        // tell a cached read from a fresh one.
        int const behind = ::open((where.backing / "file").c_str(), O_WRONLY);
        (void)!::pwrite(behind, "AFTER!", 6, 0);
        ::close(behind);
        // Opening the file again would drop cached pages even without the knob, so the same
        // descriptor has to be used to show what --direct-io does.
        results.expect(::pread(descriptor, text, 6, 0) == 6 && std::string(text) == "AFTER!",
                       "the second read, on the same descriptor");
        ::close(descriptor);
    });
}

TEST(fuse_pass_through, an_unknown_knob_is_a_failure_to_mount_that_says_why) {
    // The pass-through without knobs only provides the surroundings; the one under test is made
    // inside, on a folder of the same tmpfs.
    expect_on_pass_through({}, [](folders const& where, fuse_pass_through&, checks& results) {
        std::filesystem::path const other = where.backing / "other";
        std::filesystem::create_directory(other);
        // The name is not in the daemon's table of errors, so it prints its complaint and the
        // usage and exits with 2 before it opens a folder or mounts anything.
        fuse_pass_through const wrong(where.backing, other, {"--fail-flush=EWHATEVER"});
        results.expect(!wrong.mounted() && wrong.failure().find("unknown error name") != std::string::npos,
                       "a failure that says what the daemon said: " + wrong.failure());
    });
}

}  // namespace
}  // namespace nurvel
