/*
 * Tests a directory of scratch entries, files named by an identity whose total size is held under
 * a maximum. The usual path is to plant files of known sizes and times, ask try_create_storage for
 * an identity and a size, and compare the storage, the granted size and the names left behind.
 * Other tests plant links, folders and modes that other users could exploit or that must be left
 * alone. The rest cover failures of the file system and the lock file, for which a second process
 * is needed.
 */
#include <nurvel/exceptions.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch/image_scratch_directory.hpp"
#include "support/child_process.hpp"
#include "support/scratch_test_support.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using bytes_t = std::vector<unsigned char>;
using testing::message_of;

// Sets the access time as well as the modification time, in whole seconds. AT_SYMLINK_NOFOLLOW
// makes a link's own time change and not its target's. A failed assertion here leaves this helper
// but not the calling test.
void set_modification_time(std::string const& path, std::int64_t seconds) {
    timespec const times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// GoogleTest constructs the fixture anew for each test, so files put into folder_ by one test are
// not counted in another.
class scratch_directory : public ::testing::Test {
protected:
    // A file of the given size and last-write time in the directory.
    std::string put(std::string const& name, std::uint64_t size, std::int64_t time) {
        std::string const path = folder_.path_of(name);
        testing::write_file_bytes(path, bytes_t(size, 0x33));
        // Has to follow the write, which would itself set the time to now and spoil the order of
        // removal that a test relies on.
        set_modification_time(path, time);
        return path;
    }
    // A set, because a directory is listed in no particular order. The lock file is among the
    // names, so tests that compare the whole set have to name it.
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (auto const& entry : std::filesystem::directory_iterator(folder_.get_path()))
            found.insert(entry.path().filename().string());
        return found;
    }
    std::string path() const { return folder_.get_path().string(); }

    testing::temporary_directory folder_;
};

// The identity is padded with zeros to 16 digits, so 0xab becomes 00000000000000ab. The second
// value has its top bit set and must not come out as negative or cut short. A slash at the end of
// the given path must not be doubled in the entry's path.
TEST_F(scratch_directory, names_entries_by_their_identity_in_16_hexadecimal_digits) {
    image_scratch_directory const directory(path(), 1000);
    EXPECT_EQ(directory.get_path(), path());
    EXPECT_EQ(directory.get_maximum_size(), 1000u);
    EXPECT_EQ(directory.get_entry_path(0xab), path() + "/00000000000000ab.nurvel-scratch");
    EXPECT_EQ(directory.get_entry_path(0xfedcba9876543210ULL), path() + "/fedcba9876543210.nurvel-scratch");
    EXPECT_EQ(image_scratch_directory(path() + "/", 1).get_entry_path(1), path() + "/0000000000000001.nurvel-scratch");
}

// The constructor creates missing parents too, here a, b and c at once. A path that names a
// regular file is refused in the constructor, before a storage is asked for.
TEST_F(scratch_directory, creates_the_directory_or_refuses_what_is_no_directory) {
    std::string const nested = path() + "/a/b/c";
    image_scratch_directory const directory(nested, 10);
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    std::string const file = put("plain", 3, 1000);
    EXPECT_EQ(message_of<image_file_error>([&] { image_scratch_directory(file, 10); }),
              file + ": image_scratch_directory: The directory could not be created.");
}

