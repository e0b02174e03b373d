// Files made to break a reader: sizes that wrap, and pages, tiles and strips
// far larger than the file could hold. Each is refused as a broken file,
// without committing memory for what it only states.

#include <gtest/gtest.h>

#include <nurvel/array.hpp>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "formats/file_test_support.hpp"
#include "formats/tiff/tiff_image_reader.hpp"
#include "formats/tiff/tiff_test_files.hpp"
#include "formats/tiff/tiff_test_reading.hpp"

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
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's shadow memory and quarantine count in the peak; the
    // refusals above are what its build is run for.
    (void)peak_before;
#else
    // A cleared page alone would take 4 GiB.
    EXPECT_LT(get_peak_memory() - peak_before, std::uint64_t{512} << 20) << "stated sizes claimed memory";
#endif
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

TEST_F(tiff_hostile_files_test, a_page_too_large_for_memory_raises_the_allocation_error) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer aborts on a failed allocation unless told otherwise.
    char const* const options = std::getenv("ASAN_OPTIONS");
    if (options == nullptr || std::string(options).find("allocator_may_return_null=1") == std::string::npos)
        GTEST_SKIP() << "needs ASAN_OPTIONS=allocator_may_return_null=1";
#endif
    // 2^31 x 2^30 one-byte samples: 2^61 bytes, addressable but not to be had.
    std::string const path = write_pages("unallocatable.tif", {strip_page(2147483648u, 1073741824u, 8, 1, 1073741824u)});
    tiff_image_reader const reader(path);
    EXPECT_THROW(read_corner(reader), std::bad_alloc);
}

}  // namespace
}  // namespace nurvel::tiff
