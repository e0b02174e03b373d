// Scratch directories in folders that other users can write (0777, 1777 as
// /tmp is, and 1733): an attacker and a victim, each a child of the superuser's
// test that has dropped to a user id of its own, take turns in one folder.
// The victim must read its own values, never die, wait for ever or show
// its values, and no file of its own may be touched through a name the
// attacker planted.

#include <nurvel/exceptions.hpp>
#include <nurvel/indexed_image_scratch.hpp>
#include <nurvel/scratch_image_reader_provider.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch/image_scratch_directory.hpp"
#include "scratch/image_scratch_layout.hpp"
#include "support/child_process.hpp"
#include "support/scratch_test_support.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

namespace fs = std::filesystem;
using bytes_t = std::vector<unsigned char>;

// Ids that need no entry in the user and group lists.
constexpr uid_t victim = 4251;
constexpr gid_t victim_group = 4251;
constexpr uid_t attacker = 65534;
constexpr gid_t attacker_group = 65534;

constexpr std::uint64_t images = 4;
constexpr std::uint64_t side = 4;
constexpr std::uint64_t run_length = 2;
// The entry of one stack: identity word, one flag word per run, values.
constexpr std::uint64_t values_offset = 8 + 8 * ((images - 1) / run_length + 1);
constexpr std::time_t old_time = 1000;

struct scene {
    std::string folder;          // the folder both users write
    std::string source;          // the victim's stack
    std::string attacker_home;   // a folder of the attacker's own
    std::string victim_private;  // a 0600 file of the victim's, elsewhere
    std::string entry_name;      // that of the stack's entry, which anybody may work out
};

// Steps of the attacker's; 0 when done (or, after the victim, when there was
// nothing to see).
using step = std::function<int(scene const&)>;

bool become(uid_t user, gid_t group, bool keep_superuser) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(group, group, keep_superuser ? 0 : group) == 0 &&
           ::setresuid(user, user, keep_superuser ? 0 : user) == 0;
}

// Runs the step as the attacker, with umask 0 as a careless (or hostile)
// user has it, in a child of its own; its exit code.
int run_as_attacker(step const& body, scene const& where, mode_t mask = 0) {
    std::fflush(nullptr);
    pid_t const child = ::fork();
    if (child < 0) return 100;
    if (child == 0) {
        int code = 101;
        try {
            if (become(attacker, attacker_group, false)) {
                ::umask(mask);
                code = body(where);
            }
        } catch (std::exception const& error) {
            std::fprintf(stderr, "attacker: %s\n", error.what());
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 102;
    return WEXITSTATUS(status);
}

std::string get_private_folder(std::string const& folder, uid_t user) {
    return folder + "/nurvel-scratch-" + std::to_string(user);
}

// The entries under the folder that can be listed, and those in the private
// folder of the process's user, which can be looked into where the folder
// itself can't be listed (1733).
std::set<std::string> find_entries(std::string const& folder) {
    std::set<std::string> found;
    for (std::string const& root : {folder, get_private_folder(folder, ::geteuid())}) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error))
            if (it->path().extension() == image_scratch_directory::entry_extension) found.insert(it->path().string());
    }
    return found;
}

// The attacker's directory scratch over the victim's stack, read whole; the
// path of its entry.
std::string run_own_scratch(scene const& where, std::string const& directory) {
    auto const files = testing::make_raw_file_provider();
    std::vector<image_location> const locations{testing::whole(where.source)};
    auto const scratch =
        create_directory_image_scratch(testing::make_grouping(locations), *files, directory, run_length, 1 << 20);
    scratch_image_reader_provider provider(files, scratch);
    (void)read(testing::whole(where.source), provider, numerical_type::float32);
    for (std::string const& entry : find_entries(directory)) {
        struct stat status {};
        if (::stat(entry.c_str(), &status) == 0 && status.st_uid == ::geteuid()) return entry;
    }
    return {};
}

// Every value of the entry 7.
bool rewrite_values(std::string const& entry) {
    bytes_t bytes = testing::read_file_bytes(entry);
    if (bytes.size() <= values_offset) return false;
    float const seven = 7.0f;
    for (std::uint64_t at = values_offset; at + 4 <= bytes.size(); at += 4) std::memcpy(&bytes[at], &seven, 4);
    testing::write_file_bytes(entry, bytes);
    return ::chmod(entry.c_str(), 0666) == 0;
}

