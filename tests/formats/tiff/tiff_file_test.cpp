/*
 * Checks tiff_file, a handle that reads or writes the pages of a TIFF file, on real files in a
 * temporary folder. Well-formed files are made from page options; directories put together entry
 * by entry give the broken ones, such as a page without a height or a strip past the end. A reader
 * selects a page, then asks for its layout, blocks or raw strips, and the answers are those of the
 * current page. A writer takes pages in turn and completes the file when it is destroyed, so
 * writers stand in inner blocks that end before anything is read back. Errors are compared by type
 * and message, by a prefix only where libtiff or the system words the rest.
 */
#include "formats/tiff/tiff_file.hpp"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "formats/file_test_support.hpp"
#include "formats/tiff/tiff_test_files.hpp"

namespace nurvel::tiff {
namespace {

using file_test::raised;
using file_test::raised_by;
using tiff_test::bytes_t;
using tiff_test::page_options;

// format_libtiff_message takes a va_list, as libtiff's handlers do, so this wrapper turns ordinary
// arguments into one. The result is a string of its own and outlives va_end.
std::string format(char const* text, ...) {
    std::va_list arguments;
    va_start(arguments, text);
    std::string result = format_libtiff_message(text, arguments);
    va_end(arguments);
    return result;
}

// Calls the error handler as libtiff would: the target string goes in as the handler's user data,
// and the handle is null, so the handler must not need one. The result is passed on because
// libtiff reads it.
int store(std::string& target, char const* text, ...) {
    std::va_list arguments;
    va_start(arguments, text);
    int const result = store_libtiff_error(nullptr, &target, "module", text, arguments);
    va_end(arguments);
    return result;
}

// The first two bytes give the byte order and so the place of the low byte of the version: 73, 73
// needs 42 or 43 in the third byte, 77, 77 in the fourth. Mixed letters or swapped version bytes
// fail. Bytes after the fourth do not matter, but three bytes or none are too few, and the length
// must be checked before a byte is read.
TEST(tiff_signature, is_the_classic_or_bigtiff_header_in_either_byte_order) {
    struct signature_case {
        bytes_t bytes;
        bool expected;
    };
    signature_case const cases[] = {
        {{73, 73, 42, 0}, true},       {{73, 73, 43, 0, 8, 0}, true}, {{77, 77, 0, 42, 1}, true},
        {{77, 77, 0, 43}, true},       {{73, 77, 42, 0}, false},      {{73, 73, 42, 1}, false},
        {{77, 77, 42, 0}, false},      {{73, 73, 0, 42}, false},      {{73, 73, 44, 0}, false},
        {{73, 73, 42}, false},         {{}, false},                   {{0x89, 'P', 'N', 'G'}, false},
    };
    for (auto const& entry : cases)
        EXPECT_EQ(has_tiff_signature(entry.bytes.data(), entry.bytes.size()), entry.expected)
            << ::testing::PrintToString(entry.bytes);
}

TEST(libtiff_messages, are_formatted_and_cut_to_511_characters) {
    EXPECT_EQ(format("%s strip %d", "Bad", 7), "Bad strip 7");
    // Of the 600 characters the last 89 are dropped; the text is cut, not refused, so an overlong
    // message still reports its start.
    std::string const long_text(600, 'x');
    EXPECT_EQ(format("%s", long_text.c_str()), long_text.substr(0, 511));

    // A new message replaces the older one and leaves out the module name. The result 1 tells
    // libtiff that the error is dealt with, so that it does not pass it to its global handler as
    // well.
    std::string last = "older";
    EXPECT_EQ(store(last, "Read error on strip %u", 3u), 1);
    EXPECT_EQ(last, "Read error on strip 3");
}

class tiff_file_test : public file_test::temporary_folder_test {
protected:
    std::string write_bytes(std::string const& name, bytes_t const& bytes) {
        std::string const path = path_of(name);
        file_test::write_file(path, bytes);
        return path;
    }

    // A one-page file put together by hand: uint8 samples in one strip.
    std::string write_crafted(std::string const& name, std::vector<tiff_test::ifd_entry> entries,
                              bytes_t const& data = bytes_t(64, 7)) {
        return write_bytes(name, tiff_test::make_classic_tiff(std::move(entries), data));
    }

