// What a caller is told after the commonest mistakes, through the functions
// a caller uses: each message names the file and says why, as the system
// gives it where the system refused. Permissions are tried as a user whom
// they bind: in a child that becomes one where the test runs as the
// superuser.

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <algorithm>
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

#include "formats/eer/eer_test_writer.hpp"
#include "formats/file_test_support.hpp"
#include "formats/tiff/tiff_test_files.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using file_test::raised;
using file_test::raised_by;

// Keeps the type of the source: the writes below store the array's own type, and the reads return
// the file's.
constexpr numerical_type own_type = static_cast<numerical_type>(-1);
// Ids that need no entry in the user and group lists.
constexpr uid_t user = 4249;
constexpr gid_t user_group = 4249;

// Sets each byte to 1, not each value: a float32 element has the bits 0x01010101. The tests look
// at messages and shapes, so the values need only be defined. The byte count is the size of the
// type times the extents, 4 * 4 * 4 = 64 for a 4 by 4 float32 image.
array make_values(std::vector<std::uint64_t> const& extents, numerical_type type) {
    array values = make_array(make_contiguous_array_descriptor(extents, type));
    std::uint64_t bytes = get_size(type);
    for (std::uint64_t const extent : extents) bytes *= extent;
    std::fill_n(values.get_data(), bytes, std::byte{1});
    return values;
}

// The leading extent counts the images, so {6, 4, 4} is six images of 4 by 4. The same extents
// given to write_single_to are one volume.
void write_stack_to(std::string const& path, std::vector<std::uint64_t> const& extents) {
    write_stack(make_values(extents, numerical_type::float32), path, *image_file_write_format_selector::get_shared(),
                own_type, image_metadata());
}

// Takes all the extents as one image or volume. The type is that of the array and, through
// own_type, that of the file, which lets a test ask for a type the format does not hold.
void write_single_to(std::string const& path, std::vector<std::uint64_t> const& extents,
                     numerical_type type = numerical_type::float32) {
    write_single(make_values(extents, type), path, *image_file_write_format_selector::get_shared(), own_type,
                 image_metadata());
}

// The parent splits at the first bar, so a message may contain bars but a type name may not.
std::string serialize(raised const& value) { return value.type + "|" + value.message; }

