// Files made to break a reader: sizes that wrap, and pages, tiles and strips
// far larger than the file could hold. Each is refused as a broken file,
// without committing memory for what it only states.

#include <gtest/gtest.h>

#include <nurvel/array.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_io.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "formats/file_test_support.hpp"
#include "formats/tiff/tiff_image_reader.hpp"
#include "formats/tiff/tiff_test_files.hpp"
#include "formats/tiff/tiff_test_reading.hpp"
#include "support/address_space_limit.hpp"
#include "support/child_process.hpp"
#include "support/sanitizer_detection.hpp"

namespace nurvel::tiff {
namespace {

using file_test::raised;
using file_test::raised_by;
using tiff_test::bytes_t;
using tiff_test::extents_t;
using tiff_test::ifd_entry;

// The most memory the process has held so far, in bytes.
std::uint64_t get_peak_memory() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

class tiff_hostile_files_test : public file_test::temporary_folder_test {
protected:
    std::string write_pages(std::string const& name, std::vector<std::vector<ifd_entry>> pages,
                            bytes_t const& data = bytes_t(4000, 0x80)) {
        std::string const path = path_of(name);
        file_test::write_file(path, tiff_test::make_classic_tiff_pages(std::move(pages), data));
        return path;
    }

    // Reads the first two rows and columns of the first page.
    static void read_corner(image_reader const& reader) {
        array target = make_array(make_contiguous_array_descriptor(extents_t{2, 2}, reader.get_descriptor().get_data_type()));
        image_transfer_plan plan(image_transfer_shape({2, 2}, reader.get_descriptor().get_extents().size(), 2));
        plan.add(extents_t(reader.get_descriptor().get_extents().size(), 0), extents_t{0, 0});
        reader.read(array_ref(target), plan);
    }
};

std::vector<ifd_entry> strip_page(std::uint32_t width, std::uint32_t height, std::uint16_t bits,
                                  std::uint16_t sample_format, std::uint32_t rows_per_strip,
                                  std::uint32_t strip_bytes = 4000) {
    auto entries = tiff_test::make_strip_page_entries(width, height, bits, sample_format, COMPRESSION_LZW, strip_bytes);
    tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_ROWSPERSTRIP, {rows_per_strip}));
    return entries;
}

// A page in one tile, stored in the file's first 4000 bytes.
std::vector<ifd_entry> tile_page(std::uint32_t width, std::uint32_t height, std::uint16_t bits,
                                 std::uint16_t sample_format, std::uint32_t tile_width, std::uint32_t tile_height) {
    auto tile = strip_page(width, height, bits, sample_format, height);
    for (std::uint16_t tag : {TIFFTAG_ROWSPERSTRIP, TIFFTAG_STRIPOFFSETS, TIFFTAG_STRIPBYTECOUNTS})
        tiff_test::remove_entry(tile, tag);
    std::uint64_t const across = (width + tile_width - 1) / tile_width;
    std::uint64_t const down = (height + tile_height - 1) / tile_height;
    tile.push_back(tiff_test::long_entry(TIFFTAG_TILEWIDTH, {tile_width}));
    tile.push_back(tiff_test::long_entry(TIFFTAG_TILELENGTH, {tile_height}));
    tile.push_back(tiff_test::long_entry(TIFFTAG_TILEOFFSETS,
                                         std::vector<std::uint32_t>(across * down, tiff_test::image_data_offset)));
    tile.push_back(tiff_test::long_entry(TIFFTAG_TILEBYTECOUNTS, std::vector<std::uint32_t>(across * down, 4000)));
    return tile;
}

TEST_F(tiff_hostile_files_test, pages_whose_size_wraps_are_refused_when_the_file_is_opened) {
    // Width 2^31, height 2^30 and 64-bit samples: 2^64 bytes, 0 once wrapped.
    // libtiff refuses this one itself.
    std::string const wrapped = write_pages("wrapped.tif", {strip_page(2147483648u, 1073741824u, 64, 1, 1073741824u)});
    EXPECT_EQ(raised_by([&] { tiff_image_reader{wrapped}; }).type, "image_file_format_error");

    // libtiff opens this one, which only the page's own size shows wrong:
    // strips of 2^47 bytes in a page of 2^66.
    auto const too_large = strip_page(4294967295u, 1073741824u, 128, SAMPLEFORMAT_COMPLEXIEEEFP, 2048);
    std::string const large = write_pages("large.tif", {too_large});
    raised const expected{"image_file_format_error",
                          large + ": tiff_file: The page holds more bytes than can be addressed."};
    EXPECT_EQ(raised_by([&] { tiff_image_reader{large}; }), expected);

    // A later page is checked alike.
    std::string const later = write_pages("later.tif", {strip_page(64, 64, 8, 1, 64), too_large});
    EXPECT_EQ(raised_by([&] { tiff_image_reader{later}; }),
              (raised{"image_file_format_error",
                      later + ": tiff_file: The page holds more bytes than can be addressed."}));
}

