// Writing over a file that exists, through the builtin formats: the file at
// the path is replaced whole once the new one is complete, which has the old
// one's permissions, and is kept as it was when the write fails, the disk
// fills, the writing process dies or another process swaps names in the
// folder; no other file is touched, and nothing is left beside the path.
// Readers of the old file keep reading it.

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "formats/file_test_support.hpp"
#include "support/access_acl.hpp"
#include "support/child_process.hpp"
#include "support/fuse_pass_through.hpp"
#include "support/replacement_ways.hpp"
#include "support/small_file_system.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;
using bytes_t = std::vector<unsigned char>;
constexpr auto own_type = static_cast<numerical_type>(-1);

struct format_case {
    char const* name;
    char const* extension;
};
constexpr format_case formats[] = {{"MRC", ".mrcs"}, {"TIFF", ".tif"}};

using file_test::make_float_stack;

bytes_t bytes_of(array const& values) {
    std::uint64_t count = 1;
    for (std::uint64_t const extent : values.get_descriptor().get_extents()) count *= extent;
    auto const* const data = reinterpret_cast<unsigned char const*>(values.get_data());
    return bytes_t(data, data + count * get_size(values.get_descriptor().get_data_type()));
}

bytes_t read_file(std::string const& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

std::vector<std::string> list_folder(std::filesystem::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class image_io_overwrite_test : public ::testing::Test {
protected:
    image_io_overwrite_test()
        : reading_(std::make_shared<image_file_read_format_selector>()),
          writing_(std::make_shared<image_file_write_format_selector>()) {
        reading_->register_builtin_formats();
        writing_->register_builtin_formats();
    }

    testing::temporary_directory folder_;
    std::shared_ptr<image_file_read_format_selector> reading_;
    std::shared_ptr<image_file_write_format_selector> writing_;
};

TEST_F(image_io_overwrite_test, a_cached_reader_keeps_reading_the_old_file_and_a_new_reader_reads_the_new_one) {
    for (auto const& format : formats) {
        SCOPED_TRACE(format.name);
        std::string const name = std::string("stack") + format.extension;
        std::string const path = folder_.path_of(name);
        array const old_stack = make_float_stack({8, 64, 64}, 1);
        write_stack(old_stack, path, *writing_, own_type, image_metadata());
        caching_image_reader_provider cache(std::make_shared<file_image_reader_provider>(reading_), 4);
        EXPECT_EQ(bytes_of(read(path, cache, own_type)), bytes_of(old_stack));

        // Smaller: the old file, emptied or cut in place, would fault its
        // mapped readers.
        array const new_stack = make_float_stack({2, 16, 16}, 2);
        write_stack(new_stack, path, *writing_, own_type, image_metadata());
        EXPECT_EQ(bytes_of(read(path, cache, own_type)), bytes_of(old_stack));
        file_image_reader_provider direct(reading_);
        EXPECT_EQ(bytes_of(read(path, direct, own_type)), bytes_of(new_stack));
        EXPECT_EQ(list_folder(folder_.get_path()), std::vector<std::string>{name});
        std::filesystem::remove(path);
    }
}

TEST_F(image_io_overwrite_test, a_write_refused_after_the_file_was_created_leaves_the_old_file) {
    for (auto const& format : formats) {
        SCOPED_TRACE(format.name);
        std::string const name = std::string("stack") + format.extension;
        std::string const path = folder_.path_of(name);
        write_stack(make_float_stack({3, 16, 16}, 1), path, *writing_, own_type, image_metadata());
        bytes_t const old_bytes = read_file(path);

        // Both formats take the float32 descriptor; the complex values are
        // refused only as they are written.
        array const complex =
            make_array(make_contiguous_array_descriptor(extents_t{2, 16, 16}, numerical_type::complex_float32));
        EXPECT_THROW(write_stack(complex, path, *writing_, numerical_type::float32, image_metadata()),
                     unsupported_operation_error);
        EXPECT_EQ(read_file(path), old_bytes);
        EXPECT_EQ(list_folder(folder_.get_path()), std::vector<std::string>{name});
        std::filesystem::remove(path);
    }
}

// In a child: writes a file, then a larger one over it on a disk that has
// no room for it; the write must fail with the path's error and leave the
// first file as it was.
int overwrite_on_a_full_disk(std::string const& folder, std::string const& extension, bool limit_file_size) {
    if (limit_file_size) {
        std::signal(SIGXFSZ, SIG_IGN);
    } else if (!testing::mount_small_file_system(folder.c_str())) {
        return testing::child_skipped;
    }
    auto writing = std::make_shared<image_file_write_format_selector>();
    writing->register_builtin_formats();
    std::string const path = folder + "/stack" + extension;
    write_stack(make_float_stack({2, 32, 32}, 1), path, *writing, own_type, image_metadata());
    bytes_t const old_bytes = read_file(path);
    if (limit_file_size) {
        rlimit const limit{1 << 20, 1 << 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return testing::child_skipped;
    }
    try {
        write_stack(make_float_stack({4, 512, 512}, 2), path, *writing, own_type, image_metadata());
    } catch (image_file_error const& error) {
        std::string const message = error.what();
        if (message.rfind(path + ": ", 0) != 0 || message.find(".partial") != std::string::npos) {
            std::fprintf(stderr, "unexpected message: %s\n", error.what());
            return 2;
        }
        if (read_file(path) != old_bytes) {
            std::fprintf(stderr, "the old file was changed\n");
            return 3;
        }
        for (auto const& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path() != path) {
                std::fprintf(stderr, "left behind: %s\n", entry.path().c_str());
                return 4;
            }
        }
        return testing::child_passed;
    }
    std::fprintf(stderr, "a file larger than the disk was written\n");
    return 5;
}

TEST_F(image_io_overwrite_test, a_full_disk_fails_the_write_and_leaves_the_old_file) {
    for (auto const& format : formats) {
        for (bool const limit_file_size : {true, false}) {
            SCOPED_TRACE(std::string(format.name) + (limit_file_size ? " under a file-size limit" : " on a full tmpfs"));
            std::filesystem::path const folder = folder_.get_path() / (std::string(format.name) + "-small");
            std::filesystem::create_directory(folder);
            testing::expect_child_passes(
                [&] { return overwrite_on_a_full_disk(folder.string(), format.extension, limit_file_size); },
                "the disk can not be made small here");
        }
    }
}

// How the user's sequence goes on after a write that the disk cut off.
enum class ending { writer_flush, provider_close, provider_flush, provider_destruction, batch_then_provider_flush };

struct ending_case {
    char const* name;
    ending how;
};
constexpr ending_case endings[] = {{"the writer's flush", ending::writer_flush},
                                   {"the provider's close", ending::provider_close},
                                   {"the provider's flush", ending::provider_flush},
                                   {"the provider's destruction", ending::provider_destruction},
                                   {"a batch, then the provider's flush", ending::batch_then_provider_flush}};

// 0 when the call raised an image_file_error that names a path under the
// prefix and the full disk, a code for the child to exit with otherwise.
template <typename Call>
int expect_full_disk_error(Call const& call, std::string const& prefix, char const* what) {
    try {
        call();
    } catch (image_file_error const& error) {
        std::string const message = error.what();
        // A batch's task sets where in the array it was after the reason.
        if (message.rfind(prefix, 0) == 0 && message.find(std::string(": ") + std::strerror(ENOSPC)) != std::string::npos)
            return 0;
        std::fprintf(stderr, "%s: unexpected message: %s\n", what, error.what());
        return 10;
    }
    std::fprintf(stderr, "%s raised nothing\n", what);
    return 11;
}

// In a child: two old files, written over through a writer provider with
// values that do not fit on the disk, the sequence then ending as the user
// ends it; every old file must stay as it was, with nothing beside it.
int end_a_cut_off_write(std::string const& folder, std::string const& extension, ending how) {
    if (!testing::mount_small_file_system(folder.c_str())) return testing::child_skipped;
    auto writing = std::make_shared<image_file_write_format_selector>();
    writing->register_builtin_formats();
    std::vector<std::string> const paths{folder + "/a" + extension, folder + "/b" + extension};
    std::vector<bytes_t> old_bytes;
    for (std::string const& path : paths) {
        write_stack(make_float_stack({2, 32, 32}, 1), path, *writing, own_type, image_metadata());
        old_bytes.push_back(read_file(path));
    }
    extents_t const extents{4, 512, 512};
    int failed = 0;
    {
        auto provider = std::make_shared<file_image_writer_provider>(writing);
        for (std::string const& path : paths)
            provider->declare(path, image_descriptor(extents, 2, numerical_type::float32), image_metadata());
        if (how == ending::batch_then_provider_flush) {
            executor_image_saver const saver(provider, std::make_shared<synchronous_executor>());
            array batch = make_array(make_contiguous_array_descriptor(extents_t{2, 4, 512, 512}, numerical_type::float32));
            std::fill_n(reinterpret_cast<float*>(batch.get_data()), 2 * 4 * 512 * 512, 2.5f);
            std::vector<image_location> const locations{image_location(paths[0], image_location::no_stack_index),
                                                        image_location(paths[1], image_location::no_stack_index)};
            failed = expect_full_disk_error(
                [&] { write_batch_async(saver, batch.share_const(), locations)->get(); }, folder, "the batch");
            if (failed == 0)
                failed = expect_full_disk_error([&] { provider->flush(); }, folder, "the provider's flush");
        } else {
            std::shared_ptr<image_writer> writer = provider->acquire(paths[0]);
            image_transfer_plan plan(image_transfer_shape(extents, 3, 3));
            plan.add(extents_t{0, 0, 0}, extents_t{0, 0, 0});
            array const stack = make_float_stack(extents, 2);
            failed = expect_full_disk_error([&] { writer->write(const_array_ref(stack), plan); }, paths[0], "the write");
            if (failed == 0 && how == ending::writer_flush)
                failed = expect_full_disk_error([&] { writer->flush(); }, paths[0], "the writer's flush");
            if (failed == 0 && how == ending::provider_close)
                failed = expect_full_disk_error([&] { provider->close(paths[0]); }, paths[0], "the provider's close");
            if (failed == 0 && how == ending::provider_flush)
                failed = expect_full_disk_error([&] { provider->flush(); }, paths[0], "the provider's flush");
        }
    }
    if (failed != 0) return failed;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (read_file(paths[i]) != old_bytes[i]) {
            std::fprintf(stderr, "the old file %s was changed\n", paths[i].c_str());
            return 3;
        }
    }
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path() != paths[0] && entry.path() != paths[1]) {
            std::fprintf(stderr, "left behind: %s\n", entry.path().c_str());
            return 4;
        }
    }
    return testing::child_passed;
}