std::string name_of(std::string const& path) { return fs::path(path).filename().string(); }

bool write_new_file(std::string const& path, bytes_t const& bytes, mode_t mode) {
    int const descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (descriptor < 0) return false;
    bool const written = ::write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(descriptor) == 0 && written;
}

int plant_rewritten_entry(scene const& where) {
    std::string const entry = run_own_scratch(where, where.folder);
    if (entry.empty() || !rewrite_values(entry)) return 1;
    for (std::string const& lock : {where.folder + "/nurvel-scratch.lock", fs::path(entry).parent_path().string() +
                                                                               "/nurvel-scratch.lock"})
        (void)::chmod(lock.c_str(), 0666);
    return 0;
}

int copy_in_rewritten_entry(scene const& where) {
    std::string const entry = run_own_scratch(where, where.attacker_home);
    if (entry.empty() || !rewrite_values(entry)) return 1;
    return write_new_file(where.folder + "/" + name_of(entry), testing::read_file_bytes(entry), 0666) ? 0 : 2;
}

bytes_t const planted_bytes(10, 0x55);

int plant_short_file(scene const& where) {
    return write_new_file(where.folder + "/" + where.entry_name, planted_bytes, 0666) ? 0 : 1;
}

int find_short_file_untouched(scene const& where) {
    return testing::read_file_bytes(where.folder + "/" + where.entry_name) == planted_bytes ? 0 : 1;
}

// Where the victim's entry may lie, by its name, and whatever else can be
// found.
std::set<std::string> find_victims_entries(scene const& where) {
    std::set<std::string> candidates = find_entries(where.folder);
    candidates.insert(where.folder + "/" + where.entry_name);
    candidates.insert(get_private_folder(where.folder, victim) + "/" + where.entry_name);
    return candidates;
}

int truncate_every_entry(scene const& where) {
    for (std::string const& entry : find_victims_entries(where)) (void)::truncate(entry.c_str(), 0);
    return 0;
}

int open_no_entry_of_the_victim(scene const& where) {
    for (std::string const& entry : find_victims_entries(where)) {
        int const descriptor = ::open(entry.c_str(), O_RDONLY);
        if (descriptor >= 0) {
            std::fprintf(stderr, "the attacker can read %s\n", entry.c_str());
            ::close(descriptor);
            return 1;
        }
    }
    return 0;
}

int make_a_lock_file(scene const& where) {
    int const descriptor = ::open((where.folder + "/nurvel-scratch.lock").c_str(), O_RDWR | O_CREAT, 0644);
    return descriptor >= 0 && ::close(descriptor) == 0 ? 0 : 1;
}

int plant_the_victims_folder(scene const& where) {
    return ::mkdir(get_private_folder(where.folder, victim).c_str(), 0777) == 0 ? 0 : 1;
}

// As the attacker, opens the folder's lock file so and holds a lock of the
// type on it, taken by the command, until it is killed.
void hold_a_lock(scene const& where, int ready, int flags, short type, int command = F_SETLKW) {
    if (!become(attacker, attacker_group, false)) ::_exit(1);
    ::umask(0);
    int const descriptor = ::open((where.folder + "/nurvel-scratch.lock").c_str(), flags, 0666);
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    if (descriptor < 0 || ::fcntl(descriptor, command, &request) != 0) ::_exit(2);
    (void)!::write(ready, "x", 1);
    for (;;) ::pause();
}

// A write lock on a lock file of the attacker's own making.
void hold_the_lock(scene const& where, int ready) { hold_a_lock(where, ready, O_RDWR | O_CREAT, F_WRLCK); }

// Run in the victim's process with the attacker's effective ids, once the
// victim's storage is made: the entry's name for a link to the victim's own
// file.
void swap_entry_name(scene const& where, std::string const& entry) {
    if (::seteuid(0) != 0 || ::setegid(attacker_group) != 0 || ::seteuid(attacker) != 0) return;
    if (::rename(entry.c_str(), (entry + ".moved").c_str()) == 0)
        (void)::symlink(where.victim_private.c_str(), entry.c_str());
    (void)::seteuid(0);
    (void)::setegid(victim_group);
    (void)::seteuid(victim);
}