TEST_F(tiff_hostile_files_test, huge_pages_tiles_and_strips_of_a_tiny_file_fail_to_decode_without_taking_memory) {
    std::uint64_t const peak_before = get_peak_memory();

    // A 4 GiB page in one strip of 4000 bytes.
    std::string const page = write_pages("page.tif", {strip_page(65536, 65536, 8, 1, 65536)});
    // A 1 GiB page in one tile of its own size.
    std::string const tiles = write_pages("tile.tif", {tile_page(32768, 32768, 8, 1, 32768, 32768)});
    // A strip that states 4 GiB - 1 stored bytes.
    std::string const strip = write_pages("strip.tif", {strip_page(64, 64, 8, 1, 64, 4294967295u)});

    for (std::string const& path : {page, tiles, strip}) {
        SCOPED_TRACE(path);
        tiff_image_reader const reader(path);
        raised const failure = raised_by([&] { read_corner(reader); });
        EXPECT_EQ(failure.type, "image_file_format_error");
        EXPECT_EQ(failure.message.rfind(path + ": tiff_file: A block of the page can not be decoded: ", 0), 0u)
            << failure.message;
    }
    // AddressSanitizer's shadow memory and quarantine count in the peak; the
    // refusals above are what its build is run for.
    if (!testing::built_with_address_sanitizer) {
        // A cleared page alone would take 4 GiB.
        EXPECT_LT(get_peak_memory() - peak_before, std::uint64_t{512} << 20) << "stated sizes claimed memory";
    }
}

TEST_F(tiff_hostile_files_test, tiles_far_larger_than_their_page_are_refused_when_the_file_is_opened) {
    // A 16 x 8 page in one 65536 x 65536 tile of 16-bit samples: 8 GiB for
    // 256 bytes of samples, claimed by the first read.
    std::string const huge = write_pages("huge-tile.tif", {tile_page(16, 8, 16, 1, 65536, 65536)});
    // 16 MiB past the page, by a few bytes.
    std::string const over = write_pages("over.tif", {tile_page(16, 8, 8, 1, 4096, 4096 + 1)});
    // A later page is checked alike.
    std::string const later =
        write_pages("later-tile.tif", {tile_page(16, 8, 8, 1, 16, 16), tile_page(16, 8, 8, 1, 32768, 32768)});
    for (std::string const& path : {huge, over, later})
        EXPECT_EQ(raised_by([&] { tiff_image_reader{path}; }),
                  (raised{"image_file_format_error",
                          path + ": tiff_file: The tiles of the page are far larger than the page."}));

    // Tiles larger than a small page by less are what tiled writers make.
    // These are opened; their one tile then fails to decode from its 4000
    // stored bytes, as a broken file does.
    for (auto const& [width, height] : {std::pair{16u, 8u}, std::pair{4096u, 1u}}) {
        std::string const path = write_pages("small-page.tif", {tile_page(width, height, 8, 1, 4096, 4096)});
        tiff_image_reader const reader(path);
        array target = make_array(make_contiguous_array_descriptor(extents_t{1, 1}, numerical_type::uint8));
        image_transfer_plan plan(image_transfer_shape({1, 1}, 2, 2));
        plan.add(extents_t{0, 0}, extents_t{0, 0});
        EXPECT_EQ(raised_by([&] { reader.read(array_ref(target), plan); }).type, "image_file_format_error") << path;
    }
}

// The first directory's value of a tag that holds one LONG, in a little-
// endian classic file.
void set_single_long(bytes_t& file, std::uint16_t tag, std::uint32_t value) {
    auto const get = [&file](std::uint64_t at, std::uint64_t size) {
        std::uint64_t v = 0;
        for (std::uint64_t i = 0; i < size; ++i) v |= std::uint64_t{file[at + i]} << (8 * i);
        return v;
    };
    std::uint64_t const directory = get(4, 4);
    for (std::uint64_t i = 0; i < get(directory, 2); ++i) {
        std::uint64_t const entry = directory + 2 + 12 * i;
        if (get(entry, 2) != tag) continue;
        ASSERT_EQ(get(entry + 4, 4), 1u);
        for (int k = 0; k < 4; ++k) file[entry + 8 + k] = static_cast<unsigned char>(value >> (8 * k));
        return;
    }
    FAIL() << "no tag " << tag;
}