TEST_F(image_io_overwrite_test, a_write_the_disk_cut_off_never_replaces_the_old_file_however_the_sequence_ends) {
    for (auto const& format : formats) {
        for (ending_case const& end : endings) {
            SCOPED_TRACE(std::string(format.name) + ", then " + end.name);
            std::filesystem::path const folder = folder_.get_path() / "small";
            std::filesystem::create_directory(folder);
            testing::expect_child_passes(
                [&] { return end_a_cut_off_write(folder.string(), format.extension, end.how); },
                "the disk can not be made small here");
            std::filesystem::remove_all(folder);
        }
    }
}

struct file_status {
    mode_t mode;
    uid_t owner;
    gid_t group;
};

file_status status_of(std::string const& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return {static_cast<mode_t>(status.st_mode & 07777), status.st_uid, status.st_gid};
}

TEST_F(image_io_overwrite_test, a_rewritten_file_keeps_its_mode_and_a_new_one_gets_a_new_files_mode) {
    for (testing::replacement_way const& way : testing::replacement_ways) {
        if (!way.refuse_unnamed_files && !testing::offers_unnamed_files(folder_.get_path().string())) continue;
        testing::way_file_system calls(way);
        auto const writing = testing::make_write_selector(calls);
        for (auto const& format : formats) {
            // 0 for a new path.
            for (mode_t const mode : {0600, 0640, 0}) {
                SCOPED_TRACE(std::string(format.name) + " " + way.name + " " + std::to_string(mode));
                std::string const path = folder_.path_of(std::string("stack") + format.extension);
                if (mode != 0) {
                    write_stack(make_float_stack({2, 8, 8}, 1), path, *writing_, own_type, image_metadata());
                    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
                }
                mode_t const mask = ::umask(022);
                array const stack = make_float_stack({3, 16, 16}, 2);
                write_stack(stack, path, *writing, own_type, image_metadata());
                ::umask(mask);
                EXPECT_EQ(status_of(path).mode, mode != 0 ? mode : 0644);
                file_image_reader_provider direct(reading_);
                EXPECT_EQ(bytes_of(read(path, direct, own_type)), bytes_of(stack));
                std::filesystem::remove(path);
            }
        }
    }
}