// The granted size is what the entry could grow to, not what was asked: 600 bytes are asked and
// the whole 1000 are reported. The storage and its file still have 600 bytes.
TEST_F(scratch_directory, grants_the_whole_maximum_in_an_empty_directory_and_stamps_the_entry_now) {
    image_scratch_directory directory(path(), 1000);
    std::uint64_t granted = 0;
    // Taken before the call, so that together with the time read after it, it encloses the entry's
    // modification time.
    std::time_t const before = std::time(nullptr);
    auto const storage = directory.try_create_storage(0x1234, 600, granted);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(granted, 1000u);
    EXPECT_EQ(storage->get_size(), 600u);
    std::uint64_t identity;
    // A new entry begins with its identity, 8 bytes in the machine's own order, which is how a
    // later request recognises it.
    std::memcpy(&identity, storage->get_data(), 8);
    EXPECT_EQ(identity, 0x1234u);
    EXPECT_EQ(names(), (std::set<std::string>{"0000000000001234.nurvel-scratch", "nurvel-scratch.lock"}));
    EXPECT_EQ(std::filesystem::file_size(directory.get_entry_path(0x1234)), 600u);
    // The lock file stays empty, and the granted size above shows that it takes nothing from the
    // maximum.
    EXPECT_EQ(std::filesystem::file_size(path() + "/nurvel-scratch.lock"), 0u);
    struct stat status {};
    ASSERT_EQ(::stat(directory.get_entry_path(0x1234).c_str(), &status), 0);
    EXPECT_GE(status.st_mtime, before);
    EXPECT_LE(status.st_mtime, std::time(nullptr));
}

TEST_F(scratch_directory, removes_other_entries_oldest_first_until_the_asked_size_fits) {
    struct case_ {
        char const* what;
        // Name, size in bytes and modification time of the files that are there before the
        // request.
        std::vector<std::tuple<char const*, std::uint64_t, std::int64_t>> files;
        std::uint64_t asked;
        bool created;
        // The maximum of 1000 less the sizes of the other entries that remain.
        std::uint64_t granted;
        std::set<std::string> left;
    };
    // In the first case the entries take 900 of 1000, so 100 are free. Removing the oldest, of
    // 300, frees 400, still less than the 500 asked; removing the next, of 400, frees 800, and the
    // third stays. With equal times the path decides: "a" goes before "b", and 200 free become
    // 600. In the last case 1001 can't fit even in an empty directory, yet the entry there is
    // removed and the granted size is 1000.
    case_ const cases[] = {
        {"oldest first",
         {{"0000000000000001.nurvel-scratch", 300, 1000},
          {"0000000000000002.nurvel-scratch", 400, 2000},
          {"0000000000000003.nurvel-scratch", 200, 3000}},
         500,
         true,
         800,
         {"0000000000000003.nurvel-scratch"}},
        {"equal times by path",
         {{"000000000000000b.nurvel-scratch", 400, 1000}, {"000000000000000a.nurvel-scratch", 400, 1000}},
         500,
         true,
         600,
         {"000000000000000b.nurvel-scratch"}},
        {"nothing to remove",
         {{"0000000000000001.nurvel-scratch", 100, 1000}},
         500,
         true,
         900,
         {"0000000000000001.nurvel-scratch"}},
        {"other files never count",
         {{"big.dat", 5000, 1000},
          {"0000000000000001.nurvel-scratchx", 5000, 1000},
          {"0000000000000001.nurvel-scratch.old", 5000, 1000}},
         1000,
         true,
         1000,
         {"big.dat", "0000000000000001.nurvel-scratchx", "0000000000000001.nurvel-scratch.old"}},
        {"asked above the maximum",
         {{"0000000000000001.nurvel-scratch", 100, 1000}, {"keep.txt", 10, 1000}},
         1001,
         false,
         1000,
         {"keep.txt"}},
    };
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case, as the files left by one would count in the next.
        testing::temporary_directory folder;
        for (auto const& [name, size, time] : c.files) {
            testing::write_file_bytes(folder.path_of(name), bytes_t(size, 1));
            set_modification_time(folder.path_of(name), time);
        }
        image_scratch_directory directory(folder.get_path().string(), 1000);
        std::uint64_t granted = 0;
        auto const storage = directory.try_create_storage(0xc0ffee, c.asked, granted);
        // A request that does not fit is answered with null and not with an exception, and granted
        // is set all the same.
        EXPECT_EQ(storage != nullptr, c.created);
        EXPECT_EQ(granted, c.granted);
        std::set<std::string> left;
        for (auto const& entry : std::filesystem::directory_iterator(folder.get_path())) {
            std::string const name = entry.path().filename().string();
            // The lock file and the new entry are left out, so that the comparison covers just the
            // planted files.
            if (name != "nurvel-scratch.lock" && name != "0000000000c0ffee.nurvel-scratch") left.insert(name);
        }
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(std::filesystem::exists(directory.get_entry_path(0xc0ffee)), c.created);
    }
}