// libtiff reads an uncompressed block from its offset for all the bytes its
// samples need, whatever its count says, puts estimates of its own in place
// of counts it finds implausible, and pads lists of offsets and counts
// shorter than the blocks with zeros: each of these would read other bytes
// than the page gives the block (the next block's, or the file's header).
TEST_F(tiff_hostile_files_test, a_block_is_read_only_from_the_bytes_its_page_states) {
    // Strips of one row of 424 uint16 samples (848 bytes), stored one after
    // the other; the small file is read whole when it is opened, the large
    // one read where it lies, and mapped for a reader's second read.
    // Strips stated to hold the counts, stored one after the other, or
    // stride bytes apart where it is not 0.
    auto const strips_file = [](std::uint32_t rows, std::vector<std::uint32_t> counts, std::uint32_t stated_offsets,
                                std::uint32_t stride = 0) {
        std::vector<std::uint32_t> offsets;
        std::uint32_t at = tiff_test::image_data_offset;
        for (std::uint32_t const count : counts) {
            offsets.push_back(at);
            at += stride != 0 ? stride : count;
        }
        offsets.resize(stated_offsets);
        auto entries = tiff_test::make_strip_page_entries(424, rows, 16, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 0);
        tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_ROWSPERSTRIP, {1}));
        tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_STRIPOFFSETS, offsets));
        tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_STRIPBYTECOUNTS, counts));
        return tiff_test::make_classic_tiff(entries, bytes_t(at - tiff_test::image_data_offset + 848, 0x5a));
    };
    auto const cut_first = [&](std::uint32_t rows) {
        std::vector<std::uint32_t> counts(rows, 848);
        counts[0] = 100;
        return strips_file(rows, counts, rows);
    };
    // A strip in the middle stated one byte short of its samples, where
    // every strip lies right after the one before it.
    auto const short_among_others = [&](std::uint32_t rows) {
        std::vector<std::uint32_t> counts(rows, 848);
        counts[rows / 2] = 847;
        return strips_file(rows, counts, rows, 848);
    };
    auto const counts_short = [&](std::uint32_t rows) {
        std::vector<std::uint32_t> counts(rows - 1, 848);
        return strips_file(rows, counts, rows);
    };
    // A page of two 16 x 16 uint8 tiles, the first stated to hold 10 bytes
    // and followed by the second.
    auto tiles = tiff_test::make_strip_page_entries(32, 16, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 0);
    for (std::uint16_t tag : {TIFFTAG_ROWSPERSTRIP, TIFFTAG_STRIPOFFSETS, TIFFTAG_STRIPBYTECOUNTS})
        tiff_test::remove_entry(tiles, tag);
    tiles.push_back(tiff_test::long_entry(TIFFTAG_TILEWIDTH, {16}));
    tiles.push_back(tiff_test::long_entry(TIFFTAG_TILELENGTH, {16}));
    tiles.push_back(tiff_test::long_entry(TIFFTAG_TILEOFFSETS, {tiff_test::image_data_offset, tiff_test::image_data_offset + 10}));
    tiles.push_back(tiff_test::long_entry(TIFFTAG_TILEBYTECOUNTS, {10, 256}));
    // One compressed strip stated to hold 0 bytes, which libtiff replaces by
    // its estimate, in a small and a large file.
    auto const empty_compressed = [&](std::string const& name, std::uint32_t side) {
        tiff_test::page_options page;
        page.width = side;
        page.height = side;
        page.compression = COMPRESSION_LZW;
        tiff_test::write_tiff(path_of(name), {page});
        bytes_t file = file_test::read_file(path_of(name));
        set_single_long(file, TIFFTAG_STRIPBYTECOUNTS, 0);
        return file;
    };
    // One uncompressed strip stated to hold fewer bytes than its samples.
    auto single = tiff_test::make_strip_page_entries(64, 64, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 4000);
    struct block_case {
        char const* name;
        bytes_t file;
    };
    block_case const cases[] = {
        {"a cut strip, small file", cut_first(4)},
        {"a cut strip, large file", cut_first(100)},
        {"a strip stated short among strips that follow each other, small file", short_among_others(4)},
        {"a strip stated short among strips that follow each other, large file", short_among_others(100)},
        {"a strip without its offset, small file", strips_file(4, std::vector<std::uint32_t>(4, 848), 3)},
        {"a strip without its offset, large file", strips_file(100, std::vector<std::uint32_t>(100, 848), 99)},
        {"a strip without its count, large file", counts_short(100)},
        {"a cut single strip", tiff_test::make_classic_tiff(single, bytes_t(4096 + 64, 0x11))},
        {"a cut tile", tiff_test::make_classic_tiff(tiles, bytes_t(1024, 0x22))},
        {"a compressed strip of no bytes, small file", empty_compressed("lzw-small.tif", 40)},
        {"a compressed strip of no bytes, large file", empty_compressed("lzw-large.tif", 300)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const path = path_of("block.tif");
        file_test::write_file(path, c.file);
        raised const expected{"image_file_format_error",
                              path + ": tiff_file: A block of the page does not hold the samples its page states."};
        tiff_image_reader const reader(path);
        extents_t const extents = tiff_test::extents_of(reader);
        // Read twice, the second time from a mapping; and converted.
        for (int read = 0; read < 2; ++read)
            EXPECT_EQ(raised_by([&] { tiff_test::read_whole(reader); }), expected) << "read " << read;
        array converted = make_array(make_contiguous_array_descriptor(extents, numerical_type::float64));
        EXPECT_EQ(raised_by([&] { reader.read(array_ref(converted), tiff_test::make_whole_plan(extents)); }), expected);
        // Columns of every row, which take strips lying one after another
        // as one run.
        array column = make_array(make_contiguous_array_descriptor(extents_t{extents[0], 8}, numerical_type::uint16));
        image_transfer_plan narrow(image_transfer_shape({extents[0], 8}, 2, 2));
        narrow.add(extents_t{0, 0}, extents_t{0, 0});
        for (int read = 0; read < 2; ++read)
            EXPECT_EQ(raised_by([&] { reader.read(array_ref(column), narrow); }), expected) << "narrow read " << read;
    }
}