    // At one byte a sample the strip takes width times height bytes: 64 for the default page, as
    // many as write_crafted puts in the file by default. Tests that change a size or a compression
    // replace the entries or the data to suit.
    std::vector<tiff_test::ifd_entry> uint8_page(std::uint32_t width = 8, std::uint32_t height = 8,
                                                 std::uint16_t compression = COMPRESSION_NONE) {
        return tiff_test::make_strip_page_entries(width, height, 8, SAMPLEFORMAT_UINT, compression, width * height);
    }
};

// The error type tells the two failures of reading apart: a file that can not be opened at all is
// an image_file_error, one that opens but is no TIFF file an image_file_format_error.
TEST_F(tiff_file_test, opening_reports_a_missing_file_a_foreign_file_and_a_file_that_can_not_be_created) {
    std::string const missing = path_of("missing.tif");
    raised const missing_error = raised_by([&] { tiff_file(missing, tiff_file::read_mode); });
    EXPECT_EQ(missing_error.type, "image_file_error");
    std::string const missing_prefix = missing + ": tiff_file: The file can not be opened: ";
    // Asserted, because the length comparison below means nothing unless the message starts with
    // this prefix.
    ASSERT_EQ(missing_error.message.substr(0, missing_prefix.size()), missing_prefix);
    EXPECT_GT(missing_error.message.size(), missing_prefix.size()) << "libtiff's text is appended";

    std::string const foreign = write_bytes("foreign.tif", bytes_t(100, 'x'));
    raised const foreign_error = raised_by([&] { tiff_file(foreign, tiff_file::read_mode); });
    EXPECT_EQ(foreign_error.type, "image_file_format_error");
    std::string const foreign_prefix = foreign + ": tiff_file: The file can not be opened as a TIFF file: ";
    EXPECT_EQ(foreign_error.message.substr(0, foreign_prefix.size()), foreign_prefix);
    EXPECT_GT(foreign_error.message.size(), foreign_prefix.size());

    for (tiff_file::open_mode mode : {tiff_file::create_classic_mode, tiff_file::create_bigtiff_mode}) {
        // One path lacks its parent folder and the other is the folder itself, so neither can be
        // created, in either variant of the format.
        for (std::string const& path : {path_of("no-such-folder/new.tif"), folder_.string()}) {
            raised const created = raised_by([&] { tiff_file(path, mode); });
            EXPECT_EQ(created.type, "image_file_error");
            std::string const prefix = path + ": tiff_file: The file can not be created: ";
            EXPECT_EQ(created.message.substr(0, prefix.size()), prefix) << created.message;
        }
    }
}

TEST_F(tiff_file_test, a_file_created_on_a_descriptor_is_written_through_it_alone) {
    // The file the descriptor opened, under whatever name it has by then;
    // the path only names it in messages.
    std::string const opened = path_of("opened.tif");
    // No file of this name may appear: it is given to tiff_file for its messages only, and the
    // folder listing below would show it.
    std::string const named = path_of("named.tif");
    int const descriptor = ::open(opened.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    // An open descriptor stays with its file when the name changes. Code that opened the file
    // again by either path would miss it, and the listing would hold a second file or the written
    // one would lack its page.
    std::filesystem::rename(opened, path_of("moved.tif"));
    bytes_t const samples = tiff_test::make_samples(numerical_type::uint8, 16 * 16, 3);
    {
        tiff_file file(named, descriptor, tiff_file::create_bigtiff_mode);
        file.write_page(tiff_page_layout(16, 16, numerical_type::uint8, std::uint64_t{16}), true,
                        reinterpret_cast<std::byte const*>(samples.data()), samples.size());
    }
    EXPECT_EQ(list_folder(), std::vector<std::string>{"moved.tif"});
    bytes_t const written = file_test::read_file(path_of("moved.tif"));
    ASSERT_GE(written.size(), 4u);
    // In a little-endian file the low byte of the version follows the two letters of the byte
    // order; a classic file would have 42 here. The assertion above keeps the index inside the
    // bytes.
    EXPECT_EQ(written[2], 43) << "BigTIFF";
    tiff_file read_back(path_of("moved.tif"), tiff_file::read_mode);
    EXPECT_EQ(read_back.get_page_count(), 1u);

    // The descriptor is closed whatever refuses it.
    struct case_t {
        int flags;
        tiff_file::open_mode mode;
        raised expected;
    };
    // The two refusals come about differently. A read-only descriptor can not take the header, and
    // the message names the file and gives a reason; a reading mode is a mistake of the caller, so
    // its message names no file.
    case_t const cases[] = {
        {O_RDONLY, tiff_file::create_classic_mode,
         {"image_file_error", named + ": tiff_file: The file can not be created: "}},
        {O_RDWR, tiff_file::read_mode,
         {"invalid_argument", "tiff_file: A file is created on a descriptor only for writing."}},
    };
    for (case_t const& c : cases) {
        // Opened without O_TRUNC, so that a refused creation has no excuse for changing the file;
        // the comparison after the loop shows that it did not.
        int const refused = ::open(path_of("moved.tif").c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(refused, 0);
        raised const error = raised_by([&] { tiff_file(named, refused, c.mode); });
        EXPECT_EQ(error.type, c.expected.type);
        EXPECT_EQ(error.message.substr(0, c.expected.message.size()), c.expected.message) << error.message;
        // fcntl fails on a closed descriptor. This proves the close only while no other open has
        // been given the same number, so nothing may be opened between the refusal and this line.
        EXPECT_EQ(::fcntl(refused, F_GETFD), -1);
    }
    EXPECT_EQ(file_test::read_file(path_of("moved.tif")), written);
}

// A lent descriptor stays its owner's: open after the file is written, or
// refused, and the file written through it complete.
TEST_F(tiff_file_test, a_file_created_on_a_lent_descriptor_leaves_it_open) {
    std::string const path = path_of("lent.tif");
    bytes_t const samples = tiff_test::make_samples(numerical_type::uint16, 20 * 12, 5);
    for (tiff_file::open_mode mode : {tiff_file::create_classic_mode, tiff_file::create_bigtiff_mode}) {
        // O_TRUNC empties the file the round before left, so that the second mode starts from
        // nothing and no old bytes follow a shorter file.
        int const descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(descriptor, 0);
        {
            // The last argument lends the descriptor: tiff_file writes through it but does not
            // close it. That leaves the close to this test, after the writer is gone.
            tiff_file file(path, descriptor, mode, true);
            // Two pages, the second LZW-compressed: libtiff goes back to
            // link each directory to the one before.
            for (bool lzw : {false, true})
                file.write_page(tiff_page_layout(12, 20, numerical_type::uint16, std::uint64_t{7}), lzw,
                                reinterpret_cast<std::byte const*>(samples.data()), samples.size());
        }
        EXPECT_NE(::fcntl(descriptor, F_GETFD), -1);
        struct stat status {};
        ASSERT_EQ(::fstat(descriptor, &status), 0);
        // The size seen through the descriptor equals the bytes read by path, so nothing is still
        // held back once the writer is destroyed, though the descriptor has not been closed yet.
        EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), file_test::read_file(path).size());
        ::close(descriptor);
        tiff_file read_back(path, tiff_file::read_mode);
        EXPECT_EQ(read_back.get_page_count(), 2u);
        for (std::uint32_t page = 0; page < 2; ++page) {
            read_back.select_page(page);
            EXPECT_EQ(read_back.get_page_size().columns, 12u);
            EXPECT_EQ(read_back.get_page_size().rows, 20u);
        }
    }
    int const refused = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(refused, 0);
    // Creation fails as it does for an owned descriptor that is read-only, but here the failing
    // constructor must leave the descriptor to its owner.
    raised const error = raised_by([&] { tiff_file(path, refused, tiff_file::create_classic_mode, true); });
    EXPECT_EQ(error.type, "image_file_error");
    EXPECT_NE(::fcntl(refused, F_GETFD), -1);
    ::close(refused);
}

TEST_F(tiff_file_test, pages_are_counted_selected_in_any_order_and_described) {
    std::string const path = path_of("pages.tif");
    std::vector<page_options> pages;
    // Each page differs from the others in width, height and rows per strip, and neighbours in
    // compression, so a value taken from the wrong page can not pass for the right one.
    for (std::uint32_t i = 0; i < 6; ++i) {
        page_options page;
        page.width = 10 + i;
        page.height = 20 + i;
        page.rows_per_strip = 3 + i;
        page.compression = i % 2 == 0 ? COMPRESSION_LZW : COMPRESSION_NONE;
        pages.push_back(page);
    }
    tiff_test::write_tiff(path, pages);

    tiff_file file(path, tiff_file::read_mode);
    EXPECT_EQ(file.get_page_count(), 6u);
    EXPECT_EQ(file.get_page_size().columns, 10u) << "page 0 is current after opening";
    // The order goes forwards and back, selects page 2 twice in a row and returns to page 0, so a
    // selection may not rely on the page before it being the neighbour.
    for (std::uint32_t page : {3u, 1u, 5u, 0u, 2u, 2u, 4u, 0u}) {
        file.select_page(page);
        tiff_page_size const size = file.get_page_size();
        EXPECT_EQ(size.rows, 20 + page);
        EXPECT_EQ(size.columns, 10 + page);
        EXPECT_EQ(file.get_compression(), page % 2 == 0 ? COMPRESSION_LZW : COMPRESSION_NONE);
        EXPECT_EQ(file.get_rows_per_strip(), 3 + page);
        // The strip count is the height divided by the rows per strip, rounded up. Page 3 has 23
        // rows in strips of 6, so (23 + 5) / 6 gives 4, the last strip holding 5 rows.
        EXPECT_EQ(file.get_strip_count(), (20 + page + 2 + page) / (3 + page));
        tiff_page_layout const layout = file.get_page_layout();
        EXPECT_EQ(layout.get_width(), 10 + page);
        EXPECT_EQ(layout.get_height(), 20 + page);
        EXPECT_EQ(layout.get_block_height(), 3 + page);
        EXPECT_EQ(layout.get_data_type(), numerical_type::uint16);
    }
    // With six pages, numbered from 0, this is the first number past the end.
    raised const beyond = raised_by([&] { file.select_page(6); });
    EXPECT_EQ(beyond.type, "image_file_format_error");
    std::string const prefix = path + ": tiff_file: The page can not be selected: ";
    EXPECT_EQ(beyond.message.substr(0, prefix.size()), prefix);
    // A page is selected anew after the failure, because the test does not count on which page is
    // current then.
    file.select_page(1);
    EXPECT_EQ(file.get_page_size().columns, 11u) << "the handle stays usable";
}

TEST_F(tiff_file_test, pages_of_a_file_larger_than_its_window_are_selected_one_after_another_and_back) {
    // Pages of 128 KiB and more, so that the directories lie apart, each
    // reached by the next page's selection from the one before.
    std::string const path = path_of("large-pages.tif");
    std::vector<page_options> pages;
    for (std::uint32_t i = 0; i < 5; ++i) {
        page_options page;
        // The width names the page: 256 plus its number. At two bytes a sample, 256 rows of 256
        // columns make 131072 bytes, the 128 KiB of the smallest uncompressed page.
        page.width = 256 + i;
        page.height = 256;
        page.rows_per_strip = 16;
        page.compression = i == 3 ? COMPRESSION_LZW : COMPRESSION_NONE;
        pages.push_back(page);
    }
    tiff_test::write_tiff(path, pages);
    // The first order walks through neighbours both ways; the second jumps straight to the last
    // page and back. Each gets a new handle, so that nothing learnt about the directories in one
    // order helps the other.
    for (std::vector<std::uint32_t> const& order :
         {std::vector<std::uint32_t>{1, 2, 3, 4, 3, 2, 1, 0, 1, 2}, std::vector<std::uint32_t>{4, 0, 1, 1, 2, 4}}) {
        tiff_file file(path, tiff_file::read_mode);
        ASSERT_EQ(file.get_page_count(), 5u);
        for (std::uint32_t page : order) {
            file.select_page(page);
            EXPECT_EQ(file.get_page_size().columns, 256 + page);
            EXPECT_EQ(file.get_compression(), page == 3 ? COMPRESSION_LZW : COMPRESSION_NONE);
            EXPECT_EQ(file.get_page_layout().get_width(), 256 + page);
        }
    }
}

TEST_F(tiff_file_test, pages_after_a_directory_libtiff_can_not_read_are_still_reached) {
    std::vector<std::vector<tiff_test::ifd_entry>> pages;
    for (std::uint32_t width : {8u, 9u, 10u, 11u}) pages.push_back(uint8_page(width, 8));
    // A directory without a height can still be followed to the next one, as its link is intact,
    // but libtiff can not read it as a page.
    tiff_test::remove_entry(pages[2], TIFFTAG_IMAGELENGTH);
    std::string const path = write_bytes("broken-chain.tif", tiff_test::make_classic_tiff_pages(pages, bytes_t(64, 1)));
    // The first order reaches page 3 before the broken page is ever selected. The second selects
    // page 3 directly after the failure on page 2, which must not stop the handle from going on.
    for (std::vector<std::uint32_t> const& order : {std::vector<std::uint32_t>{3, 1, 2, 0, 3},
                                                    std::vector<std::uint32_t>{1, 2, 3, 0}}) {
        tiff_file file(path, tiff_file::read_mode);
        // The broken page is counted too, so the pages after it keep their numbers.
        EXPECT_EQ(file.get_page_count(), 4u);
        for (std::uint32_t page : order) {
            if (page == 2) {
                raised const failure = raised_by([&] { file.select_page(2); });
                EXPECT_EQ(failure.type, "image_file_format_error");
                // Searching backwards from position 0 can match only at the start, so this asks
                // whether the message begins with the prefix.
                EXPECT_EQ(failure.message.rfind(path + ": tiff_file: The page can not be selected: ", 0), 0u);
                continue;
            }
            file.select_page(page);
            EXPECT_EQ(file.get_page_size().columns, 8 + page);
        }
    }
}

TEST_F(tiff_file_test, a_page_without_rows_per_strip_is_one_strip) {
    auto entries = uint8_page(8, 5);
    // Without this tag the format puts the whole image in one strip. The default libtiff gives is
    // a huge number, so the height, 5, must be reported in its place, or a strip's buffer would be
    // sized by that number.
    tiff_test::remove_entry(entries, TIFFTAG_ROWSPERSTRIP);
    tiff_file file(write_crafted("one-strip.tif", entries), tiff_file::read_mode);
    EXPECT_EQ(file.get_rows_per_strip(), 5u);
    EXPECT_EQ(file.get_strip_count(), 1u);
    EXPECT_EQ(file.get_compression(), COMPRESSION_NONE);
    tiff_page_layout const layout = file.get_page_layout();
    EXPECT_EQ(layout.get_block_height(), 5u);
    EXPECT_EQ(layout.get_block_count(), 1u);
}

TEST_F(tiff_file_test, strip_queries_refuse_a_tiled_page) {
    page_options tiled;
    tiled.tile_width = 16;
    tiled.tile_height = 16;
    std::string const path = path_of("tiled.tif");
    tiff_test::write_tiff(path, {tiled});
    tiff_file file(path, tiff_file::read_mode);
    raised const expected{"image_file_format_error", path + ": tiff_file: The page is cut into tiles, not strips."};
    // Both strip queries raise instead of answering with tile numbers, which a caller would take
    // for rows. The handle itself is not refused: the layout below describes the same page.
    EXPECT_EQ(raised_by([&] { file.get_rows_per_strip(); }), expected);
    EXPECT_EQ(raised_by([&] { file.get_strip_count(); }), expected);
    tiff_page_layout const layout = file.get_page_layout();
    EXPECT_TRUE(layout.is_tiled());
    EXPECT_EQ(layout.get_block_width(), 16u);
    // Tiles cover the width rounded up: three of 16 columns, the last one reaching past the edge
    // of the image.
    EXPECT_EQ(layout.get_blocks_across(), 3u);
}

TEST_F(tiff_file_test, page_layouts_refuse_what_the_library_does_not_transfer) {
    struct refusal_case {
        char const* name;
        page_options page;
        std::string message;
    };
    // Each case starts from the same small page of one uint8 sample per pixel and changes only
    // what is to be refused, so the refusal can be traced to that change.
    auto with = [](auto change) {
        page_options page;
        page.width = 8;
        page.height = 4;
        page.type = numerical_type::uint8;
        change(page);
        return page;
    };
    // The samples found, then those read.
    auto const no_type = [](std::string const& found) {
        return "The samples of the page have no data type this format transfers: They are " + found +
               "; the samples read are integers of 8, 16, 32 or 64 bits (sample format 1 unsigned, 2 signed), "
               "floating-point values of 16, 32 or 64 bits (3) and complex floating-point values of 64 or 128 bits "
               "(6)";
    };
    // One-bit and twelve-bit pages keep sample format 1, so their size alone refuses them. The
    // last page keeps its 8 bits, so its sample format alone does.
    refusal_case const cases[] = {
        {"rgb", with([](page_options& p) { p.samples_per_pixel = 3; }),
         "The page holds more than one sample per pixel: It holds 3 samples per pixel, as an RGB image does, and "
         "pages of one sample per pixel are read; tifffile writes an array of 3 or 4 images so unless given "
         "photometric='minisblack'"},
        {"one-bit", with([](page_options& p) { p.bits_per_sample = 1; }),
         no_type("1-bit samples of sample format 1")},
        {"twelve-bit", with([](page_options& p) { p.bits_per_sample = 12; }),
         no_type("12-bit samples of sample format 1")},
        {"complex-integer", with([](page_options& p) {
             p.bits_per_sample = 32;
             p.sample_format = SAMPLEFORMAT_COMPLEXINT;
         }),
         no_type("32-bit samples of sample format 5")},
        {"undefined-format", with([](page_options& p) { p.sample_format = SAMPLEFORMAT_VOID; }),
         no_type("8-bit samples of sample format 4")},
    };
    for (auto const& entry : cases) {
        std::string const path = path_of(std::string(entry.name) + ".tif");
        tiff_test::write_tiff(path, {entry.page});
        // Opening such a file succeeds; only the request for a layout raises. A caller can still
        // count the pages or select another one.
        tiff_file file(path, tiff_file::read_mode);
        EXPECT_EQ(raised_by([&] { file.get_page_layout(); }),
                  (raised{"image_file_format_error", path + ": tiff_file: " + entry.message}))
            << entry.name;
    }
}

TEST_F(tiff_file_test, event_compressions_have_no_codec_here) {
    // The file is put together by hand, as there is no codec to encode with. The scheme can still
    // be read from its tag, which lets a caller recognise such a page before asking for a layout
    // that fails.
    for (std::uint16_t compression : {65000, 65001, 65002}) {
        std::string const path =
            write_crafted("events-" + std::to_string(compression) + ".tif", uint8_page(8, 8, compression));
        tiff_file file(path, tiff_file::read_mode);
        EXPECT_EQ(file.get_compression(), compression);
        EXPECT_EQ(raised_by([&] { file.get_page_layout(); }),
                  (raised{"image_file_format_error",
                          path + ": tiff_file: The page is compressed with a scheme that can not be decoded: It is "
                                 "compressed with scheme " +
                              std::to_string(compression) +
                              ", which the linked libtiff does not decode (an EER scheme: a file named .eer is read "
                              "through a detector_event_image_reader_provider)"}));
    }
}

TEST_F(tiff_file_test, unsigned_tags_are_read_only_from_tags_libtiff_does_not_know) {
    auto entries = uint8_page();
    // The values need unsigned reading at each width: 200 would be negative in a signed byte, and
    // 3000000000 is above the 2147483647 a signed 32-bit integer holds.
    entries.push_back({65007, TIFF_BYTE, 1, {200}});
    entries.push_back(tiff_test::short_entry(65008, {4000}));
    entries.push_back(tiff_test::long_entry(65009, {3000000000u}));
    // Two values under one tag, and below a rational, 1/3, which is a single value but no integer.
    // The two must fail with different messages.
    entries.push_back(tiff_test::long_entry(65010, {1, 2}));
    entries.push_back({65011, TIFF_RATIONAL, 1, tiff_test::little_endian_bytes(std::vector<std::uint32_t>{1, 3})});
    std::string const path = write_crafted("tags.tif", entries);
    tiff_file file(path, tiff_file::read_mode);

    std::uint64_t value = 0;
    EXPECT_TRUE(file.get_unsigned_tag(65007, value));
    EXPECT_EQ(value, 200u);
    EXPECT_TRUE(file.get_unsigned_tag(65008, value));
    EXPECT_EQ(value, 4000u);
    EXPECT_TRUE(file.get_unsigned_tag(65009, value));
    EXPECT_EQ(value, 3000000000u);
    // A number the tag could not have given, to show that an absent tag returns false, raises
    // nothing and leaves the caller's value as it was.
    value = 17;
    EXPECT_FALSE(file.get_unsigned_tag(65020, value));
    EXPECT_EQ(value, 17u);
    // libtiff returns a tag it knows in that tag's own form and an unknown one as a count and a
    // pointer. Asking for the image width in the second form would misread it, so it is refused
    // before the query.
    EXPECT_EQ(raised_by([&] { file.get_unsigned_tag(TIFFTAG_IMAGEWIDTH, value); }),
              (raised{"image_file_format_error",
                      path + ": tiff_file: A tag libtiff knows is not read as one it does not."}));
    EXPECT_EQ(raised_by([&] { file.get_unsigned_tag(65010, value); }),
              (raised{"image_file_format_error", path + ": tiff_file: A tag does not hold exactly one value."}));
    EXPECT_EQ(raised_by([&] { file.get_unsigned_tag(65011, value); }),
              (raised{"image_file_format_error", path + ": tiff_file: A tag does not hold an unsigned integer."}));
}

TEST_F(tiff_file_test, raw_strips_are_read_undecoded_and_only_from_inside_the_file) {
    page_options page;
    page.compression = COMPRESSION_LZW;
    page.rows_per_strip = 10;
    std::string const path = path_of("raw.tif");
    tiff_test::write_tiff(path, {page});
    bytes_t expected;
    {
        // The expected bytes come from libtiff itself, still compressed, so the comparison does
        // not rest on the code under test.
        TIFF* const tiff = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        expected.resize(static_cast<std::size_t>(TIFFRawStripSize(tiff, 2)));
        ASSERT_EQ(TIFFReadRawStrip(tiff, 2, expected.data(), static_cast<tmsize_t>(expected.size())),
                  static_cast<tmsize_t>(expected.size()));
        TIFFClose(tiff);
    }
    // Read one by one, or all of the page's together (as EER frames are):
    // the same bytes and the same errors.
    constexpr auto mode = tiff_file::read_mode;
    for (bool const together : {false, true}) {
        SCOPED_TRACE(together ? "together" : "one by one");
        tiff_byte_buffer buffer;
        bytes_t bytes;
        // Gives one strip's bytes by either way of reading. Together, the strips lie one after
        // another in the buffer, so strip 1 of sizes 32 and 0 starts at 32 in a total of 32 and is
        // empty. The strip must be one of the page's then, since it indexes the places directly.
        auto const read_raw_strip = [&](tiff_file& file, std::uint32_t strip) {
            if (together) {
                auto const places = file.locate_raw_strips();
                std::uint64_t at = 0;
                for (std::uint32_t before = 0; before < strip; ++before) at += places[before].size;
                std::uint64_t total = at;
                for (std::size_t after = strip; after < places.size(); ++after) total += places[after].size;
                // read_raw_strips is given only a pointer, so the buffer must hold the sum of all
                // stated sizes before the call. For a single strip, read_raw_strip sizes the
                // buffer itself.
                buffer.resize(total);
                file.read_raw_strips(0, places.size(), buffer.data());
                bytes.assign(reinterpret_cast<unsigned char const*>(buffer.data()) + at,
                             reinterpret_cast<unsigned char const*>(buffer.data()) + at + places[strip].size);
                return;
            }
            file.read_raw_strip(strip, buffer);
            bytes.assign(reinterpret_cast<unsigned char const*>(buffer.data()),
                         reinterpret_cast<unsigned char const*>(buffer.data()) + buffer.size());
        };
        tiff_file file(path, mode);
        read_raw_strip(file, 2);
        EXPECT_EQ(bytes, expected);
        // A strip past the page's is asked for one by one only.
        if (!together) {
            raised const beyond = raised_by([&] { read_raw_strip(file, 4); });
            EXPECT_EQ(beyond.type, "image_file_format_error");
            std::string const prefix = path + ": tiff_file: The size of a strip of the page can not be read: ";
            EXPECT_EQ(beyond.message.substr(0, prefix.size()), prefix);
        }

        // libtiff estimates the size of a first strip that states none, so
        // the empty strip is the second one.
        auto empty = uint8_page(8, 8, 65001);
        // With 4 rows a strip, the 8 rows make two strips. The first holds 8 times 4, or 32 bytes.
        // Scheme 65001 has no codec here, which raw reading does not need.
        tiff_test::replace_entry(empty, tiff_test::long_entry(TIFFTAG_ROWSPERSTRIP, {4}));
        tiff_test::replace_entry(empty,
                                 tiff_test::long_entry(TIFFTAG_STRIPOFFSETS, {tiff_test::image_data_offset, 40}));
        tiff_test::replace_entry(empty, tiff_test::long_entry(TIFFTAG_STRIPBYTECOUNTS, {32, 0}));
        tiff_file empty_file(write_crafted("empty-strip.tif", empty), mode);
        // The full strip is read first, so that the buffer is not empty when the second strip must
        // empty it.
        read_raw_strip(empty_file, 0);
        EXPECT_EQ(bytes.size(), 32u);
        read_raw_strip(empty_file, 1);
        EXPECT_TRUE(bytes.empty());
        // Together, a page's strips hold the bytes its directory states, and
        // a first strip that states none holds none.
        if (together) {
            auto single = uint8_page(8, 8, 65001);
            tiff_test::replace_entry(single, tiff_test::long_entry(TIFFTAG_STRIPBYTECOUNTS, {0}));
            tiff_file single_file(write_crafted("empty-single-strip.tif", single), mode);
            read_raw_strip(single_file, 0);
            EXPECT_TRUE(bytes.empty());
        }

        // A stated size alone must neither size the buffer nor reach past
        // the file: 4 GiB - 1 of a 0.2 KB file. Compressed, so that libtiff
        // does not replace the sizes by its own estimates.
        auto const strip_file = [&](std::uint32_t offset, std::uint32_t count) {
            // Only the stated place and size of the strip vary; the 64 bytes of data stay as they
            // are, so a refusal can come only from what the directory claims.
            auto huge = uint8_page(8, 8, COMPRESSION_LZW);
            tiff_test::replace_entry(huge, tiff_test::long_entry(TIFFTAG_STRIPOFFSETS, {offset}));
            tiff_test::replace_entry(huge, tiff_test::long_entry(TIFFTAG_STRIPBYTECOUNTS, {count}));
            return tiff_test::make_classic_tiff(huge, bytes_t(64, 7));
        };
        // The sizes do not change the length of the file.
        auto const file_size = static_cast<std::uint32_t>(strip_file(0, 0).size());
        // The bytes from the start of the data to the end of the file, whatever else lies there:
        // the largest size a strip starting at the data may state.
        std::uint32_t const to_end = file_size - tiff_test::image_data_offset;
        // The first sum would wrap in 32 bits to one less than the data's offset and look as if it
        // lay inside the file, so it needs wider arithmetic or a comparison by subtraction. The
        // others are one byte too many, an offset far outside, and one byte starting exactly at
        // the end.
        for (auto const& [offset, count] : {std::pair{tiff_test::image_data_offset, 4294967295u},
                                            std::pair{tiff_test::image_data_offset, to_end + 1},
                                            std::pair{4000000000u, 16u}, std::pair{file_size, 1u}}) {
            std::string const huge_path = write_bytes("huge-strip.tif", strip_file(offset, count));
            tiff_file huge_file(huge_path, mode);
            EXPECT_EQ(raised_by([&] { read_raw_strip(huge_file, 0); }),
                      (raised{"image_file_format_error",
                              huge_path + ": tiff_file: A strip of the page reaches past the end of the file."}))
                << offset << " " << count;
        }
        // A strip that ends exactly with the file is allowed; one more byte was refused above.
        tiff_file to_end_file(write_bytes("to-end.tif", strip_file(tiff_test::image_data_offset, to_end)), mode);
        read_raw_strip(to_end_file, 0);
        EXPECT_EQ(bytes.size(), to_end);
    }
}

TEST_F(tiff_file_test, blocks_that_do_not_decode_to_their_size_are_refused) {
    auto broken = uint8_page(16, 16, COMPRESSION_LZW);
    // Bytes of 0xff throughout are no valid LZW stream, so the page opens and has a layout, and
    // only decoding its block fails.
    std::string const path = write_crafted("broken.tif", broken, bytes_t(256, 0xff));
    tiff_file file(path, tiff_file::read_mode);
    // Larger than any block read here, so that even the request for 80 bytes of a 64-byte strip at
    // the end has room and must be refused for the page's sake, not the buffer's.
    std::vector<std::byte> buffer(16 * 16 + 64);
    raised const undecoded = raised_by([&] { file.read_block(0, buffer.data(), 256); });
    EXPECT_EQ(undecoded.type, "image_file_format_error");
    std::string const prefix = path + ": tiff_file: A block of the page can not be decoded: ";
    EXPECT_EQ(undecoded.message.substr(0, prefix.size()), prefix);
    EXPECT_GT(undecoded.message.size(), prefix.size());

    // A tile whose stated byte count runs past the end of the file, though
    // the bytes its samples need are there, reads those; one that lies past
    // the end is refused with its own failure, not the text of the failure
    // before, on another page.
    auto tiled = uint8_page(16, 16, COMPRESSION_NONE);
    // The strip entries give way to tile entries, as a page is cut into one or the other. The tile
    // of 16 by 16 bytes needs 256 bytes but states 4096.
    for (std::uint16_t tag : {TIFFTAG_ROWSPERSTRIP, TIFFTAG_STRIPOFFSETS, TIFFTAG_STRIPBYTECOUNTS})
        tiff_test::remove_entry(tiled, tag);
    tiled.push_back(tiff_test::long_entry(TIFFTAG_TILEWIDTH, {16}));
    tiled.push_back(tiff_test::long_entry(TIFFTAG_TILELENGTH, {16}));
    tiled.push_back(tiff_test::long_entry(TIFFTAG_TILEBYTECOUNTS, {4096}));
    auto past_the_end = tiled;
    tiled.push_back(tiff_test::long_entry(TIFFTAG_TILEOFFSETS, {tiff_test::image_data_offset}));
    past_the_end.push_back(tiff_test::long_entry(TIFFTAG_TILEOFFSETS, {1u << 20}));
    std::string const cut = write_bytes(
        "cut-tile.tif", tiff_test::make_classic_tiff_pages({broken, tiled, past_the_end}, bytes_t(256, 0xff)));
    tiff_file cut_file(cut, tiff_file::read_mode);
    // The same broken page fails with the same text in another file. Only the path at the front
    // differs, so it is exchanged before comparing.
    EXPECT_EQ(raised_by([&] { cut_file.read_block(0, buffer.data(), 256); }).message,
              cut + undecoded.message.substr(path.size()));
    cut_file.select_page(1);
    // Cleared, so that the values of 0xff checked below come from this read and not from the
    // failed one before.
    buffer.assign(buffer.size(), std::byte{0});
    cut_file.read_block(0, buffer.data(), 256);
    EXPECT_EQ(buffer[0], std::byte{0xff});
    EXPECT_EQ(buffer[255], std::byte{0xff});
    cut_file.select_page(2);
    raised const past = raised_by([&] { cut_file.read_block(0, buffer.data(), 256); });
    EXPECT_EQ(past.type, "image_file_format_error");
    // The prefix with this file's path in place of the other's; its length is corrected by the
    // difference of the two paths.
    EXPECT_EQ(past.message.substr(0, cut.size() + prefix.size() - path.size()), cut + prefix.substr(path.size()));
    // The text libtiff gave for page 0 must not turn up again here, so a stored message has to be
    // cleared or replaced between reads.
    EXPECT_EQ(past.message.find(undecoded.message.substr(prefix.size())), std::string::npos) << past.message;

    std::string const plain = write_crafted("plain.tif", uint8_page(8, 8), bytes_t(64, 9));
    tiff_file plain_file(plain, tiff_file::read_mode);
    plain_file.read_block(0, buffer.data(), 64);
    EXPECT_EQ(buffer[63], std::byte{9});
    // A size that does not match the block is an error even where more bytes could be had from the
    // file: the strip holds 8 by 8, or 64, not 80.
    EXPECT_EQ(raised_by([&] { plain_file.read_block(0, buffer.data(), 80); }),
              (raised{"image_file_format_error",
                      plain + ": tiff_file: A block of the page does not hold the samples its page states."}));
}

TEST_F(tiff_file_test, write_page_refuses_what_it_can_not_write) {
    tiff_file file(path_of("refused.tif"), tiff_file::create_classic_mode);
    // 256 bytes serve two pages: 16 by 16 of one byte, and 8 by 8 of complex_float16 with its 4
    // bytes a sample.
    std::vector<std::byte> data(64 * 4);
    tiff_page_layout const tiles(16, 16, numerical_type::uint8, std::uint64_t{16}, std::uint64_t{16});
    EXPECT_EQ(raised_by([&] { file.write_page(tiles, false, data.data(), 256); }),
              (raised{"invalid_argument", "tiff_file: A page is only written cut into strips."}));
    tiff_page_layout const strips(16, 16, numerical_type::uint8, std::uint64_t{16});
    // One byte short of the page's 256. The size must match exactly, since write_page gets a bare
    // pointer and reads as much as the layout asks for.
    EXPECT_EQ(raised_by([&] { file.write_page(strips, false, data.data(), 255); }),
              (raised{"invalid_argument", "tiff_file: The samples do not have the size of the page."}));
    // The size given is right for this page, so it is the data type that is refused and not the
    // count of bytes.
    tiff_page_layout const half(8, 8, numerical_type::complex_float16, std::uint64_t{8});
    EXPECT_EQ(raised_by([&] { file.write_page(half, false, data.data(), 256); }),
              (raised{"unsupported_operation_error",
                      "tiff_file: The TIFF format has no sample this format transfers for the data type of the page."}));
    // As a 32-bit tag this width would become 5. The size given agrees with the layout but is far
    // more than the 256 bytes behind the pointer, so the refusal must come before any sample is
    // read.
    tiff_page_layout const wide(4294967296 + 5, 1, numerical_type::uint8, std::uint64_t{1});
    EXPECT_EQ(raised_by([&] { file.write_page(wide, false, data.data(), 4294967296 + 5); }),
              (raised{"invalid_argument", "tiff_file: A page is at most 4294967295 samples wide and high."}));
}

TEST_F(tiff_file_test, written_pages_carry_exactly_their_tags) {
    std::string const path = path_of("written.tif");
    bytes_t const integers = tiff_test::make_samples(numerical_type::uint16, 30 * 20, 5);
    bytes_t const floats = tiff_test::make_samples(numerical_type::float32, 30 * 20, 6);
    {
        tiff_file file(path, tiff_file::create_classic_mode);
        // Twenty rows in strips of 7 make strips of 7, 7 and 6 rows, so this page also covers a
        // short last strip. The second page is a single uncompressed strip.
        file.write_page(tiff_page_layout(30, 20, numerical_type::uint16, std::uint64_t{7}), true,
                        reinterpret_cast<std::byte const*>(integers.data()), integers.size());
        file.write_page(tiff_page_layout(30, 20, numerical_type::float32, std::uint64_t{20}), false,
                        reinterpret_cast<std::byte const*>(floats.data()), floats.size());
    }
    // In ascending order, as a TIFF directory keeps its entries. The comparison is of the whole
    // list, so an added tag fails the test as much as a lost one.
    std::vector<std::uint16_t> const tags = {TIFFTAG_IMAGEWIDTH,   TIFFTAG_IMAGELENGTH,     TIFFTAG_BITSPERSAMPLE,
                                             TIFFTAG_COMPRESSION,  TIFFTAG_PHOTOMETRIC,     TIFFTAG_STRIPOFFSETS,
                                             TIFFTAG_ORIENTATION,  TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_ROWSPERSTRIP,
                                             TIFFTAG_STRIPBYTECOUNTS, TIFFTAG_PLANARCONFIG, TIFFTAG_SAMPLEFORMAT};
    EXPECT_EQ(tiff_test::read_first_directory_tags(file_test::read_file(path)), tags);

    // Read back with libtiff alone, so that an error shared by tiff_file's writing and reading
    // would still show.
    TIFF* const tiff = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    struct expected_page {
        std::uint16_t compression, sample_format, bits;
        std::uint32_t rows_per_strip;
        bytes_t const* samples;
    };
    expected_page const expected[] = {{COMPRESSION_LZW, SAMPLEFORMAT_UINT, 16, 7, &integers},
                                      {COMPRESSION_NONE, SAMPLEFORMAT_IEEEFP, 32, 20, &floats}};
    for (auto const& page : expected) {
        // TIFFGetField writes through a bare pointer in the tag's own width. The 16-bit tags must
        // get the first variable and the rows per strip the second, or the call would write past
        // one or fill only part of the other.
        std::uint16_t value16 = 0;
        std::uint32_t value32 = 0;
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_COMPRESSION, &value16), 1);
        EXPECT_EQ(value16, page.compression);
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &value16), 1);
        EXPECT_EQ(value16, page.sample_format);
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &value16), 1);
        EXPECT_EQ(value16, page.bits);
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &value16), 1);
        EXPECT_EQ(value16, PHOTOMETRIC_MINISBLACK);
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_ORIENTATION, &value16), 1);
        EXPECT_EQ(value16, ORIENTATION_TOPLEFT);
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &value32), 1);
        EXPECT_EQ(value32, page.rows_per_strip);
        bytes_t samples(page.samples->size());
        tmsize_t offset = 0;
        // Each strip goes behind the bytes decoded so far, with only the remaining room offered,
        // which is what the shorter last strip needs. The buffer starts as zeros, so missing
        // samples show in the comparison.
        for (tstrip_t strip = 0; strip < TIFFNumberOfStrips(tiff); ++strip)
            offset += TIFFReadEncodedStrip(tiff, strip, samples.data() + offset,
                                           static_cast<tmsize_t>(samples.size()) - offset);
        EXPECT_EQ(samples, *page.samples);
        // Moves to the next page for the next round. After the last page there is none, and the
        // result is not needed because the table ends the loop.
        TIFFReadDirectory(tiff);
    }
    EXPECT_FALSE(TIFFIsBigTIFF(tiff));
    TIFFClose(tiff);

    {
        // A file as small as this needs no 64-bit offsets, so only the mode asked for can have
        // made it a BigTIFF file; the size of the data plays no part.
        tiff_file big(path_of("big.tif"), tiff_file::create_bigtiff_mode);
        big.write_page(tiff_page_layout(30, 20, numerical_type::uint16, std::uint64_t{20}), true,
                       reinterpret_cast<std::byte const*>(integers.data()), integers.size());
    }
    TIFF* const big = TIFFOpen(path_of("big.tif").c_str(), "r");
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(TIFFIsBigTIFF(big));
    TIFFClose(big);
}

}  // namespace
}  // namespace nurvel::tiff