TEST_F(scratch_directory, keeps_counting_an_entry_that_can_not_be_removed) {
    std::string const stuck = put("0000000000000001.nurvel-scratch", 700, 1000);
    // Comes after put, because the contents and the time of an immutable file can't be changed.
    // The guard has to live until the request has been made.
    testing::immutable_file const guard(stuck);
    if (!guard.is_set()) GTEST_SKIP() << "files can't be made immutable here";
    put("0000000000000002.nurvel-scratch", 200, 2000);
    image_scratch_directory directory(path(), 1000);
    std::uint64_t granted = 0;
    // The stuck entry is the older one, so the search for room has to go on past the failure.
    // Removing the second frees its 200, but 1000 - 700 = 300 is still less than the 500 asked, so
    // nothing is created.
    EXPECT_EQ(directory.try_create_storage(9, 500, granted), nullptr);
    EXPECT_EQ(granted, 300u);
    EXPECT_EQ(names(), (std::set<std::string>{"0000000000000001.nurvel-scratch", "nurvel-scratch.lock"}));
}

// In a child with a one-megabyte file system of its own at the folder.
int ask_a_full_file_system_for_an_entry(std::string const& folder) {
    // Runs in a child because the mount must not be seen by the test program. Failures are told by
    // the returned number and on stderr, since assertions recorded in a child do not reach its
    // parent.
    if (!testing::mount_small_file_system(folder.c_str())) {
        std::fprintf(stderr, "no private tmpfs could be mounted: %s\n", std::strerror(errno));
        return testing::child_skipped;
    }
    // The maximum is 16 MiB and the request 2 MiB, so the maximum allows it and the refusal comes
    // from the one-megabyte file system.
    image_scratch_directory directory(folder + "/scratch", 1 << 24);
    std::string const entry = directory.get_entry_path(0x42);
    std::uint64_t granted = 0;
    std::string const message =
        message_of<image_file_error>([&] { directory.try_create_storage(0x42, 2 << 20, granted); });
    std::string const expected =
        entry + ": create_mapped_file_image_scratch_storage: The file could not be sized: No space left on device";
    if (message != expected) {
        std::fprintf(stderr, "raised: %s\n", message.c_str());
        return 1;
    }
    // The lock file may stay, but an entry file left behind would be one that was never sized,
    // under a name that a later request opens.
    for (auto const& found : std::filesystem::directory_iterator(folder + "/scratch"))
        if (found.path().filename() != image_scratch_directory::lock_file_name) {
            std::fprintf(stderr, "left: %s\n", found.path().c_str());
            return 2;
        }
    return testing::child_passed;
}

TEST_F(scratch_directory, leaves_no_entry_file_beside_the_error_of_a_full_file_system) {
    std::string const folder = folder_.path_of("small");
    // The folder is made before the child starts, as a file system can be mounted only on a folder
    // that exists.
    std::filesystem::create_directory(folder);
    testing::expect_child_passes([&] { return ask_a_full_file_system_for_an_entry(folder); },
                                 "no private file system can be mounted here");
}