struct attack {
    char const* what = "";
    mode_t source_mode = 0644;
    mode_t victim_umask = 022;
    step before{};                                  // the attacker's, before the victim
    std::function<void(scene const&, int)> hold{};  // a holder started before the victim
    step during{};                                  // the attacker's, between the victim's two reads
    step after{};                                   // the attacker's, after the victim: 0 for nothing seen
    bool swaps = false;                             // the attacker swaps the entry's name in the window
    std::string refusal{};                          // the victim's error, after the folder's path
    std::uint64_t maximum_size = 1 << 20;           // the victim's scratch limit
};

// The victim's part, in its own process: reads its stack through a
// directory scratch twice and checks the values; its exit code.
int play_victim(attack const& a, scene const& where, int ready, int go) {
    if (!become(victim, victim_group, a.swaps)) return 90;
    ::umask(a.victim_umask);
    // A victim that would wait for ever is ended.
    ::alarm(10);
    if (a.swaps) set_image_scratch_entry_hook([&](std::string const& entry) { swap_entry_name(where, entry); });
    auto const files = testing::make_raw_file_provider();
    std::vector<image_location> const locations{testing::whole(where.source)};
    std::vector<float> const expected = testing::read_directly(locations[0]);
    std::shared_ptr<image_scratch> scratch;
    try {
        scratch = create_directory_image_scratch(testing::make_grouping(locations), *files, where.folder,
                                                 run_length, a.maximum_size);
    } catch (image_file_error const& error) {
        if (!a.refusal.empty() && error.what() == where.folder + a.refusal) return 0;
        std::fprintf(stderr, "the victim's scratch failed: %s\n", error.what());
        return 91;
    }
    if (!a.refusal.empty()) return 92;
    set_image_scratch_entry_hook(nullptr);
    scratch_image_reader_provider provider(files, scratch);
    for (int pass = 0; pass < 2; ++pass) {
        if (testing::get_values(read(locations[0], provider, numerical_type::float32)) != expected) {
            std::fprintf(stderr, "the victim read other values in pass %d\n", pass);
            return 93 + pass;
        }
        if (pass == 0 && a.during) {
            char byte = 0;
            if (::write(ready, "x", 1) != 1 || ::read(go, &byte, 1) != 1) return 95;
        }
    }
    return 0;
}

// Where the test's folders lie: the temporary folder opened to passers-by.
scene make_scene(testing::temporary_directory const& root, mode_t folder_mode, mode_t source_mode) {
    scene where{root.path_of("shared"), root.path_of("victim/stack.rawtest"), root.path_of("attacker"),
                root.path_of("victim/private"), {}};
    fs::create_directories(root.path_of("victim"));
    fs::create_directories(where.attacker_home);
    fs::create_directories(where.folder);
    EXPECT_EQ(::chmod(root.get_path().c_str(), 0711), 0);
    EXPECT_EQ(::chmod(where.folder.c_str(), folder_mode), 0);
    EXPECT_EQ(::chown(root.path_of("victim").c_str(), victim, victim_group), 0);
    EXPECT_EQ(::chown(where.attacker_home.c_str(), attacker, attacker_group), 0);
    testing::write_source_stack(where.source, {images, side, side}, 1);
    EXPECT_EQ(::chown(where.source.c_str(), victim, victim_group), 0);
    EXPECT_EQ(::chmod(where.source.c_str(), source_mode), 0);
    auto const files = testing::make_raw_file_provider();
    std::vector<image_location> const locations{testing::whole(where.source)};
    std::uint64_t const identity =
        plan_image_scratch_layout(testing::make_grouping(locations), *files, run_length, 1 << 20).get_identity();
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(identity));
    where.entry_name = std::string(name) + image_scratch_directory::entry_extension;
    testing::write_file_bytes(where.victim_private, bytes_t{1, 2, 3});
    EXPECT_EQ(::chown(where.victim_private.c_str(), victim, victim_group), 0);
    EXPECT_EQ(::chmod(where.victim_private.c_str(), 0600), 0);
    timespec const times[2] = {{old_time, 0}, {old_time, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, where.victim_private.c_str(), times, 0), 0);
    return where;
}