// Strips that lie one after another are read as one run, yet a read that
// comes short names the strip where it did, with that strip's own counts:
// the file ends 3000 bytes into strip 16 of 32 (8 rows of 1024 uint8
// samples each), as its directory states it or as it was cut after the
// reader was made, read whole, converted, or from rows within strip 16.
TEST_F(tiff_hostile_files_test, a_short_read_of_strips_read_as_one_run_names_the_strip_it_came_short_in) {
    constexpr std::uint32_t width = 1024;
    constexpr std::uint32_t height = 256;
    constexpr std::uint32_t strip_bytes = 8 * width;
    constexpr std::uint32_t held = 3000;
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t strip = 0; strip < height / 8; ++strip)
        offsets.push_back(tiff_test::image_data_offset + strip * strip_bytes);
    auto entries = tiff_test::make_strip_page_entries(width, height, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 0);
    tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_ROWSPERSTRIP, {8}));
    tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_STRIPOFFSETS, offsets));
    tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_STRIPBYTECOUNTS,
                                                            std::vector<std::uint32_t>(offsets.size(), strip_bytes)));
    std::uint64_t const strip_16 = offsets[16];
    // Stated past its end: the directory follows the bytes held.
    bytes_t const stated = tiff_test::make_classic_tiff(entries, bytes_t(16 * strip_bytes + held, 0x5a));
    bytes_t const whole = tiff_test::make_classic_tiff(entries, bytes_t(height * strip_bytes, 0x5a));
    image_transfer_plan within(image_transfer_shape({10, width}, 2, 2));
    within.add(extents_t{130, 0}, extents_t{0, 0});
    struct read_case {
        char const* name;
        numerical_type type;
        image_transfer_plan const& plan;
        extents_t extents;
        // Of the rows read from strip 16 on.
        std::uint64_t start;
    };
    image_transfer_plan const all = tiff_test::make_whole_plan({height, width});
    read_case const reads[] = {
        {"whole", numerical_type::uint8, all, {height, width}, 0},
        {"whole, converted", numerical_type::float32, all, {height, width}, 0},
        {"rows 130 to 139", numerical_type::uint8, within, {10, width}, 2 * width},
    };
    for (bool const cut_after_open : {false, true}) {
        for (read_case const& r : reads) {
            SCOPED_TRACE(std::string(r.name) + (cut_after_open ? ", cut after the open" : ", stated past its end"));
            std::string const path = path_of("run.tif");
            file_test::write_file(path, cut_after_open ? whole : stated);
            tiff_image_reader const reader(path);
            if (cut_after_open) std::filesystem::resize_file(path, strip_16 + held);
            std::uint64_t const got = (cut_after_open ? held : stated.size() - strip_16) - r.start;
            array target = make_array(make_contiguous_array_descriptor(r.extents, r.type));
            raised const expected{"image_file_format_error",
                                  path + ": tiff_file: A block of the page can not be decoded: Read error on block 16 "
                                         "of page 0; got " + std::to_string(got) + " bytes, expected " +
                                      std::to_string(strip_bytes - r.start)};
            EXPECT_EQ(raised_by([&] { reader.read(array_ref(target), r.plan); }), expected);
        }
    }
}

