// What a caller is told after the commonest mistakes, through the functions
// a caller uses: each message names the file and says why, as the system
// gives it where the system refused. Permissions are tried as a user whom
// they bind: in a child that becomes one where the test runs as the
// superuser.

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "formats/file_test_support.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using file_test::raised;
using file_test::raised_by;

constexpr numerical_type own_type = static_cast<numerical_type>(-1);
// Ids that need no entry in the user and group lists.
constexpr uid_t user = 4249;
constexpr gid_t user_group = 4249;

array make_values(std::vector<std::uint64_t> const& extents, numerical_type type) {
    array values = make_array(make_contiguous_array_descriptor(extents, type));
    std::uint64_t bytes = get_size(type);
    for (std::uint64_t const extent : extents) bytes *= extent;
    std::fill_n(values.get_data(), bytes, std::byte{1});
    return values;
}

void write_stack_to(std::string const& path, std::vector<std::uint64_t> const& extents) {
    write_stack(make_values(extents, numerical_type::float32), path, *image_file_write_format_selector::get_shared(),
                own_type, image_metadata());
}

void write_single_to(std::string const& path, std::vector<std::uint64_t> const& extents,
                     numerical_type type = numerical_type::float32) {
    write_single(make_values(extents, type), path, *image_file_write_format_selector::get_shared(), own_type,
                 image_metadata());
}

std::string serialize(raised const& value) { return value.type + "|" + value.message; }

// Runs the body in a child that is a user whom file permissions bind: the
// test's own user, or one without a name where the test runs as the
// superuser. What the body raised comes back through a pipe; nothing when
// the child could not become such a user.
std::optional<std::vector<raised>> gather_as_a_user(std::function<std::vector<raised>()> const& body) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return std::nullopt;
    std::fflush(nullptr);
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(user_group, user_group, user_group) != 0 ||
                                 ::setresuid(user, user, user) != 0))
            ::_exit(testing::child_skipped);
        int code = 0;
        try {
            std::string text;
            for (raised const& value : body()) text += serialize(value) + '\0';
            if (::write(pipe_ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) code = 3;
        } catch (std::exception const& error) {
            std::fprintf(stderr, "unexpected exception: %s\n", error.what());
            code = 4;
        }
        ::_exit(code);
    }
    ::close(pipe_ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, count);
    ::close(pipe_ends[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == testing::child_skipped)
        return std::nullopt;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed";
    std::vector<raised> values;
    for (std::size_t begin = 0, end; (end = text.find('\0', begin)) != std::string::npos; begin = end + 1) {
        std::string const field = text.substr(begin, end - begin);
        std::size_t const bar = field.find('|');
        values.push_back({field.substr(0, bar), field.substr(bar + 1)});
    }
    return values;
}

class mistake_messages : public ::testing::Test {
protected:
    std::string path_of(std::string const& name) const { return folder_.path_of(name); }

    testing::temporary_directory folder_;
    file_image_reader_provider provider_{image_file_read_format_selector::get_shared()};
};

TEST_F(mistake_messages, a_missing_file_or_folder_and_a_folder_in_the_files_place_say_why) {
    std::filesystem::create_directory(path_of("folder.mrc"));
    std::filesystem::create_directory(path_of("folder.tif"));
    std::string const missing = path_of("missing.mrc");
    std::string const gone = ": No such file or directory";
    struct case_t {
        std::string path;
        std::function<void()> call;
        raised expected;
    };
    std::string const mrc_in_missing = path_of("no-folder/a.mrc");
    std::string const tif_in_missing = path_of("no-folder/a.tif");
    std::string const mrc_folder = path_of("folder.mrc");
    std::string const tif_folder = path_of("folder.tif");
    case_t const cases[] = {
        {missing, [&] { read(missing, provider_, own_type); },
         {"image_file_error", missing +
                                  ": image_file_read_format_selector::open: No registered format claims the path, "
                                  "and no readable file exists there" + gone}},
        {mrc_folder, [&] { read(mrc_folder, provider_, own_type); },
         {"image_file_error",
          mrc_folder + ": image_file_read_format_selector::open: The file can not be read: Is a directory"}},
        {mrc_in_missing, [&] { write_single_to(mrc_in_missing, {4, 4}); },
         {"image_file_error", mrc_in_missing + ": create_image_file: The file could not be created" + gone}},
        {tif_in_missing, [&] { write_single_to(tif_in_missing, {4, 4}); },
         {"image_file_error", tif_in_missing + ": tiff_file: The file can not be created" + gone}},
        {mrc_folder, [&] { write_single_to(mrc_folder, {4, 4}); },
         {"image_file_error", mrc_folder + ": create_image_file: The file could not be created: Is a directory"}},
        {tif_folder, [&] { write_single_to(tif_folder, {4, 4}); },
         {"image_file_error", tif_folder + ": tiff_file: The file can not be created: Is a directory"}},
    };
    for (case_t const& c : cases) EXPECT_EQ(raised_by(c.call), c.expected) << c.path;
}