TEST_F(scratch_directory, reuses_the_entry_of_the_asked_identity_without_counting_it) {
    // The entry keeps what it holds when it holds the identity and all of
    // its size; otherwise it is emptied and holds the identity alone.
    struct case_ {
        char const* what;
        bytes_t before;
        bytes_t after;
    };
    // The request is for identity 7 and 12 bytes. The first file starts with 7 in little-endian
    // order and has 12 bytes, so it is kept. The second has the identity but 10 bytes, and the
    // third has its 12 bytes but another identity, so both come back as the identity followed by
    // four zeros.
    case_ const cases[] = {
        {"whole", {7, 0, 0, 0, 0, 0, 0, 0, 9, 10, 11, 12}, {7, 0, 0, 0, 0, 0, 0, 0, 9, 10, 11, 12}},
        {"cut short", {7, 0, 0, 0, 0, 0, 0, 0, 9, 10}, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"of another identity", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.what);
        image_scratch_directory directory(path(), 1000);
        std::string const own = directory.get_entry_path(7);
        testing::write_file_bytes(own, c.before);
        // Makes the entry the oldest in the directory, so that it would be the first to go if it
        // were treated like the others.
        set_modification_time(own, 1000);
        put("0000000000000008.nurvel-scratch", 500, 2000);
        std::uint64_t granted = 0;
        auto const storage = directory.try_create_storage(7, 12, granted);
        ASSERT_NE(storage, nullptr);
        // Only the other entry counts: 1000 - 500 = 500. Counting the entry's own bytes too would
        // give less.
        EXPECT_EQ(granted, 500u);
        EXPECT_EQ(bytes_t(storage->get_data(), storage->get_data() + 12), c.after);
        EXPECT_TRUE(std::filesystem::exists(path() + "/0000000000000008.nurvel-scratch"));
    }
}

TEST_F(scratch_directory, neither_follows_nor_counts_links_named_like_entries) {
    testing::temporary_directory elsewhere;
    std::string const victim = elsewhere.path_of("victim");
    testing::write_file_bytes(victim, bytes_t(5000, 0x77));
    image_scratch_directory directory(path(), 1000);
    // The first link stands at the entry that is asked for, the second at another entry's name,
    // where the search for room comes across it.
    std::filesystem::create_symlink(victim, directory.get_entry_path(1));
    std::filesystem::create_symlink(victim, directory.get_entry_path(2));

    std::uint64_t granted = 0;
    EXPECT_EQ(message_of<image_file_error>([&] { directory.try_create_storage(1, 100, granted); }),
              directory.get_entry_path(1) +
                  ": create_mapped_file_image_scratch_storage: The path names something other than a regular file.");
    // Asks for the whole maximum, so counting even one byte for the second link would lower the
    // granted size or cause a removal. The link must still be there afterwards.
    EXPECT_NE(directory.try_create_storage(3, 1000, granted), nullptr);
    EXPECT_EQ(granted, 1000u);
    EXPECT_TRUE(std::filesystem::is_symlink(directory.get_entry_path(2)));
    EXPECT_EQ(testing::read_file_bytes(victim), bytes_t(5000, 0x77));
}

TEST_F(scratch_directory, never_writes_into_a_file_planted_as_a_hard_link_at_an_entry) {
    // The victim lies in the same directory (a hard link can't leave its file
    // system), under a name that is no entry's.
    std::string const victim = folder_.path_of("victim");
    testing::write_file_bytes(victim, bytes_t(5000, 0x77));
    // The hard link counts as an entry of 5000 bytes, so of the 10000 only 5000 are free. The
    // later request for 9000 can be met only by removing that name.
    image_scratch_directory directory(path(), 10000);
    std::filesystem::create_hard_link(victim, directory.get_entry_path(1));

    std::uint64_t granted = 0;
    EXPECT_EQ(message_of<image_file_error>([&] { directory.try_create_storage(1, 100, granted); }),
              directory.get_entry_path(1) +
                  ": create_mapped_file_image_scratch_storage: The file has another name (a hard link) and is not "
                  "written through.");
    // The refusal must come before the file is cut to size or an identity is written, or the
    // victim's bytes would already have changed.
    EXPECT_EQ(testing::read_file_bytes(victim), bytes_t(5000, 0x77));
    // Evicting it takes its entry name away, not the victim.
    EXPECT_NE(directory.try_create_storage(2, 9000, granted), nullptr);
    EXPECT_FALSE(std::filesystem::exists(directory.get_entry_path(1)));
    EXPECT_EQ(testing::read_file_bytes(victim), bytes_t(5000, 0x77));
}