// Runs the body in a child that is a user whom file permissions bind: the
// test's own user, or one without a name where the test runs as the
// superuser. What the body raised comes back through a pipe; nothing when
// the child could not become such a user.
std::optional<std::vector<raised>> gather_as_a_user(std::function<std::vector<raised>()> const& body) {
    // The child writes to end 1 and the parent reads from end 0. Each side closes the end it does
    // not use.
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return std::nullopt;
    // Output still buffered at the fork would be copied into the child and could appear twice.
    std::fflush(nullptr);
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        // The order matters: the groups go first and the user last, because a process that has
        // given up the superuser's id may no longer change its groups. The supplementary groups
        // are cleared too, since one of them could still grant access.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(user_group, user_group, user_group) != 0 ||
                                 ::setresuid(user, user, user) != 0))
            ::_exit(testing::child_skipped);
        int code = 0;
        // Nothing may leave this block by an exception: the child would unwind into the test
        // runner and carry on with the tests as a second process. For the same reason it ends with
        // _exit, which runs no exit handlers and no destructors of the parent's objects, such as
        // the one of the temporary folder.
        try {
            std::string text;
            // A zero byte ends each entry, as a message may hold any other character, line breaks
            // included.
            for (raised const& value : body()) text += serialize(value) + '\0';
            // A short write would lose entries, so it fails the child with a code of its own.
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
    // Ends when the last write end is closed, which is why the parent closed its own above.
    // Reading comes before waitpid: a child with more text than the pipe holds would block in its
    // write while the parent waited for it to exit.
    for (ssize_t count; (count = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, count);
    ::close(pipe_ends[0]);
    int status = 0;
    // Where the fork failed there is no child to wait for: the loop above has already met the end
    // of the pipe, and the caller gets nothing.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == testing::child_skipped)
        return std::nullopt;
    // An EXPECT, because an ASSERT returns without a value and so can not be used in a function
    // that returns one. The entries that did arrive are still handed back for comparison.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed";
    std::vector<raised> values;
    // Takes the entries in the order the body listed them, each up to its zero byte. Two entries
    // "a|b\0c|d\0" become {a, b} and {c, d}.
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
    // Opens files through the shared selector and without a cache in front, so a file changed on
    // disk between two reads is opened afresh.
    file_image_reader_provider provider_{image_file_read_format_selector::get_shared()};
};

TEST_F(mistake_messages, a_missing_file_or_folder_and_a_folder_in_the_files_place_say_why) {
    // A folder under an image file's name: the name alone matches a format, so the refusal has to
    // come from the attempt to open it.
    std::filesystem::create_directory(path_of("folder.mrc"));
    std::filesystem::create_directory(path_of("folder.tif"));
    std::string const missing = path_of("missing.mrc");
    std::string const gone = ": No such file or directory";
    struct case_t {
        std::string path;
        std::function<void()> call;
        raised expected;
    };
    // The folder no-folder is not created, so the name is one the format writes and it is the
    // system that refuses the creation.
    std::string const mrc_in_missing = path_of("no-folder/a.mrc");
    std::string const tif_in_missing = path_of("no-folder/a.tif");
    std::string const mrc_folder = path_of("folder.mrc");
    std::string const tif_folder = path_of("folder.tif");
    // Creation is refused in two places with wordings of their own, create_image_file for MRC
    // names and tiff_file for TIFF names. Both are tried with a missing folder and with a folder
    // in the file's place, and both have to end in the system's reason.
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
    // Compares the type of the exception together with the whole message, so a change of wording
    // fails here too.
    for (case_t const& c : cases) EXPECT_EQ(raised_by(c.call), c.expected) << c.path;
}

TEST_F(mistake_messages, a_file_the_user_may_not_read_or_a_folder_it_may_not_write_say_so) {
    // The user's own folder, which the user fills.
    std::string const own = path_of("user");
    std::filesystem::create_directory(own);
    // As the superuser the parent owns the temporary folder, and the child becomes another user.
    // It needs the execute permission to pass through that folder and has to own the folder it
    // fills.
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
        // Written while access is still allowed, and then stripped of its permissions. The child
        // makes the file itself so that it is the owner, which the expected message states.
        write_single_to(unreadable, {4, 4});
        std::filesystem::permissions(unreadable, std::filesystem::perms::none);
        std::filesystem::create_directory(own + "/read-only");
        // Read and execute without write: the path through the folder still resolves, so the
        // refusal is about creating a file in it and not about finding it.
        std::filesystem::permissions(own + "/read-only",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        file_image_reader_provider provider(image_file_read_format_selector::get_shared());
        // A braced list is evaluated from left to right, so the results come back in the order of
        // the expected list below.
        return std::vector<raised>{
            raised_by([&] { read(unreadable, provider, own_type); }),
            raised_by([&] { write_single_to(in_read_only_mrc, {4, 4}); }),
            raised_by([&] { write_single_to(in_read_only_tif, {4, 4}); }),
        };
    });
    // Nothing comes back where the identity could not be changed. The superuser passes permission
    // checks, so the refusals could not be provoked.
    if (!gathered) GTEST_SKIP() << "the test runs as the superuser and can not become a user here";
    std::string const denied = ": Permission denied";
    // The file that is there is told apart from a missing one.
    std::string const reader = std::to_string(::geteuid() == 0 ? user : ::geteuid());
    EXPECT_EQ(
        *gathered,
        (std::vector<raised>{
            {"image_file_error", unreadable +
                                     ": image_file_read_format_selector::open: No registered format "
                                     "claims the path, and no readable file exists there" +
                                     denied + ": The file exists, of mode 0000 and owned by user " + reader +
                                     ", and this process (user " + reader + ") may not read it"},
            {"image_file_error", in_read_only_mrc + ": create_image_file: The file could not be created" + denied},
            {"image_file_error", in_read_only_tif + ": tiff_file: The file can not be created" + denied},
        }));
}