bool wait_readable(int descriptor, int milliseconds) {
    pollfd ready{descriptor, POLLIN, 0};
    return ::poll(&ready, 1, milliseconds) == 1;
}

void run_attack(attack const& a, mode_t folder_mode) {
    testing::temporary_directory root;
    scene const where = make_scene(root, folder_mode, a.source_mode);
    if (a.before) {
        ASSERT_EQ(run_as_attacker(a.before, where), 0) << "the attacker's setup failed";
    }
    testing::signalling_child holder{-1, true};
    if (a.hold) {
        holder = testing::start_signalling_child([&](int ready) { a.hold(where, ready); });
        ASSERT_TRUE(holder.ready) << "the attacker did not take the lock";
    }
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::fflush(nullptr);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 99;
        try {
            code = play_victim(a, where, ready[1], go[0]);
        } catch (std::exception const& error) {
            std::fprintf(stderr, "victim: %s\n", error.what());
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(ready[1]);
    ::close(go[0]);
    if (a.during && wait_readable(ready[0], 20000)) {
        EXPECT_EQ(run_as_attacker(a.during, where), 0);
        EXPECT_EQ(::write(go[1], "x", 1), 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(go[1]);
    testing::kill_child(holder.id);
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "the victim died of " << strsignal(WTERMSIG(status))
                      << (WTERMSIG(status) == SIGALRM ? " (it waited for ever)" : "");
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the victim failed";
    }
    if (a.after) {
        EXPECT_EQ(run_as_attacker(a.after, where), 0) << "the attacker saw or kept what it must not";
    }
    struct stat status_of_private {};
    ASSERT_EQ(::stat(where.victim_private.c_str(), &status_of_private), 0);
    EXPECT_EQ(status_of_private.st_mtime, old_time) << "the victim's own file was touched";
    EXPECT_EQ(testing::read_file_bytes(where.victim_private), (bytes_t{1, 2, 3}));
}

TEST(scratch_other_users, never_serve_change_show_or_block_a_users_scratch_in_a_folder_they_share) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to run processes of two other users";
    attack const attacks[] = {
        {.what = "an entry of the attacker's values, 0666", .before = plant_rewritten_entry},
        {.what = "an entry of the attacker's values, copied in", .before = copy_in_rewritten_entry},
        {.what = "the victim's entry cut short while the victim maps it",
         .victim_umask = 0,
         .during = truncate_every_entry},
        {.what = "a short 0666 file at the entry's name",
         .before = plant_short_file,
         .after = find_short_file_untouched},
        {.what = "a source of mode 0600", .source_mode = 0600, .after = open_no_entry_of_the_victim},
        {.what = "a lock held on a 0666 lock file", .hold = hold_the_lock},
        {.what = "a lock file of the attacker's", .before = make_a_lock_file},
        {.what = "the entry's name swapped for a link to the victim's own file", .swaps = true},
        {.what = "the victim's private folder taken first",
         .before = plant_the_victims_folder,
         .refusal = "/nurvel-scratch-" + std::to_string(victim) +
                    ": image_scratch_directory: The directory could not be created: It belongs to another user"},
    };
    // 1733: a drop folder that no one but its owner may list.
    for (mode_t const folder_mode : {mode_t{0777}, mode_t{01777}, mode_t{01733}}) {
        for (attack const& a : attacks) {
            char mode_text[8];
            std::snprintf(mode_text, sizeof mode_text, "%o", static_cast<unsigned>(folder_mode));
            SCOPED_TRACE(std::string(a.what) + ", in a folder of mode " + mode_text);
            run_attack(a, folder_mode);
        }
    }
}

TEST(scratch_other_users, never_wait_for_a_lock_that_another_user_holds_on_an_earlier_lock_file) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to run processes of two other users";
    // The victim's own folder, which others may pass through, and the 0644
    // lock file an earlier release left there, opened by the attacker.
    struct case_ {
        char const* what;
        bool made_private_since;
        int command;  // that takes the attacker's lock
    };
    case_ const cases[] = {
        {"a process's lock, the lock file still 0644", false, F_SETLKW},
        {"a process's lock, the lock file made 0600 since", true, F_SETLKW},
        // The kernel names no process as its holder.
        {"an open file description's lock, the lock file still 0644", false, F_OFD_SETLKW},
        {"an open file description's lock, the lock file made 0600 since", true, F_OFD_SETLKW},
    };
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.what);
        testing::temporary_directory root;
        scene const where = make_scene(root, 0755, 0644);
        ASSERT_EQ(::chown(where.folder.c_str(), victim, victim_group), 0);
        // A read lock on the victim's lock file, which the attacker could
        // open while the file was readable.
        std::string const lock = where.folder + "/nurvel-scratch.lock";
        ASSERT_TRUE(write_new_file(lock, {}, 0644));
        ASSERT_EQ(::chown(lock.c_str(), victim, victim_group), 0);
        ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
        testing::signalling_child const holder = testing::start_signalling_child(
            [&](int ready) { hold_a_lock(where, ready, O_RDONLY, F_RDLCK, c.command); });
        ASSERT_TRUE(holder.ready) << "the attacker did not take the lock";
        if (c.made_private_since) {
            ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
        }
        testing::expect_child_passes([&] { return play_victim(attack{}, where, -1, -1); },
                                     "the victim could not be run");
        testing::kill_child(holder.id);
        struct stat status {};
        ASSERT_EQ(::stat(lock.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(status.st_uid, victim);
    }
}

