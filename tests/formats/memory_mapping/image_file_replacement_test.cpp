#include "formats/memory_mapping/image_file_replacement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "formats/file_test_support.hpp"
#include "io/probed_image_file.hpp"
#include "support/access_acl.hpp"
#include "support/allocation_counting.hpp"
#include "support/child_process.hpp"
#include "support/immutable_file.hpp"
#include "support/replacement_ways.hpp"

namespace nurvel {
namespace {

using bytes_t = std::vector<unsigned char>;
using testing::replacement_way;
using testing::replacement_ways;

class image_file_replacement_test : public file_test::temporary_folder_test {
protected:
    static void write_through(image_file_replacement const& replacement, bytes_t const& bytes) {
        ASSERT_EQ(::pwrite(replacement.get_descriptor(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Unnamed files are what the library makes where it can; a folder on a
    // file system without them shows only the named way.
    bool skips_unnamed(replacement_way const& way) const {
        return !way.refuse_unnamed_files && !testing::offers_unnamed_files(folder_.string());
    }
};

// The error code a call raises as std::system_error; 0 when it raises none.
std::error_code error_of(std::function<void()> const& call) {
    try {
        call();
    } catch (std::system_error const& error) {
        return error.code();
    }
    return {};
}

bool is_moved_away(std::error_code const& error) {
    return std::string(error.category().name()) == "image_file_replacement";
}

TEST_F(image_file_replacement_test, the_new_file_takes_the_path_only_when_put_in_place_and_is_unnamed_until_then) {
    for (replacement_way const& way : replacement_ways) {
        SCOPED_TRACE(way.name);
        if (skips_unnamed(way)) continue;
        testing::way_file_system calls(way);
        std::string const path = path_of("image.mrc");
        bytes_t const old_bytes{1, 2, 3, 4, 5};
        file_test::write_file(path, old_bytes);
        // A reader of the old file keeps it whole across the replacement.
        int const old_reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(old_reader, 0);

        image_file_replacement replacement(path, nullptr, calls);
        EXPECT_EQ(replacement.is_unnamed(), !way.refuse_unnamed_files);
        if (replacement.is_unnamed()) {
            EXPECT_EQ(replacement.get_unfinished_path(), "");
            EXPECT_EQ(list_folder(), std::vector<std::string>{"image.mrc"});
        } else {
            std::filesystem::path const unfinished(replacement.get_unfinished_path());
            EXPECT_EQ(unfinished.parent_path(), folder_);
            EXPECT_TRUE(unfinished.filename().string().starts_with(".image.mrc.")) << unfinished;
            EXPECT_TRUE(unfinished.filename().string().ends_with(".partial")) << unfinished;
            EXPECT_EQ(std::filesystem::file_size(unfinished), 0u);
            EXPECT_EQ(list_folder().size(), 2u);
        }
        write_through(replacement, {9, 8});
        EXPECT_EQ(file_test::read_file(path), old_bytes);
        EXPECT_FALSE(replacement.is_in_place());

        replacement.put_in_place();
        EXPECT_TRUE(replacement.is_in_place());
        EXPECT_EQ(file_test::read_file(path), (bytes_t{9, 8}));
        EXPECT_EQ(list_folder(), std::vector<std::string>{"image.mrc"});
        bytes_t seen(old_bytes.size());
        EXPECT_EQ(::pread(old_reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
        EXPECT_EQ(seen, old_bytes);
        ::close(old_reader);

        // Once in place, the file stays when the replacement ends; the
        // descriptor still writes it.
        replacement.put_in_place();
        write_through(replacement, {7});
        { image_file_replacement const moved(std::move(replacement)); }
        EXPECT_EQ(file_test::read_file(path), (bytes_t{7, 8}));
        std::filesystem::remove(path);
    }
}

TEST_F(image_file_replacement_test, a_replacement_never_put_in_place_leaves_no_trace) {
    for (replacement_way const& way : replacement_ways) {
        for (bool const existing : {false, true}) {
            SCOPED_TRACE(std::string(way.name) + (existing ? " over a file" : " at a new path"));
            if (skips_unnamed(way)) continue;
            testing::way_file_system calls(way);
            std::string const path = path_of("kept.tif");
            if (existing) file_test::write_file(path, bytes_t{7, 7, 7});
            {
                image_file_replacement const replacement(path, nullptr, calls);
                write_through(replacement, {1});
            }
            EXPECT_EQ(list_folder(), existing ? std::vector<std::string>{"kept.tif"} : std::vector<std::string>{});
            if (existing) {
                EXPECT_EQ(file_test::read_file(path), (bytes_t{7, 7, 7}));
            }
            std::filesystem::remove(path);
        }
    }
}

mode_t get_mode(std::string const& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : ~mode_t{0};
}

TEST_F(image_file_replacement_test, the_new_file_has_the_old_ones_permissions_from_the_start_or_a_new_files_mode) {
    struct case_t {
        mode_t mode;
        mode_t mask;
        // The mode of the new file.
        mode_t expected;
    };
    // No old file: the mode any new file gets under the mask.
    case_t const cases[] = {{0600, 022, 0600}, {0640, 077, 0640}, {0664, 002, 0664}, {0, 022, 0644}, {0, 027, 0640}};
    for (replacement_way const& way : replacement_ways) {
        for (case_t const& c : cases) {
            SCOPED_TRACE(std::string(way.name) + " " + std::to_string(c.mode) + " " + std::to_string(c.mask));
            if (skips_unnamed(way)) continue;
            testing::way_file_system calls(way);
            std::string const path = path_of("image.mrc");
            if (c.mode != 0) {
                file_test::write_file(path, bytes_t{1});
                ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            }
            mode_t const mask = ::umask(c.mask);
            std::optional<image_file_replacement> replacement(std::in_place, path, nullptr, calls);
            ::umask(mask);
            // Named, it shows no more than the old file did.
            if (!replacement->is_unnamed()) {
                EXPECT_EQ(get_mode(replacement->get_unfinished_path()), c.expected);
            }
            struct stat open {};
            ASSERT_EQ(::fstat(replacement->get_descriptor(), &open), 0);
            EXPECT_EQ(open.st_mode & 07777, c.expected);
            replacement->put_in_place();
            replacement.reset();
            EXPECT_EQ(get_mode(path), c.expected);
            std::filesystem::remove(path);
        }
    }
}

TEST_F(image_file_replacement_test, the_new_file_takes_the_old_ones_access_acl_or_gives_its_group_no_more_than_it_let) {
    std::string const path = path_of("image.mrc");
    // A user id that needs no entry in the user list.
    std::vector<char> const acl = testing::make_named_user_acl(4252);
    for (replacement_way const& way : replacement_ways) {
        for (bool const refused : {false, true}) {
            // Asked of the old file's name where the kernel can, else through
            // /proc.
            for (bool const by_proc : {false, true}) {
                SCOPED_TRACE(std::string(way.name) + (refused ? ", the ACL refused" : "") +
                             (by_proc ? ", read through /proc" : ""));
                if (skips_unnamed(way)) continue;
                testing::way_file_system calls(way);
                calls.refuse_access_acl = refused;
                calls.refuse_acl_of_name = by_proc;
                file_test::write_file(path, bytes_t{1});
                if (!testing::set_acl(path, testing::access_acl_attribute, acl))
                    GTEST_SKIP() << "the file system keeps no ACLs here";
                ASSERT_EQ(get_mode(path), 0660u);
                std::optional<image_file_replacement> replacement(std::in_place, path, nullptr, calls);
                // Named, it shows no more than the old file did.
                if (!replacement->is_unnamed()) {
                    EXPECT_EQ(get_mode(replacement->get_unfinished_path()) & ~mode_t{0660}, 0u);
                }
                replacement->put_in_place();
                replacement.reset();
                if (refused) {
                    EXPECT_FALSE(testing::has_acl(path, testing::access_acl_attribute));
                    EXPECT_EQ(get_mode(path), 0600u);
                } else {
                    EXPECT_EQ(testing::get_acl(path, testing::access_acl_attribute), acl);
                    EXPECT_EQ(get_mode(path), 0660u);
                }
                std::filesystem::remove(path);
            }
        }
    }
}

// The old file's status and its ACL are two looks at its name, between
// which another process of the same user may rename its own file over it:
// an ACL that need not be the old file's gives nobody else anything.
TEST_F(image_file_replacement_test, an_acl_read_of_another_file_put_at_the_name_gives_the_new_file_none) {
    std::string const path = path_of("image.mrc");
    std::string const other = path_of("other.mrc");
    for (bool const by_proc : {false, true}) {
        SCOPED_TRACE(by_proc ? "read through /proc" : "read by the name");
        file_test::write_file(path, bytes_t{1});
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        file_test::write_file(other, bytes_t{2});
        if (!testing::set_acl(other, testing::access_acl_attribute, testing::make_named_user_acl(4252)))
            GTEST_SKIP() << "the file system keeps no ACLs here";
        testing::way_file_system calls;
        calls.refuse_acl_of_name = by_proc;
        calls.before_acl_of_name_action = [&] { std::filesystem::rename(other, path); };
        {
            image_file_replacement replacement(path, nullptr, calls);
            replacement.put_in_place();
        }
        EXPECT_FALSE(testing::has_acl(path, testing::access_acl_attribute));
        EXPECT_EQ(get_mode(path), 0600u);
        std::filesystem::remove(path);
    }
}

// An unnamed file's ACL is given as it gets its name: the old file's is
// asked of its name only where the folder is the writer's own then, as
// where nobody else can swap the name during the read.
TEST_F(image_file_replacement_test, an_acl_is_read_by_the_name_only_in_a_folder_still_the_writers_own_when_put) {
    if (skips_unnamed(testing::unnamed_way)) GTEST_SKIP() << "the folder's file system has no unnamed files";
    // The folder's mode as the file is made, and as it is put in place: the
    // writer's own, opened to its group during the write, closed to it.
    std::pair<mode_t, mode_t> const modes[] = {{0755, 0755}, {0755, 0775}, {0775, 0755}};
    std::vector<char> const acl = testing::make_named_user_acl(4252);
    for (auto const& [mode, mode_when_put] : modes) {
        char trace[32];
        std::snprintf(trace, sizeof trace, "%04o, then %04o", unsigned{mode}, unsigned{mode_when_put});
        SCOPED_TRACE(trace);
        std::filesystem::path const folder = folder_ / "shared";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        std::string const path = (folder / "image.mrc").string();
        file_test::write_file(path, bytes_t{1});
        if (!testing::set_acl(path, testing::access_acl_attribute, acl))
            GTEST_SKIP() << "the file system keeps no ACLs here";
        bool asked_by_name = false;
        testing::way_file_system calls;
        calls.before_acl_of_name_action = [&] { asked_by_name = true; };
        image_file_replacement replacement(path, nullptr, calls);
        write_through(replacement, {9});
        ASSERT_EQ(::chmod(folder.c_str(), mode_when_put), 0);
        replacement.put_in_place();
        EXPECT_EQ(asked_by_name, (mode_when_put & S_IWGRP) == 0);
        EXPECT_EQ(testing::get_acl(path, testing::access_acl_attribute), acl);
        EXPECT_EQ(get_mode(path), 0660u);
        std::filesystem::remove_all(folder);
    }
}

// A flush or a writer's destruction puts its file in place where memory has
// run out: that takes none, whatever the old file's ACL and wherever it is
// read from.
TEST_F(image_file_replacement_test, a_file_is_put_in_place_without_taking_memory_whatever_acl_it_takes_over) {
    struct case_t {
        char const* name;
        bool with_acl;
        // As where the kernel can't ask a name for its ACL.
        bool by_proc;
    };
    case_t const cases[] = {
        {"no ACL", false, false},
        {"no ACL, looked for through /proc", false, true},
        {"an ACL", true, false},
        {"an ACL, read through /proc", true, true},
    };
    std::string const path = path_of("image.mrc");
    for (case_t const& c : cases) {
        for (replacement_way const& way : replacement_ways) {
            SCOPED_TRACE(std::string(way.name) + ": " + c.name);
            if (skips_unnamed(way)) continue;
            file_test::write_file(path, bytes_t{1});
            if (c.with_acl && !testing::set_acl(path, testing::access_acl_attribute, testing::make_named_user_acl(4252)))
                GTEST_SKIP() << "the file system keeps no ACLs here";
            testing::way_file_system calls(way);
            calls.refuse_acl_of_name = c.by_proc;
            image_file_replacement replacement(path, nullptr, calls);
            write_through(replacement, {9});
            EXPECT_EQ(testing::count_allocated([&] { replacement.put_in_place(); }), 0u);
            EXPECT_EQ(file_test::read_file(path), bytes_t{9});
            EXPECT_EQ(testing::has_acl(path, testing::access_acl_attribute), c.with_acl);
            std::filesystem::remove(path);
        }
    }
}

TEST_F(image_file_replacement_test, a_new_file_keeps_no_acl_from_its_folder_that_the_old_file_did_not_give) {
    // What a new file of the folder inherits names a user the old file
    // gave nothing: the old file has no ACL, or one that is refused to the
    // new file.
    std::string const folder = path_of("shared");
    std::filesystem::create_directory(folder);
    std::vector<char> const inherited = testing::make_acl({{testing::acl_entry::owner, 7},
                                                          {testing::acl_entry::user, 6, 4252},
                                                          {testing::acl_entry::owning_group, 5},
                                                          {testing::acl_entry::mask, 7},
                                                          {testing::acl_entry::other, 5}});
    std::vector<char> const own = testing::make_acl({{testing::acl_entry::owner, 6},
                                                     {testing::acl_entry::user, 4, 4253},
                                                     {testing::acl_entry::owning_group, 4},
                                                     {testing::acl_entry::mask, 4},
                                                     {testing::acl_entry::other, 0}});
    if (!testing::set_acl(folder, testing::default_acl_attribute, inherited))
        GTEST_SKIP() << "the file system keeps no ACLs here";
    struct old_file {
        char const* name;
        bool has_acl;
    };
    std::string const path = folder + "/image.mrc";
    for (old_file const old : {old_file{"without an ACL", false}, old_file{"with an ACL refused", true}}) {
        for (replacement_way const& way : replacement_ways) {
            SCOPED_TRACE(std::string(old.name) + ", " + way.name);
            if (skips_unnamed(way)) continue;
            testing::way_file_system calls(way);
            calls.refuse_access_acl = old.has_acl;
            file_test::write_file(path, bytes_t{1});
            if (old.has_acl) {
                ASSERT_TRUE(testing::set_acl(path, testing::access_acl_attribute, own));
                ASSERT_EQ(get_mode(path), 0640u);
            } else {
                ASSERT_EQ(::removexattr(path.c_str(), testing::access_acl_attribute), 0);
                ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
            }
            {
                image_file_replacement replacement(path, nullptr, calls);
                replacement.put_in_place();
            }
            EXPECT_FALSE(testing::has_acl(path, testing::access_acl_attribute));
            EXPECT_EQ(get_mode(path), 0640u);
            std::filesystem::remove(path);
        }
    }
}

TEST_F(image_file_replacement_test, a_superuser_keeps_the_owner_and_group_of_a_users_file) {
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser gives files away";
    for (replacement_way const& way : replacement_ways) {
        SCOPED_TRACE(way.name);
        if (skips_unnamed(way)) continue;
        testing::way_file_system calls(way);
        std::string const path = path_of("users.tif");
        file_test::write_file(path, bytes_t{1});
        // Ids that need no entry in the user and group lists.
        ASSERT_EQ(::chown(path.c_str(), 4243, 4242), 0);
        ASSERT_EQ(::chmod(path.c_str(), 02640), 0);
        {
            image_file_replacement replacement(path, nullptr, calls);
            replacement.put_in_place();
        }
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 4243u);
        EXPECT_EQ(status.st_gid, 4242u);
        EXPECT_EQ(status.st_mode & 07777, 02640u);
        std::filesystem::remove(path);
    }
}

// In a child that has become a user who owns the file but is no member of
// its group: the group can't be kept, and its members' access goes with it.
int replace_as_an_outsider_to_the_group(std::string const& folder) {
    std::string const path = folder + "/shared.mrc";
    constexpr gid_t old_group = 4245;
    constexpr uid_t user = 4244;
    constexpr gid_t user_group = 4246;
    struct case_t {
        mode_t mode;
        mode_t expected;
    };
    // Group bits are cut to what anybody had; set-group-id goes.
    case_t const cases[] = {{0664, 0644}, {0660, 0600}, {02775, 0755}, {04640, 04600}};
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user_group, user_group, user_group) != 0 ||
        ::setresuid(0, user, 0) != 0)
        return testing::child_skipped;
    for (case_t const& c : cases) {
        // Made as the superuser, replaced as the user.
        if (::seteuid(0) != 0) return 2;
        file_test::write_file(path, bytes_t{1});
        if (::chown(path.c_str(), user, old_group) != 0 || ::chmod(path.c_str(), c.mode) != 0) return 3;
        if (::seteuid(user) != 0) return 4;
        {
            image_file_replacement replacement(path);
            replacement.put_in_place();
        }
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) return 5;
        if (status.st_uid != user || status.st_gid != user_group || (status.st_mode & 07777) != c.expected) {
            std::fprintf(stderr, "mode %o became %o, group %u\n", c.mode, status.st_mode & 07777, status.st_gid);
            return 6;
        }
    }
    return testing::child_passed;
}

TEST_F(image_file_replacement_test, a_group_that_can_not_be_kept_takes_its_access_with_it) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to become a user outside the file's group";
    std::filesystem::permissions(folder_, std::filesystem::perms::all);
    testing::expect_child_passes([&] { return replace_as_an_outsider_to_the_group(folder_.string()); },
                                 "the ids of the process can not be changed here");
}

TEST_F(image_file_replacement_test, a_link_at_the_path_stays_and_the_file_it_leads_to_is_replaced) {
    std::filesystem::create_directory(folder_ / "data");
    std::string const target = path_of("data/real.mrc");
    file_test::write_file(target, bytes_t{1});
    // A relative link to a relative link.
    std::filesystem::create_symlink("data/real.mrc", folder_ / "inner");
    std::filesystem::create_symlink("inner", folder_ / "outer");
    // A link to a file still to be made.
    std::filesystem::create_symlink("data/later.mrc", folder_ / "dangling");

    for (char const* link : {"outer", "dangling"}) {
        SCOPED_TRACE(link);
        image_file_replacement replacement(path_of(link));
        write_through(replacement, {4, 2});
        replacement.put_in_place();
        EXPECT_TRUE(std::filesystem::is_symlink(folder_ / link));
        EXPECT_EQ(file_test::read_file(path_of(link)), (bytes_t{4, 2}));
    }
    EXPECT_EQ(file_test::read_file(target), (bytes_t{4, 2}));
    EXPECT_EQ(file_test::read_file(path_of("data/later.mrc")), (bytes_t{4, 2}));
    EXPECT_EQ(list_folder(), (std::vector<std::string>{"dangling", "data", "inner", "outer"}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_ / "data"), {}), 2);