TEST_F(mistake_messages, an_image_past_the_stack_names_the_file_and_both_counts_from_1_and_from_0) {
    std::string const stack = path_of("stack.mrcs");
    std::string const tiff_stack = path_of("stack.tif");
    // Named .mrcs because a stack of one image is refused under the name .mrc, where it would read
    // back as a single image.
    std::string const of_one = path_of("one.mrcs");
    std::string const volume = path_of("volume.mrc");
    std::string const image = path_of("image.mrc");
    write_stack_to(stack, {6, 4, 4});
    write_stack_to(tiff_stack, {6, 4, 4});
    write_stack_to(of_one, {1, 4, 4});
    // A volume, as mrcfile writes 3-D data (space group 1).
    write_single_to(volume, {5, 4, 4});
    write_single_to(image, {4, 4});
    // The part shared by the MRC and TIFF cases, as the bounds are checked in one place for both.
    // What follows it depends on what the file holds.
    std::string const refusal = ": image_region_offsets: A region does not fit where it is placed: The file holds ";
    // The extents are those that a valid index of the file would have. The destination array made
    // from them fits, so the read into it is refused for the index and not for its extents.
    struct case_t {
        std::string path;
        std::uint64_t index;
        std::vector<std::uint64_t> extents;
        std::string why;
    };
    // Both counts in both of the caller's terms: the text form from 1, the
    // index from 0.
    case_t const cases[] = {
        {stack, 99, {4, 4}, "6 images, 1@ to 6@ (indices 0 to 5), and 100@" + stack + " (index 99) was asked for."},
        {stack, 6, {4, 4}, "6 images, 1@ to 6@ (indices 0 to 5), and 7@" + stack + " (index 6) was asked for."},
        {tiff_stack,
         99,
         {4, 4},
         "6 images, 1@ to 6@ (indices 0 to 5), and 100@" + tiff_stack + " (index 99) was asked for."},
        {of_one, 1, {4, 4}, "1 image, 1@ (index 0), and 2@" + of_one + " (index 1) was asked for."},
        // A volume's refusal says why a stack became one, and the way out.
        {volume,
         3,
         {5, 4, 4},
         "one image (a volume), 1@ (index 0), and 4@" + volume +
             " (index 3) was asked for. An MRC file holds a volume where its header's ispg is neither 0 nor 401 to "
             "630; with ispg 0 it holds a stack of images (mrcfile's set_image_stack() writes that)."},
        {image, 1, {4, 4}, "one image, 1@ (index 0), and 2@" + image + " (index 1) was asked for."},
    };
    for (case_t const& c : cases) {
        // Built from the index directly, without the text form, and yet the message gives both:
        // index 99 appears as 100@ as well.
        image_location const location(c.path, c.index);
        raised const expected{"out_of_range", c.path + refusal + c.why};
        EXPECT_EQ(raised_by([&] { read(location, provider_, own_type); }), expected);
        array destination = make_values(c.extents, numerical_type::float32);
        // The read into a caller's array has to give the same message as the read that makes its
        // own.
        EXPECT_EQ(raised_by([&] { read(destination, location, provider_); }), expected);
        // The last image of each is read.
        std::uint64_t const last = c.path == stack || c.path == tiff_stack ? 5 : 0;
        // Shows that the limit is exact: index 5 of the stacks of six and index 0 of the others
        // are read. When nothing is raised, raised_by gives the type "none" and an empty message.
        EXPECT_EQ(raised_by([&] { read(image_location(c.path, last), provider_, own_type); }), (raised{"none", ""}))
            << c.path;
    }
}

TEST_F(mistake_messages, a_type_the_mrc_format_has_no_mode_for_is_named_with_the_file_and_the_types_it_holds) {
    // EER counts come as uint32.
    std::string const path = path_of("a.mrc");
    // The array is uint32 and own_type keeps that for the file, so the type reaches the format
    // unconverted and is refused there.
    EXPECT_EQ(raised_by([&] {
                  write_single_to(path, {4, 4}, numerical_type::uint32);
              }),
              (raised{"unsupported_operation_error",
                      path + ": mrc::get_mode: The MRC format has no mode for this data type: uint32; MRC files hold "
                             "int8, uint8, int16, uint16, float16, float32 and complex_float32 values: give one of "
                             "those as the file's type, and the write converts the values, or write a TIFF file "
                             "(.tif), which holds int32, uint32, int64, uint64, float64 and complex_float64 too"}));
    // The mode is looked up before the file is created, so a refusal leaves nothing behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(mistake_messages, a_read_into_an_array_of_other_extents_names_the_file_and_both_extents) {
    std::string const stack = path_of("stack.mrcs");
    write_stack_to(stack, {3, 8, 6});
    struct case_t {
        image_location location;
        std::vector<std::uint64_t> array_extents;
        std::string facts;
    };
    // The first case names one image, shown as 2@ for index 1, and the second the whole file,
    // shown without a number. Each array differs from what is named in one extent: 8 by 8 against
    // 8 by 6, and 2 images against 3.
    case_t const cases[] = {
        {{stack, 1}, {8, 8}, "The array's extents are 8 by 8, and 2@" + stack + " names 8 by 6."},
        {{stack, image_location::no_stack_index},
         {2, 8, 6},
         "The array's extents are 2 by 8 by 6, and " + stack + " names 3 by 8 by 6."},
    };
    for (case_t const& c : cases) {
        array destination = make_values(c.array_extents, numerical_type::float32);
        EXPECT_EQ(raised_by([&] { read(destination, c.location, provider_); }),
                  (raised{"invalid_argument", stack +
                                                  ": read: The extents of the array are not those of what the "
                                                  "location names: " +
                                                  c.facts}));
    }
}