// Strips are read as one run only where each lies right after the samples
// of the one before it: strips with bytes between them, strips stated
// larger than their samples and stored by those sizes, and strips that
// overlap give, read by regions narrower than the page, the columns whole
// rows give, in a file read whole at its open and in one read where it lies
// (the second time from a mapping).
TEST_F(tiff_hostile_files_test, regions_across_strips_apart_or_overlapping_read_what_whole_rows_do) {
    // Strips of two rows of 424 uint16 samples, 1696 bytes.
    constexpr std::uint32_t width = 424;
    constexpr std::uint32_t strip_bytes = 2 * width * 2;
    struct strip_case {
        char const* name;
        std::uint32_t count;
        std::uint32_t stride;
    };
    strip_case const cases[] = {
        {"one after another", strip_bytes, strip_bytes},
        {"bytes between them", strip_bytes, strip_bytes + 32},
        {"stated larger, stored by the sizes stated", strip_bytes + 6, strip_bytes + 6},
        {"overlapping by a row", strip_bytes, strip_bytes / 2},
    };
    for (std::uint32_t const rows : {8u, 200u}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(rows) + " rows");
            std::uint32_t const strips = rows / 2;
            std::vector<std::uint32_t> offsets;
            for (std::uint32_t k = 0; k < strips; ++k) offsets.push_back(tiff_test::image_data_offset + k * c.stride);
            auto entries = tiff_test::make_strip_page_entries(width, rows, 16, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 0);
            tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_ROWSPERSTRIP, {2}));
            tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_STRIPOFFSETS, offsets));
            tiff_test::replace_entry(entries,
                                     tiff_test::long_entry(TIFFTAG_STRIPBYTECOUNTS, std::vector<std::uint32_t>(strips, c.count)));
            bytes_t data((strips - 1) * c.stride + c.count);
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251);
            std::string const path = path_of("apart.tif");
            file_test::write_file(path, tiff_test::make_classic_tiff(entries, data));
            // Row r lies in strip r / 2, after r % 2 rows of it.
            bytes_t expected;
            for (std::uint32_t r = 0; r < rows; ++r) {
                auto const row = data.begin() + static_cast<std::ptrdiff_t>(r / 2 * c.stride + r % 2 * width * 2);
                expected.insert(expected.end(), row, row + width * 2);
            }
            tiff_image_reader const reader(path);
            ASSERT_EQ(tiff_test::read_whole(reader), expected);
            // 16 columns of every row, and a 5 x 16 box from row 1.
            for (std::uint64_t const box_rows : {std::uint64_t{rows}, std::uint64_t{5}}) {
                std::uint64_t const first_row = box_rows == rows ? 0 : 1;
                array box = make_array(make_contiguous_array_descriptor(extents_t{box_rows, 16}, numerical_type::uint16));
                image_transfer_plan plan(image_transfer_shape({box_rows, 16}, 2, 2));
                plan.add(extents_t{first_row, 5}, extents_t{0, 0});
                for (int read = 0; read < 2; ++read) {
                    reader.read(array_ref(box), plan);
                    auto const* const got = reinterpret_cast<unsigned char const*>(box.get_data());
                    for (std::uint64_t r = 0; r < box_rows; ++r)
                        ASSERT_EQ(bytes_t(got + r * 32, got + r * 32 + 32),
                                  bytes_t(expected.begin() + static_cast<std::ptrdiff_t>(((first_row + r) * width + 5) * 2),
                                          expected.begin() + static_cast<std::ptrdiff_t>(((first_row + r) * width + 5) * 2 + 32)))
                            << "row " << first_row + r << ", read " << read;
                }
            }
        }
    }
}