// The bytes this process has read by read system calls so far (rchar), or
// nothing where /proc is not mounted.
std::optional<std::uint64_t> count_bytes_read() {
    std::ifstream stream("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (stream >> key >> value)
        if (key == "rchar:") return value;
    return std::nullopt;
}

// The builtin formats choose by the path's extension alone, and read none of
// the old file's bytes: whatever stands at the path (a file of the other
// format or of none, a link to one, a file nobody may write) is replaced as
// before, with the old file's mode, from its status alone.
TEST_F(image_io_overwrite_test, what_stands_at_the_path_is_replaced_without_a_byte_of_it_read) {
    if (!count_bytes_read()) GTEST_SKIP() << "/proc/self/io can not be read";
    struct old_file_case {
        char const* name;
        // Of the other builtin format, rather than a plain file of text.
        bool other_format;
        mode_t mode;
        // Named by a link at the path rather than by the path.
        bool linked;
    };
    constexpr old_file_case cases[] = {
        {"a file of the other format", true, 0644, false},
        {"a file of no format", false, 0644, false},
        {"a file nobody may write", true, 0444, false},
        {"a link to a file", true, 0644, true},
    };
    for (auto const& format : formats) {
        for (old_file_case const& old : cases) {
            SCOPED_TRACE(std::string(format.name) + ": " + old.name);
            std::string const path = folder_.path_of(std::string("image") + format.extension);
            std::string const target = old.linked ? folder_.path_of("target.bin") : path;
            // Larger than the bytes a probe of a file to be read scores.
            if (old.other_format) {
                char const* const other_extension = format.extension[1] == 't' ? ".mrc" : ".tif";
                std::string const other = folder_.path_of(std::string("other") + other_extension);
                write_stack(make_float_stack({2, 64, 64}, 3), other, *writing_, own_type, image_metadata());
                std::filesystem::rename(other, target);
            } else {
                std::ofstream(target, std::ios::binary) << std::string(16384, 'x');
            }
            ASSERT_EQ(::chmod(target.c_str(), old.mode), 0);
            if (old.linked) std::filesystem::create_symlink("target.bin", path);
            array const image = make_float_stack({2, 16, 16}, 2);
            std::optional<std::uint64_t> const before = count_bytes_read();
            write_stack(image, path, *writing_, own_type, image_metadata());
            std::optional<std::uint64_t> const after = count_bytes_read();
            ASSERT_TRUE(before && after);
            // The read of /proc/self/io itself is counted, by far less.
            EXPECT_LT(*after - *before, 1024u);
            EXPECT_EQ(status_of(target).mode, old.mode);
            EXPECT_EQ(std::filesystem::is_symlink(path), old.linked);
            file_image_reader_provider direct(reading_);
            EXPECT_EQ(bytes_of(read(path, direct, own_type)), bytes_of(image));
            std::filesystem::remove(path);
            if (old.linked) std::filesystem::remove(target);
        }
    }
}

// The names in the folder that were opened while the watch stood, as
// inotify tells of them.
std::set<std::string> take_opened_names(int watch) {
    std::set<std::string> names;
    alignas(inotify_event) char events[4096];
    for (;;) {
        ssize_t const length = ::read(watch, events, sizeof events);
        if (length <= 0) return names;
        for (ssize_t at = 0; at < length;) {
            auto const* const event = reinterpret_cast<inotify_event const*>(events + at);
            if ((event->mask & IN_OPEN) != 0 && event->len != 0) names.insert(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// Where only the library's formats are registered, the suffix alone
// chooses the format: the old file's status and ACL are asked of its name,
// and the file is never opened (on a FUSE file system an open is a request
// to its process; a file nobody may read still keeps its mode).
TEST_F(image_io_overwrite_test, a_file_replaced_through_the_builtin_formats_is_never_opened) {
    int const watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, folder_.get_path().c_str(), IN_OPEN) < 0)
        GTEST_SKIP() << "inotify can not watch the folder here";
    constexpr mode_t modes[] = {0644, 0200};
    for (auto const& format : formats) {
        for (mode_t const mode : modes) {
            SCOPED_TRACE(std::string(format.name) + ", mode " + std::to_string(mode));
            std::string const name = std::string("image") + format.extension;
            std::string const path = folder_.path_of(name);
            write_stack(make_float_stack({2, 8, 8}, 1), path, *writing_, own_type, image_metadata());
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            (void)take_opened_names(watch);
            array const image = make_float_stack({2, 16, 16}, 2);
            write_stack(image, path, *writing_, own_type, image_metadata());
            EXPECT_EQ(take_opened_names(watch).count(name), 0u);
            EXPECT_EQ(status_of(path).mode, mode);
            ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
            file_image_reader_provider direct(reading_);
            EXPECT_EQ(bytes_of(read(path, direct, own_type)), bytes_of(image));
            std::filesystem::remove(path);
        }
    }
    ::close(watch);
}

// A group other than the process's own that a file may be given: any, for
// the superuser; one the user is a member of, otherwise.
std::optional<gid_t> find_second_group() {
    if (::geteuid() == 0) return ::getegid() == 4242 ? 4243 : 4242;
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    for (gid_t const group : groups)
        if (group != ::getegid()) return group;
    return std::nullopt;
}

TEST_F(image_io_overwrite_test, a_rewritten_file_keeps_its_group_and_for_the_superuser_its_owner) {
    std::optional<gid_t> const group = find_second_group();
    if (!group) GTEST_SKIP() << "the user is a member of no group but its own, so no file can be given another";
    bool const superuser = ::geteuid() == 0;
    // Ids that need no entry in the user list.
    uid_t const owner = superuser ? 4244 : ::geteuid();
    for (auto const& format : formats) {
        SCOPED_TRACE(format.name);
        std::string const path = folder_.path_of(std::string("stack") + format.extension);
        write_stack(make_float_stack({2, 8, 8}, 1), path, *writing_, own_type, image_metadata());
        ASSERT_EQ(::chown(path.c_str(), owner, *group), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        write_stack(make_float_stack({3, 16, 16}, 2), path, *writing_, own_type, image_metadata());
        file_status const status = status_of(path);
        EXPECT_EQ(status.mode, 0640u);
        EXPECT_EQ(status.group, *group);
        EXPECT_EQ(status.owner, owner);
        std::filesystem::remove(path);
    }
}

// Whether a process of the user, a member of the groups alone, may open
// the file for reading; raises where the ids can't be taken.
int check_reading_as(std::string const& path, uid_t user, std::vector<gid_t> const& groups, bool expected) {
    gid_t const primary = groups.empty() ? user : groups.front();
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(primary, primary, primary) != 0 ||
        ::setresuid(user, user, user) != 0)
        return testing::child_skipped;
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool const opened = descriptor >= 0;
    if (opened) ::close(descriptor);
    if (opened == expected) return testing::child_passed;
    std::fprintf(stderr, "user %u %s open the file\n", user, opened ? "could" : "could not");
    return 1;
}

TEST_F(image_io_overwrite_test, a_rewritten_file_is_read_by_whom_its_acl_let_read_the_old_one_and_by_no_one_else) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to become other users";
    // Ids that need no entry in the user and group lists: the file's owner
    // and group, the user its ACL names, and a member of the group, which
    // the ACL gives nothing though the mode reads 0660.
    constexpr uid_t owner = 4250;
    constexpr gid_t group = 4251;
    constexpr uid_t named = 4252;
    constexpr uid_t member = 4253;
    std::filesystem::permissions(folder_.get_path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::vector<char> const acl = testing::make_named_user_acl(named);
    for (auto const& format : formats) {
        SCOPED_TRACE(format.name);
        std::string const path = folder_.path_of(std::string("stack") + format.extension);
        write_stack(make_float_stack({2, 8, 8}, 1), path, *writing_, own_type, image_metadata());
        ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
        if (!testing::set_acl(path, testing::access_acl_attribute, acl))
            GTEST_SKIP() << "the file system keeps no ACLs here";
        write_stack(make_float_stack({3, 16, 16}, 2), path, *writing_, own_type, image_metadata());
        EXPECT_EQ(testing::get_acl(path, testing::access_acl_attribute), acl);
        EXPECT_EQ(status_of(path).mode, 0660u);
        testing::expect_child_passes([&] { return check_reading_as(path, member, {group}, false); },
                                     "the ids of the process can not be changed here");
        testing::expect_child_passes([&] { return check_reading_as(path, named, {}, true); },
                                     "the ids of the process can not be changed here");
        std::filesystem::remove(path);
    }
}

// In a child without /proc: rewrites a file whose ACL denies the named user
// what everybody else may do; the user must then be refused the new file,
// whether its ACL could be given to the new file or not.
int rewrite_without_proc(std::string const& path, uid_t named, bool refuse_acl) {
    if (!testing::hide_proc()) return testing::child_skipped;
    testing::way_file_system calls;
    calls.refuse_access_acl = refuse_acl;
    write_stack(make_float_stack({3, 16, 16}, 2), path, *testing::make_write_selector(calls), own_type, image_metadata());
    // The check's own child, of the user, opens the file.
    std::fflush(nullptr);
    pid_t const child = ::fork();
    if (child == 0) ::_exit(check_reading_as(path, named, {}, false));
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 20;
    return WEXITSTATUS(status);
}

TEST_F(image_io_overwrite_test, a_user_an_acl_denies_is_refused_the_rewritten_file_also_without_proc) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to become other users";
    constexpr uid_t named = 4254;
    std::filesystem::permissions(folder_.get_path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    // The owner rw-, the named user ---, the owning group r--, everybody
    // else r--: the mode reads 0644, yet the named user may read nothing.
    std::vector<char> const acl = testing::make_acl({{testing::acl_entry::owner, 6},
                                                     {testing::acl_entry::user, 0, named},
                                                     {testing::acl_entry::owning_group, 4},
                                                     {testing::acl_entry::mask, 4},
                                                     {testing::acl_entry::other, 4}});
    for (auto const& format : formats) {
        for (bool const refuse_acl : {false, true}) {
            SCOPED_TRACE(std::string(format.name) + (refuse_acl ? ", the ACL refused" : ""));
            std::string const path = folder_.path_of(std::string("stack") + format.extension);
            write_stack(make_float_stack({2, 8, 8}, 1), path, *writing_, own_type, image_metadata());
            if (!testing::set_acl(path, testing::access_acl_attribute, acl))
                GTEST_SKIP() << "the file system keeps no ACLs here";
            testing::expect_child_passes([&] { return rewrite_without_proc(path, named, refuse_acl); },
                                         "/proc can not be hidden here");
            std::filesystem::remove(path);
        }
    }
}

// The four ways a user's file is written, each run whole: the write
// functions, a batch (its provider then destroyed), and a provider's close.
enum class writer_way { single, stack, batch, provider_close };
struct writer_way_case {
    char const* name;
    writer_way how;
};
constexpr writer_way_case writer_ways[] = {{"write_single", writer_way::single},
                                           {"write_stack", writer_way::stack},
                                           {"write_batch_async", writer_way::batch},
                                           {"the provider's close", writer_way::provider_close}};

// Writes a stack of 3 images of 16 x 16 (one image, for write_single) to
// the path the way given; what it raised, empty when it raised nothing.
std::string write_the_way(writer_way how, std::string const& path,
                          std::shared_ptr<image_file_write_format_selector const> const& writing) {
    extents_t const extents{3, 16, 16};
    array const stack = make_float_stack(extents, 4);
    auto const make_filled = [](extents_t const& shape) {
        array values = make_array(make_contiguous_array_descriptor(shape, numerical_type::float32));
        std::uint64_t count = 1;
        for (std::uint64_t const extent : shape) count *= extent;
        std::fill_n(reinterpret_cast<float*>(values.get_data()), count, 2.5f);
        return values;
    };
    try {
        if (how == writer_way::single)
            write_single(make_filled({16, 16}), path, *writing, own_type, image_metadata());
        if (how == writer_way::stack) write_stack(stack, path, *writing, own_type, image_metadata());
        if (how == writer_way::batch || how == writer_way::provider_close) {
            auto const provider = std::make_shared<file_image_writer_provider>(writing);
            provider->declare(path, image_descriptor(extents, 2, numerical_type::float32), image_metadata());
            if (how == writer_way::batch) {
                executor_image_saver const saver(provider, std::make_shared<synchronous_executor>());
                image_location const location(path, image_location::no_stack_index);
                write_batch_async(saver, make_filled({1, 3, 16, 16}).share_const(), std::span(&location, 1))->get();
            } else {
                image_transfer_plan plan(image_transfer_shape(extents, 3, 3));
                plan.add(extents_t{0, 0, 0}, extents_t{0, 0, 0});
                provider->acquire(path)->write(const_array_ref(stack), plan);
                provider->close(path);
            }
        }
    } catch (image_file_error const& error) {
        return error.what();
    }
    return {};
}

// Every way of the writers asks a file system that tells of a write error
// only at close (as FUSE does at its flush) or at sync (as NFS does) before
// the file takes the path: the error is raised with the path and the
// system's reason, and the old file stays, with nothing beside it.
TEST_F(image_io_overwrite_test, a_write_error_told_only_at_close_or_sync_fails_every_way_of_writing_and_keeps_the_old_file) {
    for (testing::late_write_error_case const& t : testing::late_write_error_cases) {
        for (auto const& format : formats) {
            for (writer_way_case const& way : writer_ways) {
                for (bool const existing : {true, false}) {
                    SCOPED_TRACE(std::string(t.name) + ", " + format.name + ", " + way.name +
                                 (existing ? ", over a file" : ", at a new path"));
                    // A single image of MRC is named as one.
                    bool const single_mrc = way.how == writer_way::single && format.name == std::string("MRC");
                    std::string const name = std::string("told") + (single_mrc ? ".mrc" : format.extension);
                    std::string const path = folder_.path_of(name);
                    if (existing) write_stack(make_float_stack({2, 8, 8}, 1), path, *writing_, own_type, image_metadata());
                    bytes_t const old_bytes = read_file(path);
                    testing::way_file_system calls;
                    calls.file_system_type = t.file_system_type;
                    calls.error_at_close = t.error_at_close;
                    calls.error_at_sync = t.error_at_sync;
                    std::string const error = write_the_way(way.how, path, testing::make_write_selector(calls));
                    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
                    EXPECT_NE(error.find(std::string(": ") + std::strerror(t.error)), std::string::npos) << error;
                    if (existing) {
                        EXPECT_EQ(read_file(path), old_bytes);
                        EXPECT_EQ(list_folder(folder_.get_path()), std::vector<std::string>{name});
                    } else {
                        EXPECT_EQ(list_folder(folder_.get_path()), std::vector<std::string>{});
                    }
                    std::filesystem::remove(path);
                }
            }
        }
    }
}

// In a child: a FUSE pass-through with the knobs, over a small tmpfs of the
// child's own, written the four ways, over a file and to a new path. Where
// the pass-through fails its flush, every way raises the error with the
// path and leaves the old file byte for byte; elsewhere every way writes
// what the same way writes to a local folder. Nothing is left beside.
int write_every_way_through_fuse(std::filesystem::path const& top, std::vector<std::string> const& knobs,
                                 int flush_error, bool shared) {
    std::filesystem::path const backing = top / "backing";
    std::filesystem::path const mounted = top / "mounted";
    std::filesystem::path const local = top / "local";
    if (!testing::enter_private_mount_namespace() || !testing::mount_tmpfs(backing, "4m")) return testing::child_skipped;
    // Where anyone may write, the new file goes by way of a private folder.
    if (::chmod(backing.c_str(), shared ? 01777 : 0755) != 0) return testing::report_child_failure("chmod");
    testing::fuse_pass_through const fuse(backing, mounted, knobs);
    if (!fuse.mounted()) return testing::report_child_failure(fuse.failure());
    auto writing = std::make_shared<image_file_write_format_selector>();
    writing->register_builtin_formats();
    int failed = 0;
    auto const expect = [&](bool holds, std::string const& what) {
        if (holds) return;
        std::fprintf(stderr, "does not hold: %s\n", what.c_str());
        ++failed;
    };
    for (auto const& format : formats) {
        for (writer_way_case const& way : writer_ways) {
            for (bool const existing : {true, false}) {
                std::string const context = std::string(format.name) + ", " + way.name +
                                            (existing ? ", over a file" : ", at a new path");
                bool const single_mrc = way.how == writer_way::single && format.name == std::string("MRC");
                std::string const name = std::string("fused") + (single_mrc ? ".mrc" : format.extension);
                if (existing)
                    write_stack(make_float_stack({2, 8, 8}, 1), (backing / name).string(), *writing, own_type,
                                image_metadata());
                bytes_t const old_bytes = read_file((backing / name).string());
                std::string const path = (mounted / name).string();
                std::string const error = write_the_way(way.how, path, writing);
                std::vector<std::string> const kept = existing || flush_error == 0 ? std::vector<std::string>{name}
                                                                                   : std::vector<std::string>{};
                expect(list_folder(backing) == kept, context + ": only the path's file is left");
                if (flush_error != 0) {
                    expect(error.rfind(path + ": ", 0) == 0 &&
                               error.find(std::string(": ") + std::strerror(flush_error)) != std::string::npos,
                           context + ": the flush's error is raised, not \"" + error + "\"");
                    expect(read_file((backing / name).string()) == old_bytes, context + ": the old file stays");
                } else {
                    expect(error.empty(), context + ": the write succeeds, not \"" + error + "\"");
                    std::string const reference = (local / name).string();
                    expect(write_the_way(way.how, reference, writing).empty(), context + ": the local write");
                    expect(read_file((backing / name).string()) == read_file(reference),
                           context + ": the file holds what was written");
                    std::filesystem::remove(reference);
                }
                std::filesystem::remove(backing / name);
            }
        }
    }
    return failed == 0 ? testing::child_passed : 1;
}

struct fuse_case {
    char const* name;
    std::vector<std::string> knobs;
    // Whether anyone may write to the folder.
    bool shared;
};

void expect_every_way_through_fuse(std::filesystem::path const& top, fuse_case const& c, int flush_error) {
    if (auto const& why = testing::fuse_pass_through::why_unavailable()) GTEST_SKIP() << *why;
    SCOPED_TRACE(c.name);
    for (char const* folder : {"backing", "mounted", "local"}) std::filesystem::create_directory(top / folder);
    testing::expect_child_passes([&] { return write_every_way_through_fuse(top, c.knobs, flush_error, c.shared); },
                                 "no private mount namespace or tmpfs here");
}

TEST_F(image_io_overwrite_test, a_fuse_file_system_whose_flush_finds_no_space_fails_every_way_and_keeps_the_old_file) {
    for (bool const shared : {false, true})
        expect_every_way_through_fuse(folder_.get_path(), {"", {"--fail-flush=ENOSPC"}, shared}, ENOSPC);
}

// Where a hard link gets an inode number of its own (libfuse without
// use_ino, the default), where it keeps the file's, where there are no
// hard links or no exchange of names; in a folder of the writer's own, and
// in one that anyone may write to.
TEST_F(image_io_overwrite_test, a_fuse_file_system_is_written_every_way_whatever_its_links_and_renames_can_do) {
    fuse_case const cases[] = {
        {"links with numbers of their own", {}, false},
        {"links with numbers of their own, a folder anyone may write", {}, true},
        {"links keeping the file's number", {"--use-ino"}, false},
        {"no hard links, a folder anyone may write", {"--no-link"}, true},
        {"no exchange, a folder anyone may write", {"--no-rename-exchange"}, true},
    };
    for (fuse_case const& c : cases) expect_every_way_through_fuse(folder_.get_path(), c, 0);
}

// A folder that others may write to, and a private one beside it that holds
// a file the writer may write but no one else.
struct shared_folder {
    explicit shared_folder(std::filesystem::path const& top)
        : shared(top / "shared"), victim((top / "private" / "victim").string()) {
        // Others may pass through the test's folder to the shared one.
        std::filesystem::permissions(top, std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
        std::filesystem::create_directory(shared);
        std::filesystem::permissions(shared, std::filesystem::perms::all);
        std::filesystem::create_directory(top / "private");
        std::filesystem::permissions(top / "private", std::filesystem::perms::owner_all);
        std::ofstream(victim, std::ios::binary).write(victim_bytes.data(), static_cast<std::streamsize>(victim_bytes.size()));
        ::chmod(victim.c_str(), 0600);
        victim_status = get_stat();
    }

    struct stat get_stat() const {
        struct stat status {};
        ::lstat(victim.c_str(), &status);
        return status;
    }
    // Neither written nor truncated nor changed in any other way.
    void expect_victim_untouched() const {
        struct stat const now = get_stat();
        EXPECT_EQ(read_file(victim), bytes_t(victim_bytes.begin(), victim_bytes.end()));
        EXPECT_EQ(now.st_ino, victim_status.st_ino);
        EXPECT_EQ(now.st_mtim.tv_sec, victim_status.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, victim_status.st_mtim.tv_nsec);
        EXPECT_EQ(now.st_mode, victim_status.st_mode);
    }
    void clear() const {
        for (auto const& entry : std::filesystem::directory_iterator(shared)) std::filesystem::remove_all(entry.path());
    }
    // The names in the shared folder but the path's own.
    std::vector<std::string> list_beside(std::string const& name) const {
        std::vector<std::string> names = list_folder(shared);
        std::erase(names, name);
        return names;
    }

    std::filesystem::path shared;
    std::string victim;
    std::string const victim_bytes = "private data of someone else";
    struct stat victim_status {};
};

// What write_stack raised; empty when it raised nothing.
std::string write_stack_error(array const& stack, std::string const& path, image_file_write_format_selector& writing) {
    try {
        write_stack(stack, path, writing, own_type, image_metadata());
    } catch (image_file_error const& error) {
        return error.what();
    }
    return {};
}

std::string make_moved_away_message(std::string const& path, format_case const& format) {
    return path + (format.name == std::string("MRC") ? ": mapped_image_writer" : ": tiff_image_writer") +
           ": The file could not be put in place: Another process put something else in place of the new file "
           "beside the path";
}

TEST_F(image_io_overwrite_test, a_link_swapped_in_for_the_new_file_gets_no_other_file_written_and_fails_the_write) {
    shared_folder const folder(folder_.get_path());
    std::string const link = (folder.shared / "link").string();
    auto const swap = [&](std::filesystem::path const& name) {
        std::filesystem::create_symlink(folder.victim, link);
        std::filesystem::rename(link, name);
    };
    // At the instant before the rename; or while the new file is written,
    // where it is named from the start.
    for (bool const while_written : {false, true}) {
        for (testing::replacement_way const& way : testing::replacement_ways) {
            if (while_written ? !way.refuse_unnamed_files
                              : !way.refuse_unnamed_files && !testing::offers_unnamed_files(folder.shared.string()))
                continue;
            for (auto const& format : formats) {
                SCOPED_TRACE(std::string(format.name) + " " + way.name + (while_written ? " while written" : ""));
                std::string const name = std::string("stack") + format.extension;
                std::string const path = (folder.shared / name).string();
                write_stack(make_float_stack({2, 8, 8}, 1), path, *writing_, own_type, image_metadata());
                bytes_t const old_bytes = read_file(path);
                testing::way_file_system calls(way, while_written ? std::function<void(std::string const&)>() : swap);

                extents_t const extents{3, 16, 16};
                std::shared_ptr<image_writer> writer = testing::make_write_selector(calls)->open(
                    path, image_descriptor(extents, 2, numerical_type::float32), image_metadata());
                if (while_written) {
                    std::vector<std::string> const named = folder.list_beside(name);
                    ASSERT_EQ(named.size(), 1u);
                    swap(folder.shared / named[0]);
                }
                image_transfer_plan plan(image_transfer_shape(extents, 3, 3));
                plan.add(extents_t{0, 0, 0}, extents_t{0, 0, 0});
                writer->write(const_array_ref(make_float_stack(extents, 2)), plan);
                try {
                    writer->flush();
                    ADD_FAILURE() << "the flush reported success";
                } catch (image_file_error const& error) {
                    EXPECT_EQ(std::string(error.what()), make_moved_away_message(path, format));
                }
                writer.reset();
                folder.expect_victim_untouched();
                EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
                EXPECT_EQ(read_file(path), old_bytes);
                folder.clear();
            }
        }
    }
}

// In a child, as another user where the test runs as the superuser: swaps
// every name that appears in the folder, but the path's own, for a link to
// the victim, once each, as soon as inotify tells of it.
[[noreturn]] void swap_new_names_for_links(std::string const& folder, std::string const& kept, std::string const& victim,
                                           int ready) {
    // Another user, where the test may become one.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(4247, 4247, 4247) != 0 ||
                             ::setresuid(4247, 4247, 4247) != 0))
        ::_exit(5);
    int const watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) ::_exit(2);
    if (::write(ready, "r", 1) != 1) ::_exit(3);
    std::set<std::string> swapped;
    // The next link is made before it is needed, so that a swap is a single
    // rename.
    std::uint64_t count = 0;
    auto const make_link = [&] {
        std::string link = folder + "/attacker-" + std::to_string(count++);
        if (::symlink(victim.c_str(), link.c_str()) != 0) ::_exit(4);
        return link;
    };
    std::string link = make_link();
    alignas(inotify_event) char events[16384];
    for (;;) {
        ssize_t const length = ::read(watch, events, sizeof events);
        if (length <= 0) continue;
        for (char const* at = events; at < events + length;) {
            auto const* const event = reinterpret_cast<inotify_event const*>(at);
            at += sizeof(inotify_event) + event->len;
            std::string const name = event->len > 0 ? event->name : "";
            // A swap is itself a new name there; each is swapped once.
            if (name.empty() || name == kept || name.starts_with("attacker-") || swapped.count(name) != 0) continue;
            if (::rename(link.c_str(), (folder + "/" + name).c_str()) != 0) continue;
            swapped.insert(name);
            link = make_link();
        }
    }
}

// In a child that becomes another user: plants a link in the folder.
int plant_link_as(uid_t user, std::string const& target, std::string const& link) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
        return testing::child_skipped;
    return ::symlink(target.c_str(), link.c_str()) == 0 ? testing::child_passed : 1;
}

