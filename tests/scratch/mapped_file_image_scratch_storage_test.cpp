/*
 * Exercises the file-backed scratch storage against the real file system. A test makes paths in a
 * temporary directory or on a mounted file system, creates a storage there, and checks the mapped
 * memory, the bytes left in the file, or the text of the image_file_error. The expected texts are
 * built from prefix_of, so path and function name are checked along with the cause. Tests that
 * mount a file system or change process limits run in a child, whose lambda returns child_passed,
 * child_skipped or a small number that tells which step failed.
 */
#include <nurvel/exceptions.hpp>
#include <nurvel/image_scratch.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "scratch/mapped_file_image_scratch_storage.hpp"
#include "support/child_process.hpp"
#include "support/ext2_file_system.hpp"
#include "support/scratch_test_support.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using bytes_t = std::vector<unsigned char>;
using testing::message_of;
using testing::read_file_bytes;
using testing::write_file_bytes;

// The start shared by the expected error texts. Comparing against it pins the path as well as the
// cause, so an error about another file would not pass.
std::string prefix_of(std::string const& path) { return path + ": create_mapped_file_image_scratch_storage: "; }

// A longer file is cut to the size and a shorter one grows with zeros: seven bytes at size 3 leave
// {1, 2, 3}, and {1, 2} at size 5 becomes {1, 2, 0, 0, 0}.
TEST(mapped_file_image_scratch_storage, sizes_the_file_keeping_the_bytes_below_the_size) {
    testing::temporary_directory directory;
    struct case_ {
        bytes_t before;  // empty: no file
        std::uint64_t size;
        bytes_t after;
    };
    case_ const cases[] = {
        {{}, 5, {0, 0, 0, 0, 0}},
        {{1, 2, 3, 4, 5, 6, 7}, 3, {1, 2, 3}},
        {{1, 2}, 5, {1, 2, 0, 0, 0}},
        {{9, 8, 7}, 3, {9, 8, 7}},
    };
    int number = 0;
    for (case_ const& c : cases) {
        // A name of its own for each case, so that the bytes of an earlier case can not pass for
        // those of a later one.
        std::string const path = directory.path_of("storage-" + std::to_string(number++));
        if (!c.before.empty()) write_file_bytes(path, c.before);
        // Starts from values that no case expects, so a call that leaves it alone fails the check
        // below, also in the first case, where no file existed and the size has to come back as 0.
        scratch_file_previous previous{99, 99};
        {
            auto const storage =
                create_mapped_file_image_scratch_storage(path, c.size, scratch_file_origin::caller, nullptr, previous);
            // The const reference selects the const get_data(), which has to give the same address
            // as the other one.
            image_scratch_storage const& view = *storage;
            EXPECT_EQ(storage->get_size(), c.size);
            EXPECT_EQ(storage->get_data(), view.get_data());
            EXPECT_EQ(bytes_t(view.get_data(), view.get_data() + c.size), c.after);
            // Written through the mapping and never flushed.
            storage->get_data()[0] = 0xee;
        }
        // The storage has been destroyed at the end of the block above, so what follows sees only
        // what it left behind. For the second case that is a previous size of 7 and the bytes
        // {0xee, 2, 3}.
        EXPECT_EQ(previous.size, c.before.size());
        bytes_t expected = c.after;
        expected[0] = 0xee;
        EXPECT_EQ(read_file_bytes(path), expected);
    }
}

// The size is checked first: a request for no bytes leaves no empty file behind at a path that
// could have been created.
TEST(mapped_file_image_scratch_storage, refuses_no_bytes_before_touching_the_file_system) {
    testing::temporary_directory directory;
    std::string const path = directory.path_of("empty");
    EXPECT_EQ(message_of<image_file_error>([&] { create_mapped_file_image_scratch_storage(path, 0); }),
              prefix_of(path) + "A file of no bytes can not be mapped.");
    EXPECT_FALSE(std::filesystem::exists(path));

    // With a valid size the call does reach the file system, and a missing parent folder shows up
    // as a failure to create the file.
    std::string const missing = directory.path_of("no-such-folder/file");
    EXPECT_EQ(message_of<image_file_error>([&] { create_mapped_file_image_scratch_storage(missing, 8); }),
              prefix_of(missing) + "The file could not be created.");
}