TEST_F(tiff_hostile_files_test, a_row_too_large_for_memory_raises_the_allocation_error) {
    if (testing::built_with_address_sanitizer) {
        // AddressSanitizer aborts on a failed allocation unless told otherwise.
        char const* const options = std::getenv("ASAN_OPTIONS");
        if (options == nullptr || std::string(options).find("allocator_may_return_null=1") == std::string::npos)
            GTEST_SKIP() << "needs ASAN_OPTIONS=allocator_may_return_null=1";
    }
    // Rows of 2^32 - 1 complex float64 samples, 64 GiB each, in one
    // compressed strip: a read decodes whole rows, and this one can not be
    // had under the limit.
    std::string const path = write_pages(
        "unallocatable.tif", {strip_page(4294967295u, 1024, 128, SAMPLEFORMAT_COMPLEXIEEEFP, 1024)});
    tiff_image_reader const reader(path);
    testing::expect_child_passes(
        [&] {
            if (!testing::limit_address_space(std::uint64_t{1} << 30)) return testing::child_skipped;
            try {
                read_corner(reader);
            } catch (std::bad_alloc const&) {
                return testing::child_passed;
            }
            return 1;
        },
        "the address space can not be limited");
}

// A read holds the blocks its regions touch, never the page they state.
TEST_F(tiff_hostile_files_test, a_corner_of_a_huge_page_is_read_without_memory_for_the_page) {
    if (testing::built_with_address_sanitizer || testing::built_with_thread_sanitizer)
        GTEST_SKIP() << "the sanitizers map more than the limit allows";
    // 65536 x 65536 uint8 samples in rows of one strip each, of which the
    // file holds the first three: a 4 GiB page in a file of 200 KB.
    constexpr std::uint32_t side = 65536;
    auto entries = tiff_test::make_strip_page_entries(side, side, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, side);
    tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_ROWSPERSTRIP, {1}));
    std::vector<std::uint32_t> offsets(side, 0);
    std::vector<std::uint32_t> counts(side, side);
    for (std::uint32_t row = 0; row < 3; ++row) offsets[row] = tiff_test::image_data_offset + row * side;
    tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_STRIPOFFSETS, offsets));
    tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_STRIPBYTECOUNTS, counts));
    bytes_t data(3 * side);
    for (std::uint64_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251);
    std::string const path = path_of("huge-page.tif");
    file_test::write_file(path, tiff_test::make_classic_tiff(entries, data));
    tiff_image_reader const reader(path);
    testing::expect_child_passes(
        [&] {
            if (!testing::limit_address_space(std::uint64_t{1} << 30)) return testing::child_skipped;
            array target = make_array(make_contiguous_array_descriptor(extents_t{3, 3}, numerical_type::float32));
            image_transfer_plan plan(image_transfer_shape({3, 3}, 2, 2));
            plan.add(extents_t{0, side - 3}, extents_t{0, 0});
            reader.read(array_ref(target), plan);
            auto const* const values = static_cast<float const*>(static_cast<void const*>(target.get_data()));
            for (std::uint64_t r = 0; r < 3; ++r)
                for (std::uint64_t c = 0; c < 3; ++c)
                    if (values[r * 3 + c] != static_cast<float>((r * side + side - 3 + c) % 251)) return 2;
            return testing::child_passed;
        },
        "the address space can not be limited");
}