    std::filesystem::create_symlink("loop", folder_ / "loop");
    EXPECT_EQ(error_of([&] { image_file_replacement(path_of("loop")); }).value(), ELOOP);
}

// Another user can swap names only in a folder that user may write to: in
// one that is the writer's alone, the new file's own hidden name is renamed
// over the path; elsewhere it is renamed from a private folder made for it.
// Either way nothing is left beside the path.
TEST_F(image_file_replacement_test, a_private_folder_is_made_only_where_another_user_may_change_the_folder) {
    if (skips_unnamed(testing::unnamed_way)) GTEST_SKIP() << "the folder's file system has no unnamed files";
    // The folder is looked at as the file is put in place: its owner may
    // change its mode during the write.
    struct case_t {
        char const* name;
        mode_t mode;
        mode_t mode_when_put;
        bool from_private_folder;
    };
    case_t const cases[] = {
        {"the writer's alone", 0700, 0700, false},
        {"others may read", 0755, 0755, false},
        {"its group may write", 0770, 0770, true},
        {"anyone may write", 0777, 0777, true},
        {"sticky, anyone may write", 01777, 01777, true},
        {"opened to its group during the write", 0755, 0775, true},
        {"closed to its group during the write", 0775, 0755, false},
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path const folder = folder_ / "shared";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        std::string const path = (folder / "image.mrc").string();
        file_test::write_file(path, bytes_t{1, 2, 3});
        std::string renamed;
        testing::way_file_system calls(testing::unnamed_way, [&](std::string const& from) { renamed = from; });
        image_file_replacement replacement(path, nullptr, calls);
        write_through(replacement, {9});
        ASSERT_EQ(::chmod(folder.c_str(), c.mode_when_put), 0);
        replacement.put_in_place();
        std::filesystem::path const from(renamed);
        EXPECT_EQ(from.parent_path() != folder, c.from_private_folder) << renamed;
        EXPECT_TRUE(from.lexically_relative(folder).begin()->string().starts_with(".image.mrc.")) << renamed;
        EXPECT_EQ(file_test::read_file(path), bytes_t{9});
        std::vector<std::string> entries;
        for (auto const& entry : std::filesystem::directory_iterator(folder)) entries.push_back(entry.path().filename());
        EXPECT_EQ(entries, std::vector<std::string>{"image.mrc"});
        std::filesystem::remove_all(folder);
    }
}

TEST_F(image_file_replacement_test, a_name_at_the_length_limit_gets_a_hidden_name_that_fits) {
    for (replacement_way const& way : replacement_ways) {
        SCOPED_TRACE(way.name);
        if (skips_unnamed(way)) continue;
        std::string hidden;
        testing::way_file_system calls(way, [&](std::string const& named) { hidden = named; });
        std::string const path = path_of(std::string(NAME_MAX, 'n'));
        image_file_replacement replacement(path, nullptr, calls);
        replacement.put_in_place();
        // The hidden name in the folder: the new file's, or that of the
        // private folder it is renamed from.
        std::string const name = std::filesystem::path(hidden).lexically_relative(folder_).begin()->string();
        EXPECT_LE(name.size(), static_cast<std::size_t>(NAME_MAX));
        EXPECT_TRUE(name.starts_with(".nnnn")) << name;
        EXPECT_TRUE(name.ends_with(".partial")) << name;
        EXPECT_EQ(list_folder(), std::vector<std::string>{std::string(NAME_MAX, 'n')});
        std::filesystem::remove(path);
    }
}

TEST_F(image_file_replacement_test, refuses_paths_where_no_file_can_replace_a_regular_one) {
    std::filesystem::create_directory(folder_ / "folder");
    std::string const read_only = path_of("read-only");
    file_test::write_file(read_only, bytes_t{1});
    ::chmod(read_only.c_str(), 0444);
    // Never opened, so never waited on.
    ASSERT_EQ(::mkfifo(path_of("fifo").c_str(), 0644), 0);
    std::filesystem::create_symlink("fifo", folder_ / "link");
    struct case_t {
        std::string path;
        std::string reason;
    };
    std::vector<case_t> cases = {
        {path_of("folder"), std::strerror(EISDIR)},
        {path_of("folder/"), std::strerror(EISDIR)},
        {path_of("missing/file"), std::strerror(ENOENT)},
        {path_of("read-only/file"), std::strerror(ENOTDIR)},
        {"", std::strerror(ENOENT)},
        {"/dev/null", "The path names something other than a regular file"},
        {path_of("fifo"), "The path names something other than a regular file"},
        {path_of("link"), "The path names something other than a regular file"},
    };
    // The superuser may write any file.
    if (::geteuid() != 0) cases.push_back({read_only, std::strerror(EACCES)});
    for (auto const& c : cases) {
        EXPECT_EQ(error_of([&] { image_file_replacement(c.path); }).message(), c.reason) << c.path;
        EXPECT_EQ(list_folder(), (std::vector<std::string>{"fifo", "folder", "link", "read-only"})) << c.path;
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder_ / "folder"));
}

// What another process does to the new file's name at the instant before
// it is renamed over the path.
enum class intrusion { link_to_a_victim, file_of_its_own, name_removed, path_made };

TEST_F(image_file_replacement_test, whatever_takes_the_new_files_name_before_the_rename_is_not_put_in_place) {
    std::filesystem::create_directory(folder_ / "private");
    std::string const victim = path_of("private/victim");
    bytes_t const victim_bytes{6, 6, 6, 6};
    bytes_t const old_bytes{1, 2, 3};
    std::string const path = path_of("image.mrc");
    struct case_t {
        char const* name;
        intrusion what;
        bool existing;
    };
    case_t const cases[] = {
        {"a link to another file, over a file", intrusion::link_to_a_victim, true},
        {"a link to another file, at a new path", intrusion::link_to_a_victim, false},
        {"a file of its own", intrusion::file_of_its_own, true},
        {"the name removed", intrusion::name_removed, true},
        // Not an intrusion: the new file replaces whatever took the path.
        {"the path made at the last instant", intrusion::path_made, false},
    };
    for (replacement_way const& way : replacement_ways) {
        for (case_t const& c : cases) {
            SCOPED_TRACE(std::string(way.name) + ": " + c.name);
            if (skips_unnamed(way)) continue;
            file_test::write_file(victim, victim_bytes);
            if (c.existing) file_test::write_file(path, old_bytes);
            testing::way_file_system calls(way, [&](std::string const& named) {
                std::string const intruder = path_of("intruder");
                if (c.what == intrusion::link_to_a_victim) std::filesystem::create_symlink(victim, intruder);
                if (c.what == intrusion::file_of_its_own) file_test::write_file(intruder, bytes_t{5});
                if (c.what == intrusion::path_made) {
                    file_test::write_file(path, bytes_t{5});
                    return;
                }
                if (c.what == intrusion::name_removed)
                    std::filesystem::remove(named);
                else
                    std::filesystem::rename(intruder, named);
            });
            image_file_replacement replacement(path, nullptr, calls);
            write_through(replacement, {9, 9});
            std::error_code const error = error_of([&] { replacement.put_in_place(); });
            if (c.what == intrusion::path_made) {
                EXPECT_FALSE(error) << error.message();
                EXPECT_EQ(file_test::read_file(path), (bytes_t{9, 9}));
                EXPECT_EQ(list_folder(), (std::vector<std::string>{"image.mrc", "private"}));
            } else {
                EXPECT_TRUE(is_moved_away(error)) << error.message();
                EXPECT_FALSE(replacement.is_in_place());
                // A later try fails alike.
                EXPECT_TRUE(is_moved_away(error_of([&] { replacement.put_in_place(); })));
                if (c.existing) {
                    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
                    EXPECT_EQ(file_test::read_file(path), old_bytes);
                } else {
                    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
                }
            }
            EXPECT_EQ(file_test::read_file(victim), victim_bytes);
            // What the intruder left is its own business.
            for (auto const& entry : std::filesystem::directory_iterator(folder_))
                if (entry.path().filename() != "private") std::filesystem::remove(entry.path());
        }
    }
}

// Two writers of one path, the second run whole in the instant after the
// first renamed its file over the path: both are told their file is in
// place, the path holds the second one's, and nothing is left beside it.
// (Where the first renames from a name in a folder that others may change,
// without a private folder, it checks the path after the rename and undoes
// what it finds there; that case is left out.)
TEST_F(image_file_replacement_test, a_writer_of_the_same_path_that_runs_after_the_rename_keeps_its_file_in_place) {
    struct folder_case {
        char const* name;
        mode_t mode;
    };
    folder_case const folders[] = {{"own", 0755}, {"group-writable", 0775}};
    for (folder_case const& f : folders) {
        for (replacement_way const& way : replacement_ways) {
            for (bool const existing : {true, false}) {
                SCOPED_TRACE(std::string(f.name) + ", " + way.name + (existing ? ", over a file" : ", at a new path"));
                if (skips_unnamed(way)) continue;
                if ((f.mode & (S_IWGRP | S_IWOTH)) != 0 && way.refuse_private_folder) continue;
                std::filesystem::path const folder = folder_ / f.name;
                std::filesystem::create_directory(folder);
                ASSERT_EQ(::chmod(folder.c_str(), f.mode), 0);
                std::string const path = (folder / "image.mrc").string();
                if (existing) file_test::write_file(path, bytes_t{1, 1});
                bool second_ran = false;
                std::error_code second_error;
                testing::way_file_system calls(way);
                calls.after_rename_action = [&](std::string const&) {
                    if (std::exchange(second_ran, true)) return;
                    second_error = error_of([&] {
                        image_file_replacement second(path, nullptr, calls);
                        write_through(second, {3, 3});
                        second.put_in_place();
                    });
                };
                std::error_code first_error;
                {
                    image_file_replacement first(path, nullptr, calls);
                    write_through(first, {2, 2});
                    first_error = error_of([&] { first.put_in_place(); });
                    EXPECT_FALSE(first_error) << first_error.message();
                    EXPECT_TRUE(first.is_in_place());
                }
                EXPECT_FALSE(second_error) << second_error.message();
                // An unnamed file that finds its path free takes it by a link
                // and renames nothing.
                EXPECT_EQ(file_test::read_file(path), second_ran ? (bytes_t{3, 3}) : (bytes_t{2, 2}));
                std::vector<std::string> entries;
                for (auto const& entry : std::filesystem::directory_iterator(folder))
                    entries.push_back(entry.path().filename());
                EXPECT_EQ(entries, std::vector<std::string>{"image.mrc"});
                std::filesystem::remove_all(folder);
            }
        }
    }
}

// In a folder of the writer's own the new file is renamed from its hidden
// name: over the old file in one step where that writes nothing back
// (tmpfs), by an exchange of names elsewhere, and to a free path without
// replacing what took it since. Each way leaves the path with the new file
// and nothing beside it, and none puts what was swapped in for the hidden
// name in place.
TEST_F(image_file_replacement_test, a_file_renamed_in_the_writers_own_folder_replaces_only_what_stands_at_the_path) {
    if (skips_unnamed(testing::unnamed_way)) GTEST_SKIP() << "the folder's file system has no unnamed files";
    std::vector<std::filesystem::path> places{folder_ / "own"};
    // A folder in memory, removed with the test's.
    std::string in_memory = "/dev/shm/nurvel-test-XXXXXX";
    struct removal {
        std::string const& folder;
        ~removal() {
            std::error_code ignored;
            if (folder.find('X') == std::string::npos) std::filesystem::remove_all(folder, ignored);
        }
    } const remove_in_memory{in_memory};
    if (::mkdtemp(in_memory.data()) != nullptr)
        places.push_back(std::filesystem::path(in_memory) / "own");
    else
        std::printf("No /dev/shm: the rename over a file in one step is not tried.\n");
    enum class before { nothing, link_swapped_in, path_made };
    struct case_t {
        char const* name;
        bool existing;
        before what;
    };
    case_t const cases[] = {
        {"over a file", true, before::nothing},
        {"to a new path", false, before::nothing},
        {"over a file, a link swapped in", true, before::link_swapped_in},
        {"to a new path, a link swapped in", false, before::link_swapped_in},
        {"to a new path made meanwhile", false, before::path_made},
    };
    for (std::filesystem::path const& folder : places) {
        for (case_t const& c : cases) {
            SCOPED_TRACE(folder.string() + ": " + c.name);
            std::filesystem::create_directory(folder);
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
            std::string const path = (folder / "image.mrc").string();
            std::string const victim = (folder / "victim").string();
            file_test::write_file(victim, bytes_t{6});
            if (c.existing) file_test::write_file(path, bytes_t{1, 2});
            testing::way_file_system calls(testing::unnamed_way, [&](std::string const& named) {
                if (c.what == before::path_made) file_test::write_file(path, bytes_t{5});
                if (c.what != before::link_swapped_in) return;
                std::string const intruder = (folder / "intruder").string();
                std::filesystem::create_symlink(victim, intruder);
                std::filesystem::rename(intruder, named);
            });
            image_file_replacement replacement(path, nullptr, calls);
            write_through(replacement, {9});
            std::error_code const error = error_of([&] { replacement.put_in_place(); });
            std::vector<std::string> entries;
            for (auto const& entry : std::filesystem::directory_iterator(folder))
                entries.push_back(entry.path().filename());
            std::sort(entries.begin(), entries.end());
            if (c.what == before::link_swapped_in) {
                EXPECT_TRUE(is_moved_away(error)) << error.message();
                if (c.existing)
                    EXPECT_EQ(file_test::read_file(path), (bytes_t{1, 2}));
                else
                    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
            } else {
                EXPECT_FALSE(error) << error.message();
                EXPECT_EQ(file_test::read_file(path), bytes_t{9});
                EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
                EXPECT_EQ(entries, (std::vector<std::string>{"image.mrc", "victim"}));
            }
            EXPECT_EQ(file_test::read_file(victim), bytes_t{6});
            std::filesystem::remove_all(folder);
        }
    }
}

// A path that was free when the unnamed file was made gets the file itself,
// in any folder, whoever else may change it; one taken since is replaced as
// any old file is. Either way the path holds the file written through the
// descriptor, and nothing is left beside it.
TEST_F(image_file_replacement_test, a_path_free_when_the_file_was_made_gets_that_file_in_any_folder) {
    if (skips_unnamed(testing::unnamed_way)) GTEST_SKIP() << "the folder's file system has no unnamed files";
    struct case_t {
        char const* name;
        mode_t mode;
        bool taken_since;
    };
    case_t const cases[] = {
        {"the writer's own folder", 0755, false},
        {"the writer's own folder, the path taken since", 0755, true},
        {"a folder anyone may write", 0777, false},
        {"a folder anyone may write, the path taken since", 0777, true},
        {"a sticky folder anyone may write", 01777, false},
        {"a sticky folder anyone may write, the path taken since", 01777, true},
    };
    struct stat test_folder {};
    ASSERT_EQ(::stat(folder_.c_str(), &test_folder), 0);
    std::string const path = path_of("image.mrc");
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(folder_.c_str(), c.mode), 0);
        image_file_replacement replacement(path);
        write_through(replacement, {9, 8});
        struct stat made {};
        ASSERT_EQ(::fstat(replacement.get_descriptor(), &made), 0);
        if (c.taken_since) file_test::write_file(path, bytes_t{5});
        replacement.put_in_place();
        EXPECT_TRUE(replacement.is_in_place());
        struct stat at_path {};
        ASSERT_EQ(::lstat(path.c_str(), &at_path), 0);
        EXPECT_TRUE(S_ISREG(at_path.st_mode));
        EXPECT_EQ(at_path.st_ino, made.st_ino);
        EXPECT_EQ(at_path.st_nlink, 1u);
        EXPECT_EQ(file_test::read_file(path), (bytes_t{9, 8}));
        EXPECT_EQ(list_folder(), std::vector<std::string>{"image.mrc"});
        std::filesystem::remove(path);
    }
    ASSERT_EQ(::chmod(folder_.c_str(), test_folder.st_mode & 07777), 0);
}