// lstat gives the mode of a link itself and not of its target. The mask keeps the permission,
// set-id and sticky bits and drops the file type. A path that can't be examined gives 0, which
// matches none of the modes expected here.
mode_t get_mode(std::string const& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST_F(scratch_directory, keeps_its_files_in_a_private_folder_inside_a_directory_others_can_write) {
    std::string const private_name = "nurvel-scratch-" + std::to_string(::geteuid());
    struct case_ {
        mode_t mode;
        bool in_private_folder;
    };
    // Write permission for the group or for others is what calls for the private folder. Others
    // who can merely read and enter, as with 0755, do not, and the sticky bit of 01777 does not
    // make up for the write permission.
    case_ const cases[] = {{0755, false}, {0700, false}, {0775, true}, {0777, true}, {01777, true}};
    // With a umask of 0 nothing is taken from the modes asked for, so the 0700 and 0600 found
    // below are the directory's own doing.
    mode_t const mask = ::umask(0);
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.mode);
        testing::temporary_directory outer;
        std::string const shared = outer.path_of("shared");
        std::filesystem::create_directory(shared);
        ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
        image_scratch_directory directory(shared, 1000);
        std::string const folder = c.in_private_folder ? shared + "/" + private_name : shared;
        EXPECT_EQ(directory.get_entry_path(1), folder + "/0000000000000001.nurvel-scratch");
        std::uint64_t granted = 0;
        ASSERT_NE(directory.try_create_storage(1, 100, granted), nullptr);
        if (c.in_private_folder) {
            EXPECT_EQ(get_mode(folder), 0700u);
            // The private folder is the one thing in the shared directory: neither the lock file
            // nor the entry lies beside it.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shared), {}), 1);
        }
        // Whatever the umask, only the user can open them.
        EXPECT_EQ(get_mode(directory.get_entry_path(1)), 0600u);
        EXPECT_EQ(get_mode(folder + "/nurvel-scratch.lock"), 0600u);
    }
    ::umask(mask);
}