TEST_F(mistake_messages, a_stack_cut_short_says_what_the_file_holds_and_how_far_the_values_reach) {
    // 4 images of 256 x 256 float32 values behind the header of 1024 bytes:
    // 1,049,600 bytes. Cut before the open, and cut under a held reader
    // between its open and its read (read by pread, straight into place).
    std::string const before = path_of("before.mrcs");
    std::string const under = path_of("under.mrcs");
    write_stack_to(before, {4, 256, 256});
    write_stack_to(under, {4, 256, 256});
    // One image takes 256 * 256 * 4 = 262144 bytes, so 300000 bytes still hold the header, the
    // first image and a part of the second. The header goes on stating four images, and the
    // lengths have to be compared to find the cut.
    std::filesystem::resize_file(before, 300000);
    caching_image_reader_provider held(std::make_shared<file_image_reader_provider>(
                                           image_file_read_format_selector::get_shared()),
                                       4);
    // The result is dropped, but the cache keeps the reader, which was opened while the file was
    // whole. The read below gets that same reader and meets the shorter file.
    held.acquire(under);
    std::filesystem::resize_file(under, 300000);
    std::string const sentence = ": mapped_image_reader: The file is shorter than the values it is said to hold: ";
    array destination = make_values({4, 256, 256}, numerical_type::float32);
    // The length is checked against all the values of the file, 1024 + 4 * 262144 = 1049600 bytes.
    EXPECT_EQ(raised_by([&] { read(destination, image_location(before, image_location::no_stack_index), provider_); }),
              (raised{"image_file_format_error",
                      before + sentence + "It holds 300000 bytes, and the values reach over 1049600 bytes."}));
    // The same sentence as for the file cut before it was opened, so a caller need not know when
    // the file lost its end.
    EXPECT_EQ(raised_by([&] { read(destination, image_location(under, image_location::no_stack_index), held); }),
              (raised{"image_file_format_error",
                      under + sentence + "It holds 300000 bytes, and the values reach over 1049600 bytes."}));
}