// What a large old file holds stays, for whoever still reads it, before and
// after the new file takes the path.
TEST_F(image_file_replacement_test, a_large_old_file_still_read_keeps_its_bytes_through_its_replacement) {
    std::string const path = path_of("large.mrc");
    bytes_t old_bytes((std::size_t{8} << 20) + 4096);
    for (std::size_t k = 0; k < old_bytes.size(); ++k) old_bytes[k] = static_cast<unsigned char>(k * 7 + k / 4096);
    file_test::write_file(path, old_bytes);
    int const reading = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reading, 0);
    auto const read_old = [&] {
        bytes_t bytes(old_bytes.size());
        EXPECT_EQ(::pread(reading, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        return bytes;
    };
    EXPECT_EQ(read_old(), old_bytes);
    int const probing = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(probing, 0);
    std::shared_ptr<probed_image_file const> const probed = probed_image_file::adopt(probing, false, true);
    ASSERT_NE(probed, nullptr);
    {
        image_file_replacement replacement(path, probed.get());
        EXPECT_EQ(read_old(), old_bytes);
        write_through(replacement, bytes_t{9, 9});
        replacement.put_in_place();
    }
    EXPECT_EQ(read_old(), old_bytes);
    EXPECT_EQ(file_test::read_file(path), (bytes_t{9, 9}));
    ::close(reading);
}

// Local file systems refuse a write when it is made, and are asked nothing
// more; the others (FUSE at close, NFS and any not known at sync) are asked
// before the new file takes the path, and one that did not take the file
// keeps the old file at the path, and nothing beside it, however asked
// again.
TEST_F(image_file_replacement_test, a_file_system_that_tells_write_errors_late_is_asked_before_the_path_is_taken) {
    struct case_t {
        char const* name;
        long type;
        int error_at_close;
        int error_at_sync;
        int closes;
        int syncs;
    };
    case_t const cases[] = {
        {"ext4", 0xEF53, 0, 0, 0, 0},
        {"XFS", 0x58465342, 0, 0, 0, 0},
        {"btrfs", 0x9123683E, 0, 0, 0, 0},
        {"tmpfs", 0x01021994, 0, 0, 0, 0},
        {"FUSE", 0x65735546, 0, 0, 1, 0},
        {"FUSE, no space at its flush", 0x65735546, ENOSPC, 0, 1, 0},
        {"NFS", 0x6969, 0, 0, 0, 1},
        {"NFS, over quota", 0x6969, 0, EDQUOT, 0, 1},
        {"NFS, pages written back in vain", 0x6969, 0, EIO, 0, 1},
        {"one not known", 0x12345678, 0, 0, 0, 1},
    };
    std::string const path = path_of("image.mrc");
    for (replacement_way const& way : replacement_ways) {
        for (case_t const& c : cases) {
            for (bool const existing : {true, false}) {
                SCOPED_TRACE(std::string(way.name) + ", " + c.name + (existing ? ", over a file" : ", at a new path"));
                if (skips_unnamed(way)) continue;
                if (existing) file_test::write_file(path, bytes_t{1, 2, 3});
                testing::way_file_system calls(way);
                calls.file_system_type = c.type;
                calls.error_at_close = c.error_at_close;
                calls.error_at_sync = c.error_at_sync;
                {
                    image_file_replacement replacement(path, nullptr, calls);
                    write_through(replacement, {9, 9});
                    int const error = c.error_at_close != 0 ? c.error_at_close : c.error_at_sync;
                    EXPECT_EQ(error_of([&] { replacement.put_in_place(); }).value(), error);
                    EXPECT_EQ(calls.closes, c.closes);
                    EXPECT_EQ(calls.syncs, c.syncs);
                    EXPECT_EQ(replacement.is_in_place(), error == 0);
                    if (error != 0) {
                        EXPECT_EQ(error_of([&] { replacement.put_in_place(); }).value(), error);
                    }
                }
                bool const written = c.error_at_close == 0 && c.error_at_sync == 0;
                if (written || existing) {
                    EXPECT_EQ(file_test::read_file(path), written ? (bytes_t{9, 9}) : (bytes_t{1, 2, 3}));
                }
                EXPECT_EQ(list_folder(), written || existing ? std::vector<std::string>{"image.mrc"}
                                                             : std::vector<std::string>{});
                std::filesystem::remove(path);
            }
        }
    }
}

TEST_F(image_file_replacement_test, a_rename_refused_once_is_refused_again_for_the_same_reason) {
    std::string const path = path_of("image.mrc");
    for (replacement_way const& way : replacement_ways) {
        SCOPED_TRACE(way.name);
        if (skips_unnamed(way)) continue;
        testing::way_file_system calls(way);
        file_test::write_file(path, bytes_t{1});
        {
            image_file_replacement replacement(path, nullptr, calls);
            write_through(replacement, bytes_t{2});
            {
                testing::immutable_file const guard(path);
                if (!guard.is_set()) GTEST_SKIP() << "files can't be made immutable here";
                EXPECT_EQ(error_of([&] { replacement.put_in_place(); }), std::errc::operation_not_permitted);
            }
            // Once refused, the file at the path stays, whatever has changed.
            EXPECT_EQ(error_of([&] { replacement.put_in_place(); }), std::errc::operation_not_permitted);
            EXPECT_TRUE(replacement.has_failed());
            EXPECT_FALSE(replacement.is_in_place());
        }
        EXPECT_EQ(file_test::read_file(path), bytes_t{1});
        EXPECT_EQ(list_folder(), std::vector<std::string>{"image.mrc"});
    }
}

}  // namespace
}  // namespace nurvel
