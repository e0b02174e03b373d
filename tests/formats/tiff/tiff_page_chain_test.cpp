// The chain of directories that holds a TIFF file's pages: followed to its
// end when the file is opened, so that a damaged stack is an error naming
// the page where it breaks rather than a shorter stack, and limited to the
// pages libtiff can follow.

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nurvel/image_file_probe.hpp>

#include "formats/file_test_support.hpp"
#include "formats/tiff/tiff_file.hpp"
#include "formats/tiff/tiff_file_formats.hpp"
#include "formats/tiff/tiff_test_files.hpp"
#include "formats/tiff/tiff_test_reading.hpp"
#include "support/allocation_counting.hpp"

namespace nurvel::tiff {
namespace {

using file_test::raised;
using file_test::raised_by;
using tiff_test::bytes_t;
using tiff_test::page_options;

class tiff_page_chain_test : public file_test::temporary_folder_test {
protected:
    std::string write_bytes(std::string const& name, bytes_t const& bytes) {
        std::string const path = path_of(name);
        file_test::write_file(path, bytes);
        return path;
    }

    raised broken_at(std::string const& path, std::uint64_t page) const {
        return {"image_file_format_error", path + ": tiff_file: The chain of directories breaks at page " +
                                               std::to_string(page) + ": its directory reaches past the end of the file."};
    }
};

// Where libtiff itself finds a page's directory.
std::uint64_t find_directory(std::string const& path, tdir_t page) {
    TIFF* const tiff = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) return 0;
    EXPECT_EQ(TIFFSetDirectory(tiff, page), 1);
    std::uint64_t const offset = TIFFCurrentDirOffset(tiff);
    TIFFClose(tiff);
    return offset;
}

// Directories put together by hand hold the ten entries of a strip page.
constexpr std::uint64_t crafted_directory_size = 2 + 12 * 10;

TEST_F(tiff_page_chain_test, a_stack_cut_inside_a_page_names_the_page_in_every_byte_order_and_size) {
    std::vector<page_options> pages(10);
    for (auto& page : pages) page.rows_per_strip = 5;
    for (std::string const flags : {"l", "b", "l8", "b8"}) {
        std::string const whole = path_of("whole-" + flags + ".tif");
        tiff_test::write_tiff(whole, pages, flags);
        bytes_t const bytes = file_test::read_file(whole);
        ASSERT_EQ(tiff_file(whole, tiff_file::read_mode).get_page_count(), 10u) << flags;

        bool const big = flags.back() == '8';
        bool const big_endian = flags[0] == 'b';
        std::uint64_t const count_size = big ? 8 : 2;
        // libtiff writes a page's strips, then its directory; page 3 (the
        // fourth) has its directory here, its strips before it.
        std::uint64_t const directory = find_directory(whole, 3);
        std::uint64_t entry_count = 0;
        for (std::uint64_t i = 0; i < count_size; ++i)
            entry_count |= std::uint64_t{bytes[directory + (big_endian ? count_size - 1 - i : i)]} << (8 * i);
        std::uint64_t const link = directory + count_size + entry_count * (big ? 20 : 12);
        struct cut_case {
            char const* name;
            std::uint64_t size;
        };
        cut_case const cuts[] = {
            {"within its strips", directory - 10},
            {"just before its directory", directory},
            {"within the entry count", directory + count_size - 1},
            {"within the entries", directory + count_size + 5},
            {"within the link to page 4", link + 3},
        };
        for (auto const& cut : cuts) {
            SCOPED_TRACE(flags + " " + cut.name);
            ASSERT_LT(cut.size, bytes.size());
            std::string const path = write_bytes("cut.tif", bytes_t(bytes.begin(), bytes.begin() + cut.size));
            EXPECT_EQ(raised_by([&] { tiff_file(path, tiff_file::read_mode); }), broken_at(path, 3));
            EXPECT_EQ(raised_by([&] { tiff_file_read_format().open(image_file_probe(path)); }), broken_at(path, 3));
        }
    }
}

TEST_F(tiff_page_chain_test, a_directory_past_the_end_or_too_long_for_the_file_breaks_the_chain) {
    auto const page = tiff_test::make_strip_page_entries(8, 8, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 64);
    bytes_t const two = tiff_test::make_classic_tiff_pages({page, page}, bytes_t(64, 3));
    std::string const plain = write_bytes("two.tif", two);
    std::uint64_t const first = find_directory(plain, 0);
    std::uint64_t const second = find_directory(plain, 1);
    ASSERT_EQ(second + crafted_directory_size + 4, two.size()) << "the second directory ends the file";
    auto const with_link = [&](std::uint32_t target) {
        bytes_t bytes = two;
        for (int i = 0; i < 4; ++i)
            bytes[first + crafted_directory_size + i] = static_cast<unsigned char>(target >> (8 * i));
        return bytes;
    };
    auto const with_count = [&](std::uint16_t count) {
        bytes_t bytes = two;
        bytes[second] = static_cast<unsigned char>(count);
        bytes[second + 1] = static_cast<unsigned char>(count >> 8);
        return bytes;
    };
    struct case_t {
        char const* name;
        bytes_t bytes;
    };
    case_t const cases[] = {
        {"link past the end", with_link(static_cast<std::uint32_t>(two.size() + 100))},
        {"link to the last byte", with_link(static_cast<std::uint32_t>(two.size() - 1))},
        {"link far past the end", with_link(0xFFFFFFF0u)},
        {"more entries than the file holds", with_count(11)},
        {"the largest entry count", with_count(0xFFFF)},
    };
    for (auto const& c : cases) {
        std::string const path = write_bytes("broken.tif", c.bytes);
        EXPECT_EQ(raised_by([&] { tiff_file(path, tiff_file::read_mode); }), broken_at(path, 1)) << c.name;
    }
    // Untouched, both pages are there.
    EXPECT_EQ(tiff_file(plain, tiff_file::read_mode).get_page_count(), 2u);
}

TEST_F(tiff_page_chain_test, a_chain_that_leads_back_to_an_earlier_page_is_a_loop_not_a_shorter_stack) {
    auto const page = tiff_test::make_strip_page_entries(8, 8, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 64);
    bytes_t const four = tiff_test::make_classic_tiff_pages({page, page, page, page}, bytes_t(64, 3));
    std::string const plain = write_bytes("four.tif", four);
    std::vector<std::uint64_t> offsets;
    for (tdir_t p = 0; p < 4; ++p) offsets.push_back(find_directory(plain, p));
    struct loop_case {
        std::uint64_t from;
        std::uint64_t to;
    };
    // Page 3 linked back to page 1 closes the loop at page 4, which is page 1
    // again.
    for (auto const& [from, to] : {loop_case{3, 1}, loop_case{3, 3}, loop_case{0, 0}, loop_case{2, 0}}) {
        bytes_t bytes = four;
        std::uint64_t const link = offsets[from] + crafted_directory_size;
        for (int i = 0; i < 4; ++i) bytes[link + i] = static_cast<unsigned char>(offsets[to] >> (8 * i));
        std::string const path = write_bytes("loop.tif", bytes);
        EXPECT_EQ(raised_by([&] { tiff_file(path, tiff_file::read_mode); }),
                  (raised{"image_file_format_error", path + ": tiff_file: The chain of directories runs in a loop: page " +
                                                         std::to_string(from + 1) + " is page " + std::to_string(to) +
                                                         " again."}))
            << from << " -> " << to;
    }
    // Directories may lie in any order, as long as none comes twice.
    bytes_t reversed = tiff_test::make_classic_tiff_pages({page, page, page}, bytes_t(64, 3));
    std::string const three = write_bytes("three.tif", reversed);
    std::vector<std::uint64_t> places;
    for (tdir_t p = 0; p < 3; ++p) places.push_back(find_directory(three, p));
    auto const link_to = [&](std::uint64_t at, std::uint64_t target) {
        for (int i = 0; i < 4; ++i) reversed[at + i] = static_cast<unsigned char>(target >> (8 * i));
    };
    // Header -> directory 2 -> directory 1 -> directory 0 -> end.
    link_to(4, places[2]);
    link_to(places[2] + crafted_directory_size, places[1]);
    link_to(places[1] + crafted_directory_size, places[0]);
    link_to(places[0] + crafted_directory_size, 0);
    tiff_file file(write_bytes("reversed.tif", reversed), tiff_file::read_mode);
    EXPECT_EQ(file.get_page_count(), 3u);
    file.select_page(2);
    file.select_page(0);
}

// A chain that comes back to a directory is refused where it does so, each
// directory read once: the walk's record of the pages it has read grows with
// every directory, so the memory it takes bounds the directories it reads
// (walked round the loop to the page limit, a million pages' worth).
TEST_F(tiff_page_chain_test, a_loop_is_refused_at_the_first_directory_that_comes_again) {
    constexpr std::size_t most_allocated = std::size_t{1} << 20;
    auto const expect_loop = [&](std::string const& path, std::uint64_t page, std::uint64_t original) {
        raised failure;
        std::size_t const allocated = testing::count_allocated([&] {
            failure = raised_by([&] { tiff_file(path, tiff_file::read_mode); });
        });
        EXPECT_EQ(failure, (raised{"image_file_format_error", path + ": tiff_file: The chain of directories runs in a "
                                                                     "loop: page " + std::to_string(page) + " is page " +
                                                                     std::to_string(original) + " again."}));
        EXPECT_LT(allocated, most_allocated);
    };
    // Three pages written by libtiff, the last linked back to the second.
    std::vector<page_options> pages(3);
    for (std::string const flags : {"l", "b", "l8", "b8"}) {
        SCOPED_TRACE(flags);
        std::string const whole = path_of("whole-" + flags + ".tif");
        tiff_test::write_tiff(whole, pages, flags);
        bytes_t bytes = file_test::read_file(whole);
        bool const big = flags.back() == '8';
        bool const big_endian = flags[0] == 'b';
        std::uint64_t const count_size = big ? 8 : 2;
        std::uint64_t const offset_size = big ? 8 : 4;
        auto const get = [&](std::uint64_t at, std::uint64_t size) {
            std::uint64_t value = 0;
            for (std::uint64_t i = 0; i < size; ++i)
                value |= std::uint64_t{bytes[at + (big_endian ? size - 1 - i : i)]} << (8 * i);
            return value;
        };
        std::uint64_t const last = find_directory(whole, 2);
        std::uint64_t const link = last + count_size + get(last, count_size) * (big ? 20 : 12);
        std::uint64_t const second = find_directory(whole, 1);
        for (std::uint64_t i = 0; i < offset_size; ++i)
            bytes[link + (big_endian ? offset_size - 1 - i : i)] = static_cast<unsigned char>(second >> (8 * i));
        expect_loop(write_bytes("loop-" + flags + ".tif", bytes), 3, 1);
    }
    // Two directories of a thousand tags each, each linked to the other: a
    // small file that took seconds to refuse when every pass round the loop
    // read every entry again.
    auto page = tiff_test::make_strip_page_entries(8, 8, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 64);
    for (std::uint16_t tag = 40000; tag < 41000; ++tag) page.push_back(tiff_test::short_entry(tag, {1}));
    bytes_t two = tiff_test::make_classic_tiff_pages({page, page}, bytes_t(64, 3));
    std::string const plain = write_bytes("two.tif", two);
    std::uint64_t const first = find_directory(plain, 0);
    std::uint64_t const second_link = find_directory(plain, 1) + 2 + 12 * page.size();
    for (int i = 0; i < 4; ++i) two[second_link + i] = static_cast<unsigned char>(first >> (8 * i));
    expect_loop(write_bytes("many-tags.tif", two), 2, 0);
}

// Pages the walk only passes over are empty directories; the first and the
// last page are whole, so that both can be read.
bytes_t make_long_file(std::uint64_t pages) {
    auto const page = tiff_test::make_strip_page_entries(8, 8, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 64);
    return tiff_test::extend_chain(tiff_test::make_classic_tiff(page, bytes_t(64, 5)), pages - 2, true);
}

TEST_F(tiff_page_chain_test, files_of_more_pages_than_libtiff_can_follow_are_refused_and_never_written) {
    std::string const most = write_bytes("most.tif", make_long_file(largest_page_count));
    std::string const more = write_bytes("more.tif", make_long_file(largest_page_count + 1));

    // The limit is the linked libtiff's own: it reaches the last page of
    // the one file and not of the other.
    TIFF* const tiff = TIFFOpen(most.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    EXPECT_EQ(TIFFSetDirectory(tiff, static_cast<tdir_t>(largest_page_count - 1)), 1);
    TIFFClose(tiff);
    TIFF* const longer = TIFFOpen(more.c_str(), "r");
    ASSERT_NE(longer, nullptr);
    EXPECT_EQ(TIFFSetDirectory(longer, static_cast<tdir_t>(largest_page_count)), 0);
    EXPECT_EQ(TIFFNumberOfDirectories(longer), largest_page_count) << "libtiff's count stops without a word";
    TIFFClose(longer);

    tiff_file file(most, tiff_file::read_mode);
    EXPECT_EQ(file.get_page_count(), largest_page_count);
    file.select_page(static_cast<std::uint32_t>(largest_page_count - 1));
    EXPECT_EQ(file.get_page_size().columns, 8u);

    raised const refused{"image_file_format_error",
                         more + ": tiff_file: The file holds more than 1048576 pages, more than libtiff can read."};
    EXPECT_EQ(raised_by([&] { tiff_file(more, tiff_file::read_mode); }), refused);
    EXPECT_EQ(raised_by([&] { tiff_file_read_format().open(image_file_probe(more)); }), refused);
    // Far more pages are refused alike, without walking all of them.
    std::string const many = write_bytes("many.tif", make_long_file(1100000));
    EXPECT_EQ(raised_by([&] { tiff_file(many, tiff_file::read_mode); }),
              (raised{"image_file_format_error",
                      many + ": tiff_file: The file holds more than 1048576 pages, more than libtiff can read."}));
}

}  // namespace
}  // namespace nurvel::tiff