TEST(mapped_file_image_scratch_storage, never_writes_through_a_link_or_into_anything_but_a_regular_file) {
    testing::temporary_directory directory;
    std::string const target = directory.path_of("victim");
    // Ten bytes, more than the 4 asked for below and fewer than the 1 MiB, so following a link to
    // them would change their number in either loop.
    bytes_t const victim = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    write_file_bytes(target, victim);
    std::string const link = directory.path_of("planted.nurvel-scratch");
    std::filesystem::create_symlink(target, link);
    // Points at a name that does not exist. An open that followed it and created its target would
    // leave a file called nowhere, which is checked for after both loops.
    std::string const dangling = directory.path_of("dangling");
    std::filesystem::create_symlink(directory.path_of("nowhere"), dangling);
    std::string const hard_link = directory.path_of("hard.nurvel-scratch");
    // A hard link is itself a regular file, so the file type can not give it away and it gets a
    // message of its own.
    std::filesystem::create_hard_link(target, hard_link);
    std::string const fifo = directory.path_of("fifo");
    // Opening a FIFO for reading or for writing alone can block until the other end is opened, so
    // the refusal must also come without waiting for a peer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string const folder = directory.path_of("folder");
    std::filesystem::create_directory(folder);

    // Entries of a shared directory: all planted, all refused.
    std::string const not_regular = "The path names something other than a regular file.";
    std::string const hard_linked = "The file has another name (a hard link) and is not written through.";
    struct refusal {
        std::string path;
        std::string message;
    };
    refusal const refusals[] = {
        {link, not_regular}, {dangling, not_regular}, {fifo, not_regular}, {folder, not_regular},
        {hard_link, hard_linked}};
    for (refusal const& r : refusals) {
        scratch_file_previous previous;
        EXPECT_EQ(message_of<image_file_error>([&] {
                      create_mapped_file_image_scratch_storage(r.path, 4, scratch_file_origin::shared_directory,
                                                               nullptr, previous);
                  }),
                  prefix_of(r.path) + r.message);
    }
    EXPECT_EQ(read_file_bytes(target), victim);
    EXPECT_FALSE(std::filesystem::exists(directory.path_of("nowhere")));

    // A path of the caller's own choosing is not followed through a link
    // either, which another user may have planted in a folder they share;
    // one more name of a file is the caller's to give.
    for (std::string const& path : {link, dangling, fifo, folder}) {
        // No origin is passed here, and the default treats the path as the caller's own. The four
        // kinds of entry are refused as before; only the hard link is judged differently.
        EXPECT_EQ(message_of<image_file_error>([&] { create_mapped_file_image_scratch_storage(path, 1 << 20); }),
                  prefix_of(path) + not_regular);
    }
    EXPECT_EQ(read_file_bytes(target), victim);
    EXPECT_FALSE(std::filesystem::exists(directory.path_of("nowhere")));
    // The temporary storage ends with the statement. Both names share one file, so the target
    // shows the write at index 1 and the growth from ten bytes to twelve.
    create_mapped_file_image_scratch_storage(hard_link, 12)->get_data()[1] = 0xdd;
    EXPECT_EQ(read_file_bytes(target), (bytes_t{1, 0xdd, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}));
}