// An uncompressed page whose first strip or tile needs more bytes than the
// whole file has: none of its blocks can hold the samples it states. Asked
// what it holds, the file must not answer that shape, which a loader would
// size its arrays by, and a read must refuse it before an array is made.
TEST_F(tiff_hostile_files_test, an_uncompressed_page_whose_first_block_outgrows_its_file_is_refused_before_memory_is_taken_for_it) {
    if (testing::built_with_a_sanitizer) GTEST_SKIP() << "the sanitizers map more than the limit allows";
    constexpr std::uint32_t rows = 37;
    std::vector<std::string> paths;
    for (std::uint32_t const width : {2147483647u, 4294967295u, 16777216u}) {
        // A strip of 64 bytes per row, where a row needs the page's width.
        auto entries = tiff_test::make_strip_page_entries(width, rows, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 64);
        std::vector<std::uint32_t> offsets;
        for (std::uint32_t row = 0; row < rows; ++row) offsets.push_back(tiff_test::image_data_offset + 64 * row);
        tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_ROWSPERSTRIP, {1}));
        tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_STRIPOFFSETS, offsets));
        tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_STRIPBYTECOUNTS, std::vector<std::uint32_t>(rows, 64)));
        paths.push_back(path_of("wide-" + std::to_string(width) + ".tif"));
        bytes_t const file = tiff_test::make_classic_tiff(entries, bytes_t(64 * rows, 0x33));
        ASSERT_LT(file.size(), 4096u);
        file_test::write_file(paths.back(), file);
    }
    // Tiles alike: a 16 x 8 page in a 4096 x 4096 tile of 16 MiB, stated to
    // hold 64 bytes.
    auto tiled = tiff_test::make_strip_page_entries(16, 8, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 64);
    for (std::uint16_t tag : {TIFFTAG_ROWSPERSTRIP, TIFFTAG_STRIPOFFSETS, TIFFTAG_STRIPBYTECOUNTS})
        tiff_test::remove_entry(tiled, tag);
    tiled.push_back(tiff_test::long_entry(TIFFTAG_TILEWIDTH, {4096}));
    tiled.push_back(tiff_test::long_entry(TIFFTAG_TILELENGTH, {4096}));
    tiled.push_back(tiff_test::long_entry(TIFFTAG_TILEOFFSETS, {tiff_test::image_data_offset}));
    tiled.push_back(tiff_test::long_entry(TIFFTAG_TILEBYTECOUNTS, {64}));
    paths.push_back(path_of("tiled.tif"));
    file_test::write_file(paths.back(), tiff_test::make_classic_tiff(tiled, bytes_t(64, 0x33)));
    file_image_reader_provider provider(image_file_read_format_selector::get_shared());
    testing::expect_child_passes(
        [&] {
            // The smallest of the strip pages takes 620 MB.
            if (!testing::limit_address_space(std::uint64_t{256} << 20)) return testing::child_skipped;
            int code = testing::child_passed;
            for (std::string const& path : paths) {
                raised const expected{"image_file_format_error",
                                      path + ": tiff_file: A block of the page does not hold the samples its page states."};
                auto const check = [&](char const* what, raised const& got) {
                    if (got == expected) return;
                    std::fprintf(stderr, "%s of %s: %s: %s\n", what, path.c_str(), got.type.c_str(), got.message.c_str());
                    code = 1;
                };
                check("query_descriptor", raised_by([&] { (void)query_descriptor(provider, path); }));
                check("read", raised_by([&] { (void)read(path, provider, numerical_type::uint8); }));
                check("opening", raised_by([&] { tiff_image_reader{path}; }));
            }
            return code;
        },
        "the address space can not be limited");
}

// A zlib stream of stored deflate blocks (no compression) of the bytes.
bytes_t make_stored_zlib_stream(bytes_t const& bytes) {
    bytes_t stream{0x78, 0x01};
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (unsigned char const byte : bytes) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    for (std::size_t at = 0; at == 0 || at < bytes.size(); at += 65535) {
        std::size_t const count = std::min<std::size_t>(65535, bytes.size() - at);
        stream.push_back(at + count == bytes.size() ? 1 : 0);
        for (std::uint16_t const half : {static_cast<std::uint16_t>(count), static_cast<std::uint16_t>(~count)}) {
            stream.push_back(static_cast<unsigned char>(half & 0xff));
            stream.push_back(static_cast<unsigned char>(half >> 8));
        }
        stream.insert(stream.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
    }
    std::uint32_t const adler = (b << 16) | a;
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<unsigned char>(adler >> shift));
    return stream;
}

// A deflate strip whose stream holds more than its strip, which the decoder
// libtiff takes for whole blocks accepts without writing all of the block:
// what it leaves is the same whatever the memory held before, and never
// the samples of another file read before.
TEST_F(tiff_hostile_files_test, a_deflate_block_that_inflates_past_its_size_reads_alike_whatever_memory_held) {
    bytes_t held(64 * 8 * 2);
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = static_cast<unsigned char>(i * 37);
    bytes_t const stream = make_stored_zlib_stream(held);
    auto entries = tiff_test::make_strip_page_entries(64, 8, 8, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE,
                                                      static_cast<std::uint32_t>(stream.size()));
    std::string const path = write_pages("long-stream.tif", {entries}, stream);
    // Another file of the same page, read before: its decoded samples are
    // what memory given back by its reader holds.
    bytes_t const other_stream = make_stored_zlib_stream(bytes_t(64 * 8, 0xab));
    std::string const other =
        write_pages("other.tif",
                    {tiff_test::make_strip_page_entries(64, 8, 8, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE,
                                                        static_cast<std::uint32_t>(other_stream.size()))},
                    other_stream);

    file_image_reader_provider provider(image_file_read_format_selector::get_shared());
    array_descriptor const page = make_contiguous_array_descriptor(extents_t{8, 64}, numerical_type::uint8);
    std::vector<bytes_t> reads;
    for (unsigned char const fill : {0x77, 0x55, 0xab}) {
        if (fill == 0xab) {
            array const read_before = read(other, provider, numerical_type::uint8);
            auto const* const samples = reinterpret_cast<unsigned char const*>(read_before.get_data());
            EXPECT_EQ(bytes_t(samples, samples + 64 * 8), bytes_t(64 * 8, 0xab));
        }
        array values = make_array(page);
        std::memset(values.get_data(), fill, 64 * 8);
        read(array_ref(values), image_location(path, image_location::no_stack_index), provider);
        auto const* const first = reinterpret_cast<unsigned char const*>(values.get_data());
        reads.emplace_back(first, first + 64 * 8);
    }
    EXPECT_EQ(reads[0], reads[1]);
    EXPECT_EQ(reads[0], reads[2]);
}