TEST_F(mistake_messages, a_write_to_a_name_no_format_creates_lists_the_names_written) {
    // Begins the explanation in each case below; more is what the name itself adds to it, and is
    // empty for a name that is not read as an MRC file either.
    std::string const names = "The library's formats create files named .mrc, .mrcs, .map, .tif and .tiff";
    struct case_t {
        std::string name;
        std::string more;
    };
    // IMOD's names are read as MRC files: the way out is to rename.
    case_t const cases[] = {
        {"tomogram.rec",
         "; a file named .rec is read as an MRC file but not written: write it as .mrc, then rename it"},
        {"tilts.st", "; a file named .st is read as an MRC file but not written: write it as .mrc, then rename it"},
        {"aligned.ali", "; a file named .ali is read as an MRC file but not written: write it as .mrc, then rename it"},
        {"folder/", ""},
        {"notes.txt", ""},
    };
    for (case_t const& c : cases) {
        std::string const path = path_of(c.name);
        EXPECT_EQ(
            raised_by([&] {
                // A 4 by 4 float32 image is one both formats can hold, which leaves the name as
                // the reason for the refusal.
                write_single_to(path, {4, 4});
            }),
            (raised{"unsupported_operation_error",
                    path + ": image_file_write_format_selector::open: No registered format can create the file: " +
                        names + c.more}));
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// A path read from a text line that ended in "\r\n" keeps its "\r", which a
// terminal would act on: every message shows it escaped, as it does any
// other control character.
TEST_F(mistake_messages, control_characters_of_a_path_are_shown_escaped) {
    std::string const stack = path_of("stack.mrcs");
    write_stack_to(stack, {2, 4, 4});
    // Two characters, a backslash and an r, where the path itself ends in one carriage return.
    std::string const shown = stack + "\\r";
    image_location parsed;
    // Parsing keeps the carriage return as part of the path. The file with that name does not
    // exist, although the stack without it does, and the escaped form in the message makes the
    // difference visible.
    ASSERT_TRUE(parse_image_location("2@" + stack + "\r", parsed));
    EXPECT_EQ(
        raised_by([&] { read(parsed, provider_, own_type); }),
        (raised{"image_file_error", shown + ": image_file_read_format_selector::open: No registered format claims "
                                            "the path, and no readable file exists there: No such file or "
                                            "directory"}));
    // A name of its own with a tab and a byte 0x1b (escape) in it.
    std::string const odd = path_of("odd\tname\x1b.mrc");
    // The file is created under the raw name. The escaping belongs to the messages and does not
    // touch the path that is opened.
    write_single_to(odd, {4, 4});
    EXPECT_EQ(raised_by([&] { read(image_location(odd, 1), provider_, own_type); }),
              (raised{"out_of_range", path_of("odd\\tname\\x1b.mrc") +
                                          ": image_region_offsets: A region does not fit where it is placed: The "
                                          "file holds one image, 1@ (index 0), and 2@" +
                                          path_of("odd\\tname\\x1b.mrc") + " (index 1) was asked for."}));
    // The name now ends in .txt, so it is refused by its ending. This covers the messages of the
    // write selector and adds a line break to the characters escaped.
    EXPECT_EQ(raised_by([&] {
                  write_single_to(odd + "\n.txt", {4, 4});
              }),
              (raised{"unsupported_operation_error",
                      path_of("odd\\tname\\x1b.mrc\\n.txt") +
                          ": image_file_write_format_selector::open: No registered format can create the file: The "
                          "library's formats create files named .mrc, .mrcs, .map, .tif and .tiff"}));
}

// A refused argument gives both numbers; the event reader's, the file.
TEST_F(mistake_messages, an_argument_that_does_not_fit_gives_both_numbers) {
    std::string const stack = path_of("stack.mrcs");
    write_stack_to(stack, {3, 4, 4});
    auto const pool = std::make_shared<synchronous_executor>();
    executor_image_loader const loader(
        std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared()), pool);
    std::vector<image_location> const three{{stack, 0}, {stack, 1}, {stack, 2}};
    // The array has room for 2 images and 3 locations are given. The refusal comes from planning
    // the batch as a whole, so it names no file.
    EXPECT_EQ(raised_by([&] {
                  read_batch_async(loader, make_values({2, 4, 4}, numerical_type::float32), three);
              }),
              (raised{"invalid_argument",
                      "make_batch_plan: The leading extent of the array is not the number of locations: The "
                      "array's extents are 2 by 4 by 4, and there are 3 locations."}));

    // 20 frames of 8 by 8 pixels.
    std::string const movie_path = path_of("movie.eer");
    eer_test::movie const movie = eer_test::make_movie(8, 8, eer_test::widths_65001, 20, 0.2, 7);
    file_test::write_file(movie_path, eer_test::build_tiff(eer_test::make_pages(movie, 8, 65001)));
    auto const timelines = std::make_shared<file_detector_event_timeline_reader_provider>(
        detector_event_timeline_file_read_format_selector::get_shared());
    // Builds a new provider for each pair of numbers over the same timelines and reports what the
    // read raised, so the calls below differ in nothing but the fractions and the binning.
    auto const events_read = [&](std::uint64_t fractions, std::uint64_t binning) {
        detector_event_image_reader_provider events(
            timelines, detector_event_fractionation(fractions),
            std::make_shared<counting_detector_event_renderer const>(detector_event_binning(binning)));
        return raised_by([&] { read(movie_path, events, own_type); });
    };
    // 20 frames can not be cut into 30 fractions, as some would be left without a frame.
    EXPECT_EQ(
        events_read(30, 1),
        (raised{"invalid_argument", movie_path + ": detector_event_image_reader: There are more fractions than time "
                                                 "quanta to cut: 30 fractions of 20 time quanta (frames)."}));
    // A factor of 3 leaves a remainder in 8 pixels.
    EXPECT_EQ(
        events_read(1, 3),
        (raised{"invalid_argument", movie_path + ": detector_event_binning::resolve: The factor does not divide the "
                                                 "pixels of the detector: A factor of 3 for 8 by 8 pixels."}));
    // Both numbers at values that fit: 20 fractions of 20 frames, one frame each, and a factor of
    // 2, which divides 8. As many fractions as frames is still allowed.
    EXPECT_EQ(events_read(20, 2), (raised{"none", ""}));
}

TEST_F(mistake_messages, the_warning_of_an_mrc_file_without_axis_order_names_the_file) {
    std::string const path = path_of("unordered.mrc");
    write_single_to(path, {4, 4});
    {
        // mapc, mapr and maps: words 17 to 19 of the header.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // Words are counted from 1 and are 4 bytes long, so word 17 begins at (17 - 1) * 4 = 64.
        // The 12 zero bytes cover the three words, and zero names no axis.
        file.seekp(64);
        char const zeros[12] = {};
        file.write(zeros, sizeof zeros);
    }
    // Starts after the file is written and patched, so that the lines captured are those of the
    // read alone.
    log_capture const capture;
    read(path, provider_, own_type);
    // Comparing the whole list also shows that the warning is given once for the read, and that
    // the read goes on after it.
    EXPECT_EQ(capture.get_lines(),
              std::vector<std::string>{"warning|mrc_geometry.cpp|derive_axis_order|" + path +
                                       ": An MRC file does not state which axes of space its columns, its rows and "
                                       "its sections run along. It is read as though they ran along 1, 2 and 3."});
}

// The first file a newcomer tries is often one the image formats do not
// read: the refusal says which provider reads an event file, and what a
// file's leading bytes are when they are a known other kind.
TEST_F(mistake_messages, a_file_no_image_format_reads_is_told_apart_by_its_leading_bytes) {
    using bytes = std::vector<unsigned char>;
    // The head at the offset, after bytes of no kind, in a file of 100
    // bytes more.
    auto const padded = [](bytes const& head, std::size_t offset = 0) {
        // The head has to fit into the 100 bytes that follow the offset. With an offset of 512 the
        // file is 612 bytes long: 512 bytes of 'u', then the head, then zeros.
        bytes file(offset + 100, 0);
        std::fill_n(file.begin(), offset, 'u');
        std::copy(head.begin(), head.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
        return file;
    };
    eer_test::movie const movie = eer_test::make_movie(8, 8, eer_test::widths_65001, 2, 0.2, 7);
    struct case_t {
        std::string name;
        bytes contents;
        std::string why;
    };
    // Common to the kinds recognised by their bytes. The HDF5 signature is tried at 0 and at 512,
    // since a user block may stand before it. The names ending in .TIFF and .eer over plain text
    // get a sentence about the name instead, as their bytes are of no known kind.
    std::string const kind = ": Its leading bytes are those of ";
    case_t const cases[] = {
        {"movie.eer", eer_test::build_tiff(eer_test::make_pages(movie, 8, 65001)),
         ": It holds detector events, which a detector_event_image_reader_provider renders into images."},
        {"photo.tif", padded({0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'}), kind + "a JPEG image."},
        {"picture.png", padded({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}), kind + "a PNG image."},
        {"data.h5", padded({0x89, 'H', 'D', 'F', '\r', '\n', 0x1A, '\n'}), kind + "an HDF5 file."},
        {"user-block.h5", padded({0x89, 'H', 'D', 'F', '\r', '\n', 0x1A, '\n'}, 512), kind + "an HDF5 file."},
        {"stacks.zip", padded({'P', 'K', 3, 4}), kind + "a ZIP archive."},
        {"stack.mrcs.gz", padded({0x1F, 0x8B, 8}), kind + "a gzip-compressed file."},
        {"notes.TIFF", padded({'n', 'o', 't', 'e', 's'}), ": Its name ends in .tiff, but it does not begin with a TIFF header."},
        {"notes.eer", padded({'n', 'o', 't', 'e', 's'}), ": Its name ends in .eer, but it does not begin with a TIFF header."},
        // Nothing more to say.
        {"notes.txt", padded({'n', 'o', 't', 'e', 's'}), "."},
    };
    for (case_t const& c : cases) {
        std::string const path = path_of(c.name);
        file_test::write_file(path, c.contents);
        // The files exist and can be read, so the error is an unsupported_operation_error, where a
        // missing file gives an image_file_error.
        EXPECT_EQ(raised_by([&] { read(path, provider_, own_type); }),
                  (raised{"unsupported_operation_error",
                          path + ": image_file_read_format_selector::open: No registered format can read the file" +
                              c.why}));
    }
    // The provider named reads the event file.
    detector_event_image_reader_provider events(
        std::make_shared<file_detector_event_timeline_reader_provider>(
            detector_event_timeline_file_read_format_selector::get_shared()),
        detector_event_fractionation(1), std::make_shared<counting_detector_event_renderer const>(detector_event_binning(1)));
    // The loop above left movie.eer in place, the file the image provider refused. With one
    // fraction its events become a single image, of two extents.
    EXPECT_EQ(read(path_of("movie.eer"), events, own_type).get_descriptor().get_extents().size(), 2u);
}

TEST_F(mistake_messages, a_tiff_page_the_library_does_not_read_says_what_it_holds_and_what_is_read) {
    // tifffile writes an array of 3 or 4 images as one RGB page, each image
    // a plane of its own, unless given photometric='minisblack'.
    tiff_test::page_options rgb;
    rgb.width = 8;
    rgb.height = 6;
    rgb.type = numerical_type::float32;
    // More than one sample per pixel is what gets both files refused; the float32 type is one that
    // TIFF files are read with.
    rgb.samples_per_pixel = 3;
    std::string const interleaved = path_of("rgb.tif");
    tiff_test::write_tiff(interleaved, {rgb});
    // The same page again with one option changed, so the two messages may differ in nothing but
    // the words about planes.
    rgb.planar_configuration = PLANARCONFIG_SEPARATE;
    std::string const separate = path_of("three_images.tif");
    tiff_test::write_tiff(separate, {rgb});
    std::string const several =
        ": tiff_file: The page holds more than one sample per pixel: It holds 3 samples per pixel";
    std::string const read_instead =
        ", as an RGB image does, and pages of one sample per pixel are read; tifffile writes an array of 3 or 4 "
        "images so unless given photometric='minisblack'";
    EXPECT_EQ(raised_by([&] { read(separate, provider_, own_type); }),
              (raised{"image_file_format_error", separate + several + ", in planes of their own" + read_instead}));
    // Asks for the descriptor and not for the values: the page is refused before any value is
    // read.
    EXPECT_EQ(raised_by([&] { query_descriptor(provider_, interleaved); }),
              (raised{"image_file_format_error", interleaved + several + read_instead}));

    // A 12-bit camera's samples, and events in a file not named .eer.
    tiff_test::page_options twelve;
    twelve.width = 8;
    twelve.height = 2;
    twelve.type = numerical_type::uint16;
    // Set apart from the type, so the page states 12 bits per sample while the rest of it
    // describes unsigned integers. The message gives both facts, the 12 bits and sample format 1.
    twelve.bits_per_sample = 12;
    tiff_test::write_tiff(path_of("twelve.tif"), {twelve});
    EXPECT_EQ(raised_by([&] { read(path_of("twelve.tif"), provider_, own_type); }),
              (raised{"image_file_format_error",
                      path_of("twelve.tif") +
                          ": tiff_file: The samples of the page have no data type this format transfers: They are "
                          "12-bit samples of sample format 1; the samples read are integers of 8, 16, 32 or 64 bits "
                          "(sample format 1 unsigned, 2 signed), floating-point values of 16, 32 or 64 bits (3) and "
                          "complex floating-point values of 64 or 128 bits (6)"}));
    // The kind of contents that is recognised as detector events under the name .eer. Under .tif
    // the page goes to the TIFF format, which stops at its compression scheme, and the message
    // leads back to the other name.
    std::string const events = path_of("movie.tif");
    eer_test::movie const movie = eer_test::make_movie(8, 8, eer_test::widths_65001, 2, 0.2, 7);
    file_test::write_file(events, eer_test::build_tiff(eer_test::make_pages(movie, 8, 65001)));
    EXPECT_EQ(raised_by([&] { read(events, provider_, own_type); }),
              (raised{"image_file_format_error",
                      events + ": tiff_file: The page is compressed with a scheme that can not be decoded: It is "
                               "compressed with scheme 65001, which the linked libtiff does not decode (an EER "
                               "scheme: a file named .eer is read through a detector_event_image_reader_provider)"}));
}

// IMOD's 4-bit files and RGB files are MRC files of modes not read.
TEST_F(mistake_messages, an_mrc_mode_not_read_is_named_with_the_modes_read) {
    std::string const path = path_of("four_bit.mrc");
    write_single_to(path, {4, 4});
    // Both modes are written over the same file in turn; the rest of its header stays valid, so
    // the mode is the one thing to refuse.
    for (unsigned char const mode : {101, 16}) {
        {
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            // The mode is the fourth word of the header, at byte (4 - 1) * 4 = 12.
            file.seekp(12);
            char const word[4] = {static_cast<char>(mode), 0, 0, 0};
            file.write(word, sizeof word);
        }
        // The mode sits in the first of the four bytes. Read with that byte as the highest, 101
        // becomes 101 * 16777216 = 1694498816 and 16 becomes 268435456. Neither order gives a mode
        // that is read, so the message shows both.
        std::string const big = mode == 101 ? "1694498816" : "268435456";
        EXPECT_EQ(raised_by([&] { read(path, provider_, own_type); }),
                  (raised{"image_file_format_error",
                          "mrc::parse_header: No byte order makes the mode of the file one this format supports: Its "
                          "mode reads " +
                              std::to_string(mode) + " little endian and " + big +
                              " big endian; the modes read are 0 (int8, or uint8 with IMOD's flag), 1 (int16), 2 "
                              "(float32), 4 (complex float32), 6 (uint16) and 12 (float16)."}));
    }
}

// write_stack of one image to a .mrc file, or write_single to a .mrcs one,
// would read back as the other shape: the refusal names the name that keeps
// the shape; a shape the header can't describe, the shapes it can.
TEST_F(mistake_messages, an_mrc_shape_refused_says_which_shapes_and_which_name_keep_it) {
    auto const& formats = *image_file_write_format_selector::get_shared();
    // In an MRC file the name decides whether one image counts as a stack of one or as a single
    // image. These two names are each the wrong one for the shape written to them.
    std::string const stack = path_of("one_image.mrc");
    std::string const image = path_of("image.mrcs");
    EXPECT_EQ(raised_by([&] {
                  write_stack(make_values({1, 8, 6}, numerical_type::float32), stack, formats, own_type,
                              image_metadata());
              }),
              (raised{"unsupported_operation_error",
                      stack + ": mrc_file_write_format: The file would read back as another shape than it is "
                              "created with, as a stack of one image does from a file not named as a stack: A file "
                              "named .mrc or .map that holds one image is read as a single image; name a stack of "
                              "one image .mrcs"}));
    EXPECT_EQ(raised_by([&] {
                  write_single(make_values({8, 6}, numerical_type::float32), image, formats, own_type,
                               image_metadata());
              }),
              (raised{"unsupported_operation_error",
                      image + ": mrc_file_write_format: The file would read back as another shape than it is "
                              "created with, as a single image does from a file named as a stack: A file named .mrcs "
                              "is read as a stack of images; name a single image .mrc, or write it as a stack of one "
                              "image (write_stack of an array of extents 1 by 8 by 6)"}));
    // A stack of volumes written as one image.
    std::string const volumes = path_of("volumes.mrc");
    // write_single takes all four extents as one image, which gives core rank 4. The same array
    // could be held as a stack of volumes, with core rank 3.
    EXPECT_EQ(raised_by([&] {
                  write_single(make_values({2, 3, 4, 5}, numerical_type::float32), volumes, formats, own_type,
                               image_metadata());
              }),
              (raised{"unsupported_operation_error",
                      volumes + ": mrc::make_header: The MRC format holds no file of that rank and core rank: The "
                                "extents are 2 by 3 by 4 by 5, of rank 4 and core rank 4; MRC files hold an image "
                                "(core rank 2) or a volume (core rank 3), alone or in a stack along a first axis "
                                "(rank 3 or 4)"}));
    // The shape is checked before the file is created, so none of the three refusals leaves a
    // file.
    EXPECT_FALSE(std::filesystem::exists(stack));
    EXPECT_FALSE(std::filesystem::exists(image));
    EXPECT_FALSE(std::filesystem::exists(volumes));
    // The names given are written.
    write_stack(make_values({1, 8, 6}, numerical_type::float32), path_of("one_image.mrcs"), formats, own_type,
                image_metadata());
    write_single(make_values({8, 6}, numerical_type::float32), path_of("image.mrc"), formats, own_type,
                 image_metadata());
    // The proof that the advice in the messages holds: the same arrays under the names suggested
    // keep their ranks, 3 for the stack of one and 2 for the single image.
    EXPECT_EQ(query_descriptor(provider_, path_of("one_image.mrcs")).get_extents().size(), 3u);
    EXPECT_EQ(query_descriptor(provider_, path_of("image.mrc")).get_extents().size(), 2u);
}

// An FFT or a complex map read into a real array, or a complex array written
// as a real file: the part or the magnitude is the caller's to choose.
TEST_F(mistake_messages, complex_values_asked_for_as_real_ones_name_both_types_and_the_complex_ones_that_take_them) {
    std::string const path = path_of("transform.mrc");
    write_single_to(path, {4, 4}, numerical_type::complex_float32);
    // Shared by the read and the write, as one transfer step refuses both. What follows differs,
    // because a reader has to choose another type for the array and a writer another type for the
    // file.
    std::string const sentence =
        "image_region_transfer: The values of the file can not be converted into the data type asked for: ";
    EXPECT_EQ(raised_by([&] { read(path, provider_, numerical_type::float32); }),
              (raised{"unsupported_operation_error",
                      sentence + "The file holds complex_float32 values, which are not converted into real float32 "
                                 "values: read them into complex_float32 or complex_float64, and take the part or "
                                 "the magnitude wanted from there"}));
    // From complex_float32 to complex_float64 nothing is dropped, so this conversion is made. It
    // also shows that the refusal above concerns the step from complex to real and not the file.
    EXPECT_EQ(read(path, provider_, numerical_type::complex_float64).get_descriptor().get_data_type(),
              numerical_type::complex_float64);
    // The other direction: the array is complex, and the float64 asked for is a type that TIFF
    // files do hold, so the conversion is what is refused.
    EXPECT_EQ(raised_by([&] {
                  write_single(make_values({4, 4}, numerical_type::complex_float64), path_of("real.tif"),
                               *image_file_write_format_selector::get_shared(), numerical_type::float64,
                               image_metadata());
              }),
              (raised{"unsupported_operation_error",
                      sentence + "The array holds complex_float64 values, which are not converted into a file of "
                                 "real float64 values: give complex_float32 or complex_float64 as the file's type, "
                                 "or write the part or the magnitude wanted"}));
}

// A stack of one image, a volume or a type TIFF files do not hold, written to
// a .tif name: the refusal names the file that holds it.
TEST_F(mistake_messages, a_tiff_shape_or_type_refused_names_what_holds_it) {
    auto const& formats = *image_file_write_format_selector::get_shared();
    std::string const one = path_of("one.tif");
    std::string const volume = path_of("volume.tif");
    std::string const flags = path_of("flags.tif");
    // The uint16 values would fit a TIFF file; the shape would not survive. The extents 1 by 8 by
    // 6 would come back as 8 by 6, with the stack axis lost, so the write is refused rather than
    // changed.
    EXPECT_EQ(raised_by([&] {
                  write_stack(make_values({1, 8, 6}, numerical_type::uint16), one, formats, own_type, image_metadata());
              }),
              (raised{"unsupported_operation_error",
                      one + ": tiff_file_write_format: A stack of one image would read back as a single image: "
                            "Write the image alone (write_single), or as an MRC file named .mrcs, which is read as "
                            "a stack whatever its count of images"}));
    // As one image the three extents have core rank 3, a volume. Written as a stack, the same
    // extents would be four images of 8 by 6, which a TIFF file can hold.
    EXPECT_EQ(raised_by([&] {
                  write_single(make_values({4, 8, 6}, numerical_type::float32), volume, formats, own_type,
                               image_metadata());
              }),
              (raised{"unsupported_operation_error",
                      volume + ": tiff_file_write_format: A TIFF file holds an image or a stack of images: The "
                               "extents are 4 by 8 by 6, of rank 3 and core rank 3; write a volume or a stack of "
                               "volumes as an MRC file (.mrc)"}));
    // The shape is one the format takes here, so the boolean type is the reason left. The message
    // lists the types a caller can convert to.
    EXPECT_EQ(raised_by([&] {
                  write_single(make_values({8, 6}, numerical_type::boolean), flags, formats, own_type,
                               image_metadata());
              }),
              (raised{"unsupported_operation_error",
                      flags + ": tiff_file_write_format: The TIFF format has no sample this format transfers for this "
                              "data type: boolean; TIFF files hold int8, uint8, int16, uint16, int32, uint32, int64, "
                              "uint64, float16, float32, float64, complex_float32 and complex_float64 values"}));
    // Names the path on failure, as one line checks the three files.
    for (std::string const& path : {one, volume, flags}) EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

}  // namespace
}  // namespace nurvel