TEST_F(image_io_overwrite_test, a_link_another_user_planted_in_a_sticky_folder_is_refused_and_the_writers_own_followed) {
    // As the kernel judges links where it protects them, whatever the
    // machine sets: the writer's links, and the folder owner's, are followed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to become another user";
    // An id that needs no entry in the user list.
    constexpr uid_t planter = 4260;
    shared_folder const folder(folder_.get_path());
    // As /tmp is: the superuser's, sticky, and anyone's to write to.
    std::filesystem::path const sticky = folder_.get_path() / "sticky";
    std::filesystem::create_directory(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    std::filesystem::path const owned = folder_.get_path() / "owned";
    std::filesystem::create_directory(owned);
    ASSERT_EQ(::chown(owned.c_str(), planter, planter), 0);
    ASSERT_EQ(::chmod(owned.c_str(), 01777), 0);
    std::string const own_target = folder_.path_of("private/own.target");
    for (auto const& format : formats) {
        SCOPED_TRACE(format.name);
        std::string const planted = (sticky / (std::string("result") + format.extension)).string();
        testing::expect_child_passes([&] { return plant_link_as(planter, folder.victim, planted); },
                                     "the ids of the process can not be changed here");
        if (!std::filesystem::is_symlink(planted)) continue;
        std::string const message = write_stack_error(make_float_stack({2, 8, 8}, 1), planted, *writing_);
        EXPECT_EQ(message.rfind(planted + ": ", 0), 0u) << message;
        EXPECT_TRUE(message.ends_with(
            ": The path is a link that another user owns, in a sticky folder that anyone may write to"))
            << message;
        folder.expect_victim_untouched();
        EXPECT_TRUE(std::filesystem::is_symlink(planted));
        EXPECT_EQ(list_folder(sticky), std::vector<std::string>{planted.substr(sticky.string().size() + 1)});
        // A scratch cache at that path refuses it too, and says why.
        try {
            create_mapped_file_image_scratch_storage(planted, 4096);
            ADD_FAILURE() << "the scratch followed the link";
        } catch (image_file_error const& error) {
            EXPECT_TRUE(std::string(error.what()).ends_with(
                "The path is a link that another user owns, in a sticky folder that anyone may write to"))
                << error.what();
        }
        folder.expect_victim_untouched();

        // The writer's own link there leads to the file it replaces.
        std::string const own = (sticky / (std::string("own") + format.extension)).string();
        std::filesystem::create_symlink(own_target, own);
        write_stack(make_float_stack({2, 8, 8}, 1), own, *writing_, own_type, image_metadata());
        array const stack = make_float_stack({3, 16, 16}, 2);
        write_stack(stack, own, *writing_, own_type, image_metadata());
        EXPECT_TRUE(std::filesystem::is_symlink(own));
        file_image_reader_provider direct(reading_);
        EXPECT_EQ(bytes_of(read(own_target, direct, own_type)), bytes_of(stack));
        std::filesystem::remove(own);
        std::filesystem::remove(own_target);
        std::filesystem::remove(planted);

        // In a sticky folder of the planter's own, the planter's link is
        // followed, as the kernel follows it: the folder's owner could
        // replace any name there anyway.
        std::string const in_own_folder = (owned / (std::string("result") + format.extension)).string();
        testing::expect_child_passes([&] { return plant_link_as(planter, own_target, in_own_folder); },
                                     "the ids of the process can not be changed here");
        write_stack(stack, in_own_folder, *writing_, own_type, image_metadata());
        EXPECT_TRUE(std::filesystem::is_symlink(in_own_folder));
        EXPECT_EQ(bytes_of(read(own_target, direct, own_type)), bytes_of(stack));
        std::filesystem::remove(in_own_folder);
        std::filesystem::remove(own_target);
    }
}

TEST_F(image_io_overwrite_test, a_process_racing_to_swap_new_names_for_links_gets_no_other_file_written) {
    shared_folder const folder(folder_.get_path());
    file_image_reader_provider direct(reading_);

    for (testing::replacement_way const& way : testing::replacement_ways) {
        if (!way.refuse_unnamed_files && !testing::offers_unnamed_files(folder.shared.string())) continue;
        testing::way_file_system calls(way);
        auto const writing = testing::make_write_selector(calls);
        for (auto const& format : formats) {
            SCOPED_TRACE(std::string(format.name) + " " + way.name);
            std::string const name = std::string("stack") + format.extension;
            std::string const path = (folder.shared / name).string();
            array previous = make_float_stack({2, 64, 64}, 0);
            write_stack(previous, path, *writing_, own_type, image_metadata());

            testing::signalling_child const attacker = testing::start_signalling_child(
                [&](int ready) { swap_new_names_for_links(folder.shared.string(), name, folder.victim, ready); });
            bool const watching = attacker.ready;

            int written = 0;
            int refused = 0;
            auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (int attempt = 1; watching && attempt <= 40 && std::chrono::steady_clock::now() < until; ++attempt) {
                array stack = make_float_stack({2, 64, 64}, static_cast<float>(attempt));
                std::string const error = write_stack_error(stack, path, *writing);
                folder.expect_victim_untouched();
                if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) {
                    // Renamed by name and without an exchange to undo it, a
                    // swap between the check and the rename puts the link
                    // at the path; it is reported, but stays.
                    if (!way.refuse_exchange || !way.refuse_private_folder)
                        ADD_FAILURE() << "attempt " << attempt << " left no file at the path: " << error;
                    EXPECT_EQ(error, make_moved_away_message(path, format));
                    break;
                }
                if (error.empty()) {
                    ++written;
                    EXPECT_EQ(bytes_of(read(path, direct, own_type)), bytes_of(stack));
                    previous = std::move(stack);
                } else {
                    ++refused;
                    EXPECT_EQ(error, make_moved_away_message(path, format));
                    EXPECT_EQ(bytes_of(read(path, direct, own_type)), bytes_of(previous));
                }
            }
            testing::kill_child(attacker.id);
            ASSERT_TRUE(watching) << "the attacker could not watch the folder";
            std::printf("%s %s: %d writes succeeded, %d were refused\n", format.name, way.name, written, refused);
            // Another user finds nothing to swap in a private folder.
            if (::geteuid() == 0 && !way.refuse_unnamed_files && !way.refuse_private_folder) {
                EXPECT_EQ(refused, 0);
            }
            folder.clear();
        }
    }
}