// A folder of the user's own of mode 0700 with a lock file and entries in a
// shared directory is either the private folder renamed away, whose entries
// still count and go first, or a scratch directory of the user's own nested
// in the shared one (0700 is what a umask of 077 makes), whose entries, in
// use or not, and lock are its own.
TEST_F(scratch_directory, makes_room_only_from_its_own_private_folders_renamed_away_never_from_a_nested_directory) {
    enum class kind { nested, private_folder, earlier_private_folder };
    struct case_ {
        char const* what;
        kind folder;
    };
    case_ const cases[] = {
        {"a scratch directory of the user's own nested in it", kind::nested},
        {"the private folder renamed away", kind::private_folder},
        {"a private folder of an earlier release's, opened since, renamed away", kind::earlier_private_folder},
    };
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.what);
        testing::temporary_directory outer;
        std::string const shared = outer.path_of("project");
        std::filesystem::create_directory(shared);
        ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
        std::string const folder = shared + "/mine";
        std::string const private_folder = shared + "/nurvel-scratch-" + std::to_string(::geteuid());
        std::string const entry_name = "/0000000000000001.nurvel-scratch";
        std::uint64_t granted = 0;
        // Keeps the nested directory's storage alive during the later request, so that its entry
        // is in use when room is made.
        std::shared_ptr<image_scratch_storage> kept;
        if (c.folder == kind::nested) {
            std::filesystem::create_directory(folder);
            ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
            image_scratch_directory own(folder, 1000);
            kept = own.try_create_storage(1, 600, granted);
            ASSERT_NE(kept, nullptr);
        } else {
            if (c.folder == kind::earlier_private_folder) {
                // As an earlier release left it: a lock file and entries.
                std::filesystem::create_directory(private_folder);
                ASSERT_EQ(::chmod(private_folder.c_str(), 0700), 0);
                testing::write_file_bytes(private_folder + "/nurvel-scratch.lock", {});
                testing::write_file_bytes(private_folder + entry_name, bytes_t(600, 0));
                // Constructed for its effect alone, with no storage asked for. Opening the folder
                // once has to be enough for it to be recognised after the rename.
                image_scratch_directory opened(shared, 1000);
            } else {
                image_scratch_directory earlier(shared, 1000);
                ASSERT_NE(earlier.try_create_storage(1, 600, granted), nullptr);
            }
            ASSERT_EQ(::rename(private_folder.c_str(), folder.c_str()), 0);
        }
        std::string const found = folder + entry_name;
        ASSERT_TRUE(std::filesystem::exists(found));
        // The folder found holds an entry of 600 and the maximum is 1000. If that entry counts,
        // 400 are free and it has to go before 600 more fit; if it belongs to a nested directory,
        // it does not count and the request succeeds beside it.
        image_scratch_directory directory(shared, 1000);
        EXPECT_NE(directory.try_create_storage(2, 600, granted), nullptr);
        bool const nested = c.folder == kind::nested;
        // A private folder renamed away disappears whole, with its entry, its lock file and the
        // folder itself, while a nested directory keeps all three.
        EXPECT_EQ(std::filesystem::exists(found), nested);
        EXPECT_EQ(std::filesystem::exists(folder + "/nurvel-scratch.lock"), nested);
        EXPECT_EQ(std::filesystem::exists(folder), nested);
    }
}

TEST_F(scratch_directory, refuses_a_private_folder_or_an_entry_that_others_can_change) {
    std::string const private_name = "nurvel-scratch-" + std::to_string(::geteuid());
    testing::temporary_directory elsewhere;
    std::string const shared = path() + "/shared";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    std::string const folder = shared + "/" + private_name;
    std::string const created = ": image_scratch_directory: The directory could not be created: ";
    struct case_ {
        char const* what;
        // Puts the case's obstacle at the path where the private folder belongs, before the
        // directory is opened.
        std::function<void()> plant;
        std::string message;
    };
    case_ const cases[] = {
        {"a link to a folder of the user's",
         [&] { std::filesystem::create_symlink(elsewhere.get_path(), folder); },
         folder + created + "It is a symbolic link"},
        {"a folder that others can write",
         [&] {
             std::filesystem::create_directory(folder);
             ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
         },
         folder + created + "Other users can write to it"},
        {"a file", [&] { testing::write_file_bytes(folder, bytes_t{1}); }, folder + created + "Not a directory"},
    };
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        // The refusal comes from the constructor, so no lock file or entry is placed in a folder
        // that others control.
        EXPECT_EQ(message_of<image_file_error>([&] { image_scratch_directory(shared, 1000); }), c.message);
        // Clears the path for the next case. For the link this removes the link and not its
        // target, and it throws if a refused folder is not empty.
        std::filesystem::remove(folder);
    }

    // In a folder of the user's that others may pass through, an entry of an
    // earlier release that others can read is theirs to read no longer; one
    // that they can write is never mapped.
    std::string const own = path() + "/own";
    std::filesystem::create_directory(own);
    // With 0755 others can't write to the folder, so the entries lie directly in it and not in a
    // private folder inside.
    ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
    image_scratch_directory directory(own, 1000);
    using planted = std::pair<std::uint64_t, mode_t>;
    // Identity 1 is readable by others: it is accepted and its mode narrowed to 0600. Identity 2
    // is writable by others: it is refused, and its mode stays 0666.
    for (auto const& [identity, mode] : {planted{1, 0644}, planted{2, 0666}}) {
        testing::write_file_bytes(directory.get_entry_path(identity), bytes_t(8, 0));
        ASSERT_EQ(::chmod(directory.get_entry_path(identity).c_str(), mode), 0);
    }
    std::uint64_t granted = 0;
    EXPECT_NE(directory.try_create_storage(1, 8, granted), nullptr);
    EXPECT_EQ(get_mode(directory.get_entry_path(1)), 0600u);
    EXPECT_EQ(message_of<image_file_error>([&] { directory.try_create_storage(2, 8, granted); }),
              directory.get_entry_path(2) +
                  ": create_mapped_file_image_scratch_storage: The file is not the user's own and is not mapped: "
                  "Other users can write to it");
    EXPECT_EQ(get_mode(directory.get_entry_path(2)), 0666u);
}