TEST_F(mistake_messages, a_file_the_user_may_not_read_or_a_folder_it_may_not_write_say_so) {
    // The user's own folder, which the user fills.
    std::string const own = path_of("user");
    std::filesystem::create_directory(own);
    if (::geteuid() == 0) {
        std::filesystem::permissions(folder_.get_path(), std::filesystem::perms::owner_all |
                                                             std::filesystem::perms::group_exec |
                                                             std::filesystem::perms::others_exec);
        ASSERT_EQ(::chown(own.c_str(), user, user_group), 0);
    }
    std::string const unreadable = own + "/unreadable.mrc";
    std::string const in_read_only_mrc = own + "/read-only/a.mrc";
    std::string const in_read_only_tif = own + "/read-only/a.tif";
    auto const gathered = gather_as_a_user([&] {
        write_single_to(unreadable, {4, 4});
        std::filesystem::permissions(unreadable, std::filesystem::perms::owner_write);
        std::filesystem::create_directory(own + "/read-only");
        std::filesystem::permissions(own + "/read-only",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        file_image_reader_provider provider(image_file_read_format_selector::get_shared());
        return std::vector<raised>{
            raised_by([&] { read(unreadable, provider, own_type); }),
            raised_by([&] { write_single_to(in_read_only_mrc, {4, 4}); }),
            raised_by([&] { write_single_to(in_read_only_tif, {4, 4}); }),
        };
    });
    if (!gathered) GTEST_SKIP() << "the test runs as the superuser and can not become a user here";
    std::string const denied = ": Permission denied";
    EXPECT_EQ(*gathered, (std::vector<raised>{
                             {"image_file_error", unreadable +
                                                      ": image_file_read_format_selector::open: No registered format "
                                                      "claims the path, and no readable file exists there" + denied},
                             {"image_file_error",
                              in_read_only_mrc + ": create_image_file: The file could not be created" + denied},
                             {"image_file_error", in_read_only_tif + ": tiff_file: The file can not be created" + denied},
                         }));
}

TEST_F(mistake_messages, an_image_past_the_stack_names_the_file_the_index_and_what_the_file_holds) {
    std::string const stack = path_of("stack.mrcs");
    std::string const tiff_stack = path_of("stack.tif");
    std::string const of_one = path_of("one.mrcs");
    std::string const volume = path_of("volume.mrc");
    std::string const image = path_of("image.mrc");
    write_stack_to(stack, {6, 4, 4});
    write_stack_to(tiff_stack, {6, 4, 4});
    write_stack_to(of_one, {1, 4, 4});
    // A volume, as mrcfile writes 3-D data (space group 1).
    write_single_to(volume, {5, 4, 4});
    write_single_to(image, {4, 4});
    std::string const refusal = "image_region_offsets: A region does not fit where it is placed: ";
    struct case_t {
        std::string path;
        std::uint64_t index;
        std::vector<std::uint64_t> extents;
        std::string why;
    };
    case_t const cases[] = {
        {stack, 99, {4, 4}, stack + " holds 6 images, and image 99 was asked for."},
        {stack, 6, {4, 4}, stack + " holds 6 images, and image 6 was asked for."},
        {tiff_stack, 99, {4, 4}, tiff_stack + " holds 6 images, and image 99 was asked for."},
        {of_one, 1, {4, 4}, of_one + " holds 1 image, and image 1 was asked for."},
        {volume, 3, {5, 4, 4}, volume + " holds one image, a volume, and image 3 was asked for."},
        {image, 1, {4, 4}, image + " holds one image, and image 1 was asked for."},
    };
    for (case_t const& c : cases) {
        image_location const location(c.path, c.index);
        raised const expected{"out_of_range", refusal + c.why};
        EXPECT_EQ(raised_by([&] { read(location, provider_, own_type); }), expected);
        array destination = make_values(c.extents, numerical_type::float32);
        EXPECT_EQ(raised_by([&] { read(destination, location, provider_); }), expected);
        // The last image of each is read.
        std::uint64_t const last = c.path == stack || c.path == tiff_stack ? 5 : 0;
        EXPECT_EQ(raised_by([&] { read(image_location(c.path, last), provider_, own_type); }), (raised{"none", ""}))
            << c.path;
    }
}

TEST_F(mistake_messages, a_type_the_mrc_format_has_no_mode_for_is_named_with_the_file) {
    std::string const path = path_of("a.mrc");
    EXPECT_EQ(raised_by([&] { write_single_to(path, {4, 4}, numerical_type::int64); }),
              (raised{"unsupported_operation_error",
                      path + ": mrc::get_mode: The MRC format has no mode for this data type: int64"}));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(mistake_messages, the_warning_of_an_mrc_file_without_axis_order_names_the_file) {
    std::string const path = path_of("unordered.mrc");
    write_single_to(path, {4, 4});
    {
        // mapc, mapr and maps: words 17 to 19 of the header.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(64);
        char const zeros[12] = {};
        file.write(zeros, sizeof zeros);
    }
    log_capture const capture;
    read(path, provider_, own_type);
    EXPECT_EQ(capture.get_lines(),
              std::vector<std::string>{"warning|mrc_geometry.cpp|derive_axis_order|" + path +
                                       ": An MRC file does not state which axes of space its columns, its rows and "
                                       "its sections run along. It is read as though they ran along 1, 2 and 3."});
}

}  // namespace
}  // namespace nurvel