// Pages whose directories are the first page's but for where their blocks
// lie are not read through libtiff until a read selects them. One that
// libtiff can not read then (a deflate strip of no stated bytes makes it
// estimate the strip's size, and an entry of a type it does not know makes
// the estimate fail) is refused by that read, with what libtiff says, and
// the others are read.
TEST_F(tiff_hostile_files_test, a_page_like_the_first_that_libtiff_can_not_read_is_refused_by_its_read) {
    bytes_t samples(8 * 8);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<unsigned char>(i * 3);
    bytes_t const stream = make_stored_zlib_stream(samples);
    auto good = tiff_test::make_strip_page_entries(8, 8, 8, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE,
                                                   static_cast<std::uint32_t>(stream.size()));
    good.push_back({65000, 99, 1, bytes_t{1, 0, 0, 0}});
    auto bad = good;
    tiff_test::replace_entry(bad, tiff_test::long_entry(TIFFTAG_STRIPBYTECOUNTS, {0}));
    std::string const path = write_pages("unread-page.tif", {good, bad, good}, stream);

    tiff_image_reader const reader(path);
    ASSERT_EQ(tiff_test::extents_of(reader), (extents_t{3, 8, 8}));
    array page = make_array(make_contiguous_array_descriptor(extents_t{8, 8}, numerical_type::uint8));
    auto const read_page = [&](std::uint64_t index) {
        image_transfer_plan plan(image_transfer_shape({8, 8}, 3, 2));
        plan.add(extents_t{index, 0, 0}, extents_t{0, 0});
        reader.read(array_ref(page), plan);
        auto const* const values = reinterpret_cast<unsigned char const*>(page.get_data());
        return bytes_t(values, values + 64);
    };
    for (std::uint64_t const index : {2, 1, 0, 1}) {
        SCOPED_TRACE(index);
        if (index != 1) {
            EXPECT_EQ(read_page(index), samples);
            continue;
        }
        raised const failure = raised_by([&] { read_page(index); });
        EXPECT_EQ(failure.type, "image_file_format_error");
        EXPECT_EQ(failure.message.rfind(path + ": tiff_file: The page can not be selected: ", 0), 0u) << failure.message;
    }
}

// A page is checked against the first again when a read selects it: a file
// written over in place under its reader may state another size there now,
// which the reader's regions would pass.
TEST_F(tiff_hostile_files_test, a_page_that_states_another_size_when_it_is_read_is_refused) {
    bytes_t samples(8 * 8);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<unsigned char>(i * 5);
    // Past the bytes read whole at the open and the window libtiff reads
    // the strip through, so that the second directory is read again.
    bytes_t data = make_stored_zlib_stream(samples);
    auto const stream_bytes = static_cast<std::uint32_t>(data.size());
    data.resize(300000, 0);
    auto const page = tiff_test::make_strip_page_entries(8, 8, 8, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE,
                                                         stream_bytes);
    auto shorter = page;
    tiff_test::replace_entry(shorter, tiff_test::long_entry(TIFFTAG_IMAGELENGTH, {4}));
    std::string const path = write_pages("rewritten.tif", {page, page}, data);

    tiff_image_reader const reader(path);
    array values = make_array(make_contiguous_array_descriptor(extents_t{8, 8}, numerical_type::uint8));
    auto const read_page = [&](std::uint64_t index) {
        image_transfer_plan plan(image_transfer_shape({8, 8}, 3, 2));
        plan.add(extents_t{index, 0, 0}, extents_t{0, 0});
        reader.read(array_ref(values), plan);
    };
    read_page(0);
    EXPECT_EQ(std::memcmp(values.get_data(), samples.data(), samples.size()), 0);
    // The same bytes but for the second page's height.
    file_test::write_file(path, tiff_test::make_classic_tiff_pages({page, shorter}, data));
    EXPECT_EQ(raised_by([&] { read_page(1); }),
              (raised{"image_file_format_error",
                      path + ": tiff_page_decoder: The pages of the file differ in size or data type."}));
}

}  // namespace
}  // namespace nurvel::tiff