TEST(scratch_other_users, serve_a_users_scratch_in_a_folder_that_another_user_owns_whether_or_not_they_may_list_it) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to run processes of two other users";
    // Its owner may rename the victim's private folder away; where only
    // the owner may list the folder, no folder renamed away can be found.
    for (mode_t const folder_mode : {mode_t{01733}, mode_t{0733}, mode_t{01777}}) {
        char mode_text[8];
        std::snprintf(mode_text, sizeof mode_text, "%o", static_cast<unsigned>(folder_mode));
        SCOPED_TRACE(std::string("a folder of mode ") + mode_text);
        testing::temporary_directory root;
        scene const where = make_scene(root, folder_mode, 0644);
        ASSERT_EQ(::chown(where.folder.c_str(), attacker, attacker_group), 0);
        ASSERT_EQ(::chmod(where.folder.c_str(), folder_mode), 0);
        testing::expect_child_passes([&] { return play_victim(attack{}, where, -1, -1); },
                                     "the victim could not be run");
        EXPECT_TRUE(fs::exists(get_private_folder(where.folder, victim) + "/" + where.entry_name));
    }
}

// The bytes of the victim's entries anywhere under the folder.
std::uint64_t count_victims_bytes(std::string const& folder) {
    std::uint64_t total = 0;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        struct stat status {};
        if (it->path().extension() == image_scratch_directory::entry_extension &&
            ::lstat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == victim)
            total += static_cast<std::uint64_t>(status.st_size);
    }
    return total;
}

TEST(scratch_other_users, keep_a_users_scratch_within_its_limit_when_its_private_folder_is_renamed_away) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to run processes of two other users";
    // A folder that anybody may rename in, as a group's 0775 is for the
    // group; after each of the victim's runs, the attacker renames the
    // victim's private folder away.
    testing::temporary_directory root;
    scene const where = make_scene(root, 0777, 0644);
    int moves = 0;
    step const rename_away = [&](scene const& at) {
        std::string const moved = at.folder + "/moved-" + std::to_string(moves);
        return ::rename(get_private_folder(at.folder, victim).c_str(), moved.c_str()) == 0 ? 0 : 1;
    };
    attack run;
    testing::expect_child_passes([&] { return play_victim(run, where, -1, -1); }, "the victim could not be run");
    std::uint64_t const entry = count_victims_bytes(where.folder);
    ASSERT_NE(entry, 0u);
    run.maximum_size = entry + entry / 2;
    for (moves = 0; moves < 4; ++moves) {
        ASSERT_EQ(run_as_attacker(rename_away, where), 0) << "the attacker could not rename the folder";
        testing::expect_child_passes([&] { return play_victim(run, where, -1, -1); },
                                     "the victim could not be run");
        EXPECT_LE(count_victims_bytes(where.folder), run.maximum_size) << "after " << moves + 1 << " renames";
    }
}

}  // namespace
}  // namespace nurvel