// Where a child writing a large stack is killed: the writer opened and
// nothing written, half or all of the pages written, or at the instant
// between naming the complete file and renaming it over the path.
enum class kill_point { opened, half_written, all_written, naming };

// A child that writes up to the kill point, one page at a time, says so
// through the pipe and waits to be killed.
[[noreturn]] void write_until_killed(std::string const& path, image_descriptor const& descriptor, kill_point point,
                                     testing::replacement_way const& way, int done) {
    int code = 3;
    try {
        auto const signal_and_wait = [done] {
            if (::write(done, "h", 1) == 1)
                for (;;) ::pause();
        };
        testing::way_file_system calls(way, [&](std::string const&) {
            if (point == kill_point::naming) signal_and_wait();
        });
        std::shared_ptr<image_writer> const writer =
            testing::make_write_selector(calls)->open(path, descriptor, image_metadata());
        auto const extents = descriptor.get_extents();
        array const page = make_float_stack({1, extents[1], extents[2]}, 3);
        std::uint64_t const pages = point == kill_point::opened         ? 0
                                    : point == kill_point::half_written ? extents[0] / 2
                                                                        : extents[0];
        for (std::uint64_t p = 0; p < pages; ++p) {
            image_transfer_plan plan(image_transfer_shape({1, extents[1], extents[2]}, 3, 3));
            plan.add(extents_t{p, 0, 0}, extents_t{0, 0, 0});
            writer->write(const_array_ref(page), plan);
        }
        if (point == kill_point::naming) writer->flush();
        signal_and_wait();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "unexpected exception: %s\n", error.what());
    }
    std::fflush(nullptr);
    ::_exit(code);
}

