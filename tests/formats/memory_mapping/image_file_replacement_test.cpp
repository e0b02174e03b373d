#include "formats/memory_mapping/image_file_replacement.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "formats/file_test_support.hpp"

namespace nurvel {
namespace {

using bytes_t = std::vector<unsigned char>;

class image_file_replacement_test : public file_test::temporary_folder_test {
protected:
    static void write_through(image_file_replacement const& replacement, bytes_t const& bytes) {
        ASSERT_EQ(::pwrite(replacement.get_descriptor(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }
};

// The error code a call raises as std::system_error; 0 when it raises none.
int error_of(std::function<void()> const& call) {
    try {
        call();
    } catch (std::system_error const& error) {
        return error.code().value();
    }
    return 0;
}

TEST_F(image_file_replacement_test, the_new_file_stays_hidden_beside_the_path_until_it_is_put_in_place) {
    std::string const path = path_of("image.mrc");
    bytes_t const old_bytes{1, 2, 3, 4, 5};
    file_test::write_file(path, old_bytes);
    // A reader of the old file keeps it whole across the replacement.
    int const old_reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_reader, 0);

    image_file_replacement replacement(path);
    std::string const unfinished = std::filesystem::path(replacement.get_unfinished_path()).filename().string();
    EXPECT_EQ(std::filesystem::path(replacement.get_unfinished_path()).parent_path(), folder_);
    EXPECT_TRUE(unfinished.starts_with(".image.mrc.")) << unfinished;
    EXPECT_TRUE(unfinished.ends_with(".partial")) << unfinished;
    EXPECT_EQ(std::filesystem::file_size(replacement.get_unfinished_path()), 0u);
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

    // Once in place, the file stays when the replacement ends.
    replacement.put_in_place();
    replacement.discard();
    { image_file_replacement const moved(std::move(replacement)); }
    EXPECT_EQ(file_test::read_file(path), (bytes_t{9, 8}));
}

TEST_F(image_file_replacement_test, a_replacement_never_put_in_place_leaves_no_trace) {
    for (bool const existing : {false, true}) {
        SCOPED_TRACE(existing);
        std::string const path = path_of("kept.tif");
        if (existing) file_test::write_file(path, bytes_t{7, 7, 7});
        {
            image_file_replacement const replacement(path);
            write_through(replacement, {1});
            EXPECT_EQ(list_folder().size(), existing ? 2u : 1u);
        }
        EXPECT_EQ(list_folder(), existing ? std::vector<std::string>{"kept.tif"} : std::vector<std::string>{});
        if (existing) {
            EXPECT_EQ(file_test::read_file(path), (bytes_t{7, 7, 7}));
        }
        std::filesystem::remove(path);
    }
}

TEST_F(image_file_replacement_test, replacements_of_one_path_get_files_of_their_own_with_a_new_files_mode) {
    std::string const path = path_of("shared.mrc");
    file_test::write_file(path, bytes_t{1});
    ::chmod(path.c_str(), 0600);
    mode_t const mask = ::umask(022);
    image_file_replacement first(path);
    image_file_replacement const second(path);
    ::umask(mask);
    EXPECT_NE(first.get_unfinished_path(), second.get_unfinished_path());
    struct stat status {};
    ASSERT_EQ(::stat(first.get_unfinished_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);

    // Moving hands the file over; the moved-from replacement removes nothing.
    image_file_replacement moved(std::move(first));
    EXPECT_TRUE(std::filesystem::exists(moved.get_unfinished_path()));
    EXPECT_EQ(list_folder().size(), 3u);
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
        EXPECT_EQ(std::filesystem::path(replacement.get_unfinished_path()).parent_path(), folder_ / "data");
        write_through(replacement, {4, 2});
        replacement.put_in_place();
        EXPECT_TRUE(std::filesystem::is_symlink(folder_ / link));
        EXPECT_EQ(file_test::read_file(path_of(link)), (bytes_t{4, 2}));
    }
    EXPECT_EQ(file_test::read_file(target), (bytes_t{4, 2}));
    EXPECT_EQ(file_test::read_file(path_of("data/later.mrc")), (bytes_t{4, 2}));

    std::filesystem::create_symlink("loop", folder_ / "loop");
    EXPECT_EQ(error_of([&] { image_file_replacement(path_of("loop")); }), ELOOP);
}

TEST_F(image_file_replacement_test, a_name_at_the_length_limit_gets_an_unfinished_name_that_fits) {
    std::string const path = path_of(std::string(NAME_MAX, 'n').c_str());
    image_file_replacement replacement(path);
    std::string const unfinished = std::filesystem::path(replacement.get_unfinished_path()).filename().string();
    EXPECT_LE(unfinished.size(), static_cast<std::size_t>(NAME_MAX));
    EXPECT_TRUE(unfinished.starts_with(".nnnn"));
    replacement.put_in_place();
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(image_file_replacement_test, refuses_paths_where_no_file_can_replace_a_regular_one) {
    std::filesystem::create_directory(folder_ / "folder");
    std::string const read_only = path_of("read-only");
    file_test::write_file(read_only, bytes_t{1});
    ::chmod(read_only.c_str(), 0444);
    struct case_t {
        std::string path;
        int error;
    };
    std::vector<case_t> cases = {
        {path_of("folder"), EISDIR},
        {path_of("folder/"), EISDIR},
        {path_of("missing/file"), ENOENT},
        {"", ENOENT},
        {"/dev/null", EINVAL},
    };
    // The superuser may write any file.
    if (::geteuid() != 0) cases.push_back({read_only, EACCES});
    for (auto const& c : cases) {
        EXPECT_EQ(error_of([&] { image_file_replacement(c.path); }), c.error) << c.path;
        EXPECT_EQ(list_folder(), (std::vector<std::string>{"folder", "read-only"})) << c.path;
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder_ / "folder"));
}

}  // namespace
}  // namespace nurvel