// Ownership is judged before anything else about the mapping: a file of another user is refused
// even in a closed folder, while a file that others may write is accepted there, because the
// folder keeps them from reaching it.
TEST(mapped_file_image_scratch_storage, maps_only_a_file_of_the_users_own_and_makes_one_that_only_the_user_can_open) {
    testing::temporary_directory directory;
    // A folder that others may pass through, and one that keeps them out.
    std::string const open_folder = directory.path_of("open");
    std::string const closed_folder = directory.path_of("closed");
    std::filesystem::create_directory(open_folder);
    std::filesystem::create_directory(closed_folder);
    // Set by chmod because the modes given at creation are subject to the umask of whoever runs
    // the test.
    ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(closed_folder.c_str(), 0700), 0);
    bool const superuser = ::geteuid() == 0;
    struct case_ {
        char const* what;
        std::string folder;
        mode_t mode;
        bool given_away;  // to another user, which only the superuser can do
        char const* cause;  // null where the file is mapped
    };
    case_ const cases[] = {
        {"the user's, 0600", open_folder, 0600, false, nullptr},
        {"the user's, 0644", open_folder, 0644, false, nullptr},
        {"writable by the group", open_folder, 0664, false, "Other users can write to it"},
        {"writable by all", open_folder, 0666, false, "Other users can write to it"},
        {"writable by all in a folder that keeps others out", closed_folder, 0666, false, nullptr},
        {"another user's", open_folder, 0600, true, "It belongs to another user"},
        {"another user's in a folder that keeps others out", closed_folder, 0666, true, "It belongs to another user"},
    };
    for (scratch_file_origin const origin : {scratch_file_origin::caller, scratch_file_origin::shared_directory}) {
        for (case_ const& c : cases) {
            SCOPED_TRACE(c.what);
            // Without superuser rights the file can not be given away, so these cases are left out
            // and the others still run.
            if (c.given_away && !superuser) continue;
            std::string const path = c.folder + "/planted";
            bytes_t const planted{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
            write_file_bytes(path, planted);
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            if (c.given_away) {
                // This runs only as user 0, so id 4252 is sure to be another user.
                ASSERT_EQ(::chown(path.c_str(), 4252, 4252), 0);
            }
            scratch_file_previous previous;
            if (c.cause == nullptr) {
                // The mapped size of 4 cuts the ten planted bytes, so only the size of the storage
                // is checked here.
                EXPECT_EQ(create_mapped_file_image_scratch_storage(path, 4, origin, nullptr, previous)->get_size(), 4u);
            } else {
                // Asks for 16 bytes, more than the ten planted. A refusal that came after the
                // sizing would leave six extra zeros in the file and fail the comparison below.
                EXPECT_EQ(message_of<image_file_error>(
                              [&] { create_mapped_file_image_scratch_storage(path, 16, origin, nullptr, previous); }),
                          prefix_of(path) + "The file is not the user's own and is not mapped: " + c.cause);
                EXPECT_EQ(read_file_bytes(path), planted);
            }
            // The next case uses the same path and must not inherit this file's owner or mode.
            std::filesystem::remove(path);
        }
    }

    // Made where nothing was, whatever the umask.
    mode_t const mask = ::umask(0);
    std::string const made = open_folder + "/made";
    (void)create_mapped_file_image_scratch_storage(made, 8);
    ::umask(mask);
    struct stat status {};
    ASSERT_EQ(::stat(made.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permission bits
    // to compare.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(mapped_file_image_scratch_storage, reports_a_full_disk_when_it_is_made_not_when_it_is_written) {
    // tmpfs refuses a reservation larger than itself at once, without
    // filling anything.
    char const* const folder = "/dev/shm";
    struct statfs status {};
    // A tmpfs mounted without a limit reports zero blocks. The size computed below would then be
    // 0, which is refused for another reason, so the test is skipped.
    if (::statfs(folder, &status) != 0 || status.f_type != 0x01021994 || status.f_blocks == 0)
        GTEST_SKIP() << "no size-limited tmpfs at " << folder;
    // Twice the whole capacity can not be reserved however empty the folder is: 1024 blocks of
    // 4096 bytes give a request of 8 MiB. The factors are widened before they are multiplied.
    std::uint64_t const size =
        2 * static_cast<std::uint64_t>(status.f_blocks) * static_cast<std::uint64_t>(status.f_bsize);
    // The folder is shared by the whole machine, so the process id keeps runs at the same time
    // apart.
    std::string const path = std::string(folder) + "/nurvel-full-disk-" + std::to_string(::getpid());
    std::string const message =
        message_of<image_file_error>([&] { create_mapped_file_image_scratch_storage(path, size); });
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The system's own wording after the colon is left open.
    EXPECT_EQ(message.rfind(prefix_of(path) + "The file could not be sized: ", 0), 0u) << message;
    // The file was created before its sizing failed. It stays behind with no bytes, and the test
    // has to remove it.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    std::filesystem::remove(path);
}

TEST(mapped_file_image_scratch_storage, reserves_its_blocks_on_a_file_system_without_fallocate) {
    // ext2 can't allocate ahead: a storage of a nearly full one used to be
    // made, and writing its memory killed the process with SIGBUS.
    testing::temporary_directory directory;
    std::string const mounted = directory.path_of("ext2");
    std::filesystem::create_directory(mounted);
    testing::expect_child_passes(
        [&] {
            if (!testing::mount_ext2_file_system(directory.path_of("ext2.image"), mounted, 2 << 20))
                return testing::child_skipped;
            struct statfs status {};
            if (::statfs(mounted.c_str(), &status) != 0) return 2;
            std::uint64_t const free = static_cast<std::uint64_t>(status.f_bavail) * status.f_bsize;
            // Room for 64 KiB and the blocks that map them.
            constexpr std::uint64_t left = 80 << 10;
            // Also keeps the unsigned subtraction below from wrapping round to a huge filler.
            if (free <= left) return 3;
            std::string const filler = mounted + "/filler";
            write_file_bytes(filler, bytes_t(static_cast<std::size_t>(free - left), 1));

            std::string const fitting = mounted + "/fitting";
            auto const storage = create_mapped_file_image_scratch_storage(fitting, 64 << 10);
            // Touches all of the mapping. A block that had not been reserved would end the child
            // here with SIGBUS rather than an error.
            std::memset(storage->get_data(), 7, 64 << 10);

            // 1 MiB is far more than the 80 KiB the filler left, so the reservation must run out
            // of space part of the way.
            std::string const path = mounted + "/too-large";
            std::string const message =
                message_of<image_file_error>([&] { create_mapped_file_image_scratch_storage(path, 1 << 20); });
            if (message != prefix_of(path) + "The file could not be sized: No space left on device") {
                std::fprintf(stderr, "%s\n", message.c_str());
                return 4;
            }
            // The space asked for is given back.
            return std::filesystem::file_size(path) == 0 ? testing::child_passed : 5;
        },
        "needs root, mkfs.ext2 and a free loop device for an ext2 file system");
}

TEST(mapped_file_image_scratch_storage, reports_a_file_size_limit_when_it_is_made_whatever_the_signal_would_do) {
    // A file-size limit raises SIGXFSZ, whose default disposition ends the
    // process, at the sizing that passes it.
    testing::temporary_directory directory;
    std::string const path = directory.path_of("scratch");
    testing::expect_child_passes(
        [&] {
            // Undoes any handler or ignoring inherited from the parent, so that a signal that got
            // through would really end the child.
            std::signal(SIGXFSZ, SIG_DFL);
            // Soft and hard limit are both 1 MiB, so the 4 MiB asked for below pass the limit and
            // the 64 KiB at the end stay within it.
            rlimit const limit{1 << 20, 1 << 20};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return testing::child_skipped;
            std::string const message =
                message_of<image_file_error>([&] { create_mapped_file_image_scratch_storage(path, 4 << 20); });
            if (message != prefix_of(path) + "The file could not be sized: File too large") {
                std::fprintf(stderr, "%s\n", message.c_str());
                return 2;
            }
            // A signal that was only blocked during the sizing would still be waiting and could
            // strike later, so none may be left pending.
            sigset_t pending;
            if (::sigpending(&pending) != 0 || ::sigismember(&pending, SIGXFSZ) != 0) return 3;
            // A storage within the limit is made as ever.
            return create_mapped_file_image_scratch_storage(path, 64 << 10)->get_size() == 64u << 10
                       ? testing::child_passed
                       : 4;
        },
        "RLIMIT_FSIZE can't be set");
}

}  // namespace
}  // namespace nurvel