TEST_F(image_io_overwrite_test, a_process_killed_at_any_point_of_a_write_leaves_the_old_file_and_nothing_beside_it) {
    bool const unnamed = testing::offers_unnamed_files(folder_.get_path().string());
    if (!unnamed) std::printf("The test folder's file system has no unnamed files: only the named way is tried.\n");
    using testing::named_way;
    using testing::unnamed_way;
    struct case_t {
        testing::replacement_way const& way;
        kill_point point;
        bool existing;
    };
    case_t const cases[] = {
        {unnamed_way, kill_point::opened, true},       {unnamed_way, kill_point::half_written, true},
        {unnamed_way, kill_point::all_written, true},  {unnamed_way, kill_point::naming, true},
        {unnamed_way, kill_point::half_written, false}, {named_way, kill_point::half_written, true},
    };
    // 128 MiB of float32 values; 32 and 64 pages.
    std::pair<format_case, extents_t> const stacks[] = {{formats[0], {32, 1024, 1024}}, {formats[1], {64, 256, 256}}};
    for (auto const& stack : stacks) {
        // Named, not bound: the child's lambda captures them.
        format_case const& format = stack.first;
        extents_t const& extents = stack.second;
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(format.name) + " " + c.way.name + " at point " +
                         std::to_string(static_cast<int>(c.point)) + (c.existing ? " over a file" : " at a new path"));
            if (!unnamed && !c.way.refuse_unnamed_files) continue;
            std::string const name = std::string("killed") + format.extension;
            std::string const path = folder_.path_of(name);
            if (c.existing) write_stack(make_float_stack({2, 8, 8}, 1), path, *writing_, own_type, image_metadata());
            bytes_t const old_bytes = read_file(path);

            testing::signalling_child const child = testing::start_signalling_child([&](int done) {
                write_until_killed(path, image_descriptor(extents, 2, numerical_type::float32), c.point, c.way, done);
            });
            testing::kill_child(child.id);
            ASSERT_TRUE(child.ready) << "the child failed before it reached the point";

            if (c.existing)
                EXPECT_EQ(read_file(path), old_bytes);
            else
                EXPECT_FALSE(std::filesystem::exists(path));
            std::vector<std::string> rest;
            for (std::string const& entry : list_folder(folder_.get_path()))
                if (entry != name) rest.push_back(entry);
            // Unnamed, the new file is left only in the instant it bears its
            // hidden name; named, it is left under that name.
            bool const left_named = c.way.refuse_unnamed_files || c.point == kill_point::naming;
            ASSERT_EQ(rest.size(), left_named ? 1u : 0u);
            for (std::string const& entry : rest) {
                EXPECT_TRUE(entry.starts_with("." + name + ".") && entry.ends_with(".partial")) << entry;
                std::filesystem::remove_all(folder_.get_path() / entry);
            }
            std::filesystem::remove(path);
        }
    }
}
}  // namespace
}  // namespace nurvel