TEST_F(scratch_directory, reports_a_directory_that_is_gone_as_one_it_could_not_lock) {
    std::string const gone = path() + "/gone";
    image_scratch_directory directory(gone, 1000);
    // Removes the folder that the constructor has just made. This works because the constructor
    // leaves it empty; the lock file is first made by a request, which here must report the
    // missing folder and not create it again.
    std::filesystem::remove(gone);
    std::uint64_t granted = 0;
    EXPECT_EQ(message_of<image_file_error>([&] { directory.try_create_storage(1, 100, granted); }),
              gone +
                  "/nurvel-scratch.lock: image_scratch_directory: The directory could not be locked: No such file "
                  "or directory");
}

// Ends the test program when the future is not ready in time, so that a
// deadlock fails the run instead of stalling it.
template <typename T>
T get_within(std::future<T>& result, std::chrono::seconds limit) {
    if (result.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "the call did not finish within %lld seconds\n", static_cast<long long>(limit.count()));
        // Ends the program rather than throwing, because the destructor of a future from
        // std::async waits for its task and would stall on the same deadlock.
        std::abort();
    }
    return result.get();
}

// The lock is a record lock of fcntl, which belongs to a process, so a second thread could not
// stand in for the other holder. The helper takes it first, the request must then wait, and
// killing the helper must let the request finish.
TEST_F(scratch_directory, waits_for_another_process_holding_the_lock_and_goes_on_when_it_dies) {
    std::string const lock_path = path() + "/nurvel-scratch.lock";
    // Carries the byte that the helper writes once it holds the lock, so that the request below
    // does not race it for the lock.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t const helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        // Only async-signal-safe calls in the forked helper.
        int const descriptor = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
        // The length stays zero from the initialisation, which makes the lock cover the whole file
        // however long it is.
        struct flock request {};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        if (descriptor < 0 || ::fcntl(descriptor, F_SETLKW, &request) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        // Holds the lock until the process is killed; it is not released in an orderly way.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    pollfd wait_for_helper{ready[0], POLLIN, 0};
    bool const locked = ::poll(&wait_for_helper, 1, 60000) == 1;
    ::close(ready[0]);
    if (!locked) {
        ::kill(helper, SIGKILL);
        ::waitpid(helper, nullptr, 0);
        FAIL() << "the helper did not take the lock";
    }

    image_scratch_directory directory(path(), 1000);
    // Runs on a thread of its own, since the call is expected to block while this thread watches
    // it and then kills the helper.
    auto result = std::async(std::launch::async, [&] {
        std::uint64_t granted = 0;
        return directory.try_create_storage(5, 100, granted);
    });
    // Still waiting after 300 milliseconds is the result wanted here. A request that ignored the
    // lock would have finished by then.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the directory was used while another process held its lock";
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    int status = 0;
    // Once the helper has been reaped it is gone for certain, and the system has dropped its lock.
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The waiting request must now get the lock and return a storage, with no error for the
    // holder's death.
    EXPECT_NE(get_within(result, std::chrono::seconds(60)), nullptr);
}

}  // namespace
}  // namespace nurvel
