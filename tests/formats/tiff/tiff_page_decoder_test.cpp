/*
 * Writes TIFF files into a temporary folder with write_tiff, which hands back the sample bytes of
 * its pages, and reads them through tiff_page_decoder to compare the two. Reads mostly go through
 * read_part, which builds a one-region plan, begins a read and returns the bytes. How much work a
 * read cost is taken from get_decoded_block_count, a running total of the decoder, so an expected
 * count depends on the reads made before it on the same decoder and their order matters. Where
 * uncompressed blocks come from is checked through get_block_source.
 */
#include "formats/tiff/tiff_page_decoder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nurvel/array.hpp>

#include "formats/file_test_support.hpp"
#include "formats/tiff/tiff_test_files.hpp"

namespace nurvel::tiff {
namespace {

using file_test::raised;
using file_test::raised_by;
using tiff_test::bytes_t;
using tiff_test::page_options;

// Sets only size and type; strip height, tile size and compression stay at the defaults of
// page_options until a caller changes them.
page_options make_page(std::uint32_t width, std::uint32_t height, numerical_type type) {
    page_options page;
    page.width = width;
    page.height = height;
    page.type = type;
    return page;
}

// The strips of such a page number height / rows_per_strip, rounded up, which is what the expected
// block counts are worked out from: 64 rows at 8 per strip are 8 blocks.
page_options make_lzw_page(std::uint32_t width, std::uint32_t height, numerical_type type,
                           std::uint32_t rows_per_strip) {
    page_options page = make_page(width, height, type);
    page.rows_per_strip = rows_per_strip;
    page.compression = COMPRESSION_LZW;
    return page;
}

// Rows and columns of one page read through the decoder into an array of
// the page's type, as those bytes.
bytes_t read_part(tiff_page_decoder& decoder, std::uint64_t page, std::uint64_t row, std::uint64_t column,
                  std::uint64_t rows, std::uint64_t columns) {
    // Contiguous and of the decoder's own type, so the bytes come out packed row after row,
    // without conversion, and can be compared directly with what write_tiff returned.
    array target = make_array(make_contiguous_array_descriptor(std::vector<std::uint64_t>{rows, columns},
                                                               decoder.get_data_type()));
    // The shape is the region's extent, followed by the number of coordinates on the page side (2)
    // and on the array side (2). A target holding a stack of images takes 3 for the latter.
    image_transfer_plan plan(image_transfer_shape({rows, columns}, 2, 2));
    // The first position is where the region starts on the page, the second where it lands in the
    // target.
    plan.add(std::vector<std::uint64_t>{row, column}, std::vector<std::uint64_t>{0, 0});
    // Each call of read_part counts as a read of its own. The tests of what is kept between reads
    // rest on this.
    decoder.begin_read();
    decoder.read_page(page, plan, target.get_data(), target.get_descriptor());
    auto const* const bytes = reinterpret_cast<unsigned char const*>(target.get_data());
    // Copied out, because the target array ends with this function.
    return bytes_t(bytes, bytes + rows * columns * get_size(decoder.get_data_type()));
}

bytes_t read_whole_page(tiff_page_decoder& decoder, std::uint64_t page) {
    return read_part(decoder, page, 0, 0, decoder.get_height(), decoder.get_width());
}

class tiff_page_decoder_test : public file_test::temporary_folder_test {};

// The tiles are 48 rows high and 512 is no multiple of 48, so the last of the 11 rows of tiles
// covers only 32 rows of the page. Both pages must still come back in full, the second read before
// the first.
TEST_F(tiff_page_decoder_test, pages_may_differ_in_their_blocks_but_not_in_size_or_type) {
    page_options strips = make_page(512, 512, numerical_type::float32);
    strips.rows_per_strip = 16;
    page_options tiles = strips;
    tiles.tile_width = 32;
    tiles.tile_height = 48;
    tiles.compression = COMPRESSION_LZW;
    std::string const mixed = path_of("mixed.tif");
    auto const samples = tiff_test::write_tiff(mixed, {strips, tiles});
    tiff_page_decoder decoder(mixed);
    EXPECT_EQ(decoder.get_page_count(), 2u);
    EXPECT_EQ(decoder.get_width(), 512u);
    EXPECT_EQ(decoder.get_height(), 512u);
    EXPECT_EQ(decoder.get_data_type(), numerical_type::float32);
    EXPECT_EQ(read_whole_page(decoder, 1), samples[1]);
    EXPECT_EQ(read_whole_page(decoder, 0), samples[0]);

    // Each of these differs from the first page in one respect only: one row fewer, or another
    // sample type of the same 512 x 512 size.
    page_options shorter = make_page(512, 511, numerical_type::float32);
    page_options integers = make_page(512, 512, numerical_type::uint16);
    for (auto const& other : {shorter, integers}) {
        std::string const path = path_of("differ.tif");
        // The odd page comes third, after two that agree, so comparing just the first two pages
        // would not find it.
        tiff_test::write_tiff(path, {strips, strips, other});
        EXPECT_EQ(raised_by([&] { tiff_page_decoder{path}; }),
                  (raised{"image_file_format_error",
                          path + ": tiff_page_decoder: The pages of the file differ in size or data type."}));
    }

    // A later page that fails the layout checks fails the decoder.
    page_options rgb = make_page(512, 512, numerical_type::uint8);
    // This page differs from the first in data type as well, yet the message expected is the
    // layout error of tiff_file. The layout of a page therefore has to be checked before it is
    // compared with the others.
    rgb.samples_per_pixel = 3;
    std::string const bad = path_of("bad-later-page.tif");
    tiff_test::write_tiff(bad, {strips, rgb});
    EXPECT_EQ(raised_by([&] { tiff_page_decoder{bad}; }),
              (raised{"image_file_format_error",
                      bad + ": tiff_file: The page holds more than one sample per pixel: It holds 3 samples per "
                            "pixel, as an RGB image does, and pages of one sample per pixel are read; tifffile writes "
                            "an array of 3 or 4 images so unless given photometric='minisblack'"}));
}

TEST_F(tiff_page_decoder_test, a_read_decodes_only_the_strips_its_regions_touch_and_each_once) {
    page_options const page = make_lzw_page(40, 64, numerical_type::int16, 8);
    std::string const path = path_of("strips.tif");
    auto const samples = tiff_test::write_tiff(path, {page, page});
    tiff_page_decoder decoder(path);
    std::uint64_t const row_bytes = 40 * 2;

    // Rows 10 to 19 at 8 rows per strip: 10 / 8 = 1 and 19 / 8 = 2, so two of the page's eight
    // strips are touched.
    bytes_t const rows = read_part(decoder, 0, 10, 0, 10, 40);
    EXPECT_EQ(decoder.get_decoded_block_count(), 2u) << "strips 1 and 2";
    EXPECT_EQ(rows, bytes_t(samples[0].begin() + 10 * row_bytes, samples[0].begin() + 20 * row_bytes));
    // Two regions in the same strips take each strip once.
    array target = make_array(make_contiguous_array_descriptor(std::vector<std::uint64_t>{2, 3, 5},
                                                               numerical_type::int16));
    // Regions of 3 x 5 samples go from a page of two dimensions into a target of three, whose
    // first coordinate picks the image.
    image_transfer_plan plan(image_transfer_shape({3, 5}, 2, 3));
    // Rows 6 to 8 here and rows 7 to 9 in the next region both lie across strips 0 and 1. Decoding
    // per region would take strip 0 twice.
    plan.add(std::vector<std::uint64_t>{6, 30}, std::vector<std::uint64_t>{0, 0, 0});
    plan.add(std::vector<std::uint64_t>{7, 1}, std::vector<std::uint64_t>{1, 0, 0});
    decoder.read_page(0, plan, target.get_data(), target.get_descriptor());
    EXPECT_EQ(decoder.get_decoded_block_count(), 3u) << "strip 0; strip 1 was kept by the read before";
    auto const* const values = reinterpret_cast<unsigned char const*>(target.get_data());
    for (std::uint64_t r = 0; r < 3; ++r) {
        // A target row is 5 samples of 2 bytes, hence 10; column 30 starts 60 bytes into the
        // page's row.
        EXPECT_EQ(std::memcmp(values + r * 10, samples[0].data() + (6 + r) * row_bytes + 60, 10), 0) << r;
        // The second image starts after 3 rows of 10 bytes, at 30; column 1 starts 2 bytes into
        // the page's row.
        EXPECT_EQ(std::memcmp(values + 30 + r * 10, samples[0].data() + (7 + r) * row_bytes + 2, 10), 0) << r;
    }
    // Page 0 whole: strips 0 and 1 were kept whole by the reads before,
    // strip 2 only its first rows.
    EXPECT_EQ(read_whole_page(decoder, 0), samples[0]);
    // Three blocks so far and six now, strips 2 to 7. Strip 2 is decoded a second time because the
    // first read stopped at row 19, while the strip runs to row 23.
    EXPECT_EQ(decoder.get_decoded_block_count(), 9u);
    EXPECT_EQ(read_whole_page(decoder, 1), samples[1]);
    // Nothing of page 1 was read before, so all of its 8 strips are added: 9 + 8 = 17.
    EXPECT_EQ(decoder.get_decoded_block_count(), 17u);
}

// 100 x 70 samples in tiles of 32 x 32 make 4 columns by 3 rows, 12 tiles. The last column holds 4
// samples of the page's width and the last row 6 of its height; the rest of those tiles is padding
// that must not reach the target.
TEST_F(tiff_page_decoder_test, tiles_are_cut_at_the_page_edges_and_only_those_a_region_touches_decoded) {
    page_options page = make_page(100, 70, numerical_type::uint32);
    page.tile_width = 32;
    page.tile_height = 32;
    page.compression = COMPRESSION_ADOBE_DEFLATE;
    std::string const path = path_of("tiles.tif");
    auto const samples = tiff_test::write_tiff(path, {page});
    // One sample of the last row of tiles, a region across four tiles, the
    // whole page, each read by a decoder of its own.
    tiff_page_decoder corner_decoder(path);
    // Row 69, column 99 is the page's last sample, so it must equal the last 4 bytes written.
    bytes_t const corner = read_part(corner_decoder, 0, 69, 99, 1, 1);
    EXPECT_EQ(corner_decoder.get_decoded_block_count(), 1u);
    EXPECT_EQ(corner, bytes_t(samples[0].end() - 4, samples[0].end()));
    tiff_page_decoder across_decoder(path);
    // Rows and columns 30 to 33 cross the tile border at 32 both ways, which gives 2 x 2 tiles.
    // Only the count is of interest here.
    read_part(across_decoder, 0, 30, 30, 4, 4);
    EXPECT_EQ(across_decoder.get_decoded_block_count(), 4u);
    tiff_page_decoder whole_decoder(path);
    EXPECT_EQ(read_whole_page(whole_decoder, 0), samples[0]);
    EXPECT_EQ(whole_decoder.get_decoded_block_count(), 12u);
}

TEST_F(tiff_page_decoder_test, a_page_read_again_is_decoded_once_and_kept) {
    // 512 rows at 64 per strip are 8 strips; rows 64 to 127, where most of the reads below fall,
    // are strip 1.
    page_options const page = make_lzw_page(512, 512, numerical_type::uint16, 64);
    std::string const path = path_of("held.tif");
    auto const samples = tiff_test::write_tiff(path, {page, page});
    std::uint64_t const row_bytes = 512 * 2;
    // The bytes read are packed at columns * 2 per row while the page's rows are 1024 bytes apart,
    // so rows are compared one at a time. A failed ASSERT_EQ leaves only this lambda; the test
    // goes on.
    auto const expect_rows = [&](bytes_t const& got, std::uint64_t p, std::uint64_t row, std::uint64_t column,
                                 std::uint64_t rows, std::uint64_t columns) {
        for (std::uint64_t r = 0; r < rows; ++r)
            ASSERT_EQ(std::memcmp(got.data() + r * columns * 2, samples[p].data() + (row + r) * row_bytes + column * 2,
                                  columns * 2),
                      0)
                << r;
    };
    tiff_page_decoder decoder(path);
    // What a read decodes is kept, and a region within the rows decoded
    // takes no decoding.
    read_part(decoder, 1, 100, 0, 20, 30);
    read_part(decoder, 1, 100, 0, 20, 30);
    EXPECT_EQ(decoder.get_decoded_block_count(), 1u);
    for (std::uint64_t column : {30u, 60u, 90u}) expect_rows(read_part(decoder, 1, 100, column, 20, 30), 1, 100, column, 20, 30);
    EXPECT_EQ(decoder.get_decoded_block_count(), 1u);
    // A block kept was decoded whole: its rows past those read first take
    // no decoding, the next block's do.
    expect_rows(read_part(decoder, 1, 64, 0, 64, 8), 1, 64, 0, 64, 8);
    EXPECT_EQ(decoder.get_decoded_block_count(), 1u);
    // Rows 120 to 139 end strip 1, which is kept, and begin strip 2 at row 128: one block more.
    expect_rows(read_part(decoder, 1, 120, 0, 20, 8), 1, 120, 0, 20, 8);
    EXPECT_EQ(decoder.get_decoded_block_count(), 2u);
    // Page 0 whole into another type, twice: 8 strips of 64 KiB decoded
    // by the first read, beside page 1, which was read again; the same
    // page again decodes nothing.
    array converted = make_array(make_contiguous_array_descriptor(std::vector<std::uint64_t>{512, 512},
                                                                  numerical_type::float32));
    image_transfer_plan whole(image_transfer_shape({512, 512}, 2, 2));
    whole.add(std::vector<std::uint64_t>{0, 0}, std::vector<std::uint64_t>{0, 0});
    for (int read = 0; read < 2; ++read) {
        decoder.begin_read();
        decoder.read_page(0, whole, converted.get_data(), converted.get_descriptor());
    }
    // The 2 blocks of page 1 and the 8 of page 0; the second pass of the loop adds none.
    EXPECT_EQ(decoder.get_decoded_block_count(), 10u);
    decoder.begin_read();
    decoder.read_page(0, whole, converted.get_data(), converted.get_descriptor());
    // The count after this line is the point: strip 1 of page 1 must still be held after page 0
    // was read whole three times.
    EXPECT_EQ(read_part(decoder, 1, 100, 0, 20, 30), read_part(decoder, 1, 100, 0, 20, 30));
    EXPECT_EQ(decoder.get_decoded_block_count(), 10u);

    // A page read once, as a movie's pages are, gives way to the next page
    // read for the first time, not to a page read before: two pages read in
    // turn are decoded three times in all.
    tiff_page_decoder turns(path);
    // Page 0 is decoded, then gives way to page 1, which is new. Page 0 comes back and is decoded
    // again, but as a page read before it does not displace page 1, so from the fourth read on
    // both are held: 24 blocks, three pages' worth.
    std::uint64_t const decoded_in_turn[] = {8, 8, 8, 0, 0, 0};
    for (std::uint64_t read = 0; read < 6; ++read) {
        std::uint64_t const before = turns.get_decoded_block_count();
        EXPECT_EQ(read_whole_page(turns, read % 2), samples[read % 2]) << read;
        EXPECT_EQ(turns.get_decoded_block_count() - before, decoded_in_turn[read]) << read;
    }

    // A page of 8 MiB in strips of 256 KiB, read whole again and again, is
    // decoded by its first read only.
    std::string const large = path_of("large.tif");
    auto const large_samples = tiff_test::write_tiff(large, {make_lzw_page(2048, 2048, numerical_type::uint16, 64)});
    tiff_page_decoder large_decoder(large);
    // Each row without its last sample: 2047 samples are 4094 of the row's 4096 bytes.
    bytes_t expected;
    for (std::uint64_t r = 0; r < 2048; ++r)
        expected.insert(expected.end(), large_samples[0].begin() + r * 4096, large_samples[0].begin() + r * 4096 + 4094);
    std::uint64_t decoded = 0;
    for (int read = 0; read < 6; ++read) {
        // One column short of the page: nothing goes straight in.
        EXPECT_EQ(read_part(large_decoder, 0, 0, 0, 2048, 2047), expected) << read;
        std::uint64_t const now = large_decoder.get_decoded_block_count();
        // 2048 rows at 64 per strip are 32 blocks, all decoded by the first read.
        EXPECT_EQ(now - decoded, read < 1 ? 32u : 0u) << read;
        decoded = now;
    }
}

// Neither side of the page is a multiple of its block size: 21 rows leave one row in the last
// strip of 4, and 33 columns leave one column in the last tile of 16. The file is big-endian, so
// on a little-endian machine both floats of a complex sample have to be swapped.
TEST_F(tiff_page_decoder_test, pages_of_strips_and_tiles_read_whole_in_any_order) {
    page_options strips = make_page(33, 21, numerical_type::complex_float32);
    strips.rows_per_strip = 4;
    page_options tiles = strips;
    tiles.tile_width = 16;
    tiles.tile_height = 16;
    page_options compressed = strips;
    compressed.compression = COMPRESSION_LZW;
    std::string const path = path_of("direct.tif");
    auto const samples = tiff_test::write_tiff(path, {strips, tiles, compressed}, "b");
    tiff_page_decoder decoder(path);
    // Each page is read twice, page 1 back to back and the others after different pages, so a
    // block kept for one page and handed out for another would show.
    for (std::uint64_t const page : {2u, 1u, 1u, 0u, 2u, 0u}) EXPECT_EQ(read_whole_page(decoder, page), samples[page]) << page;
}

TEST_F(tiff_page_decoder_test, a_reader_read_again_reads_small_pages_without_a_mapping) {
    // Read image by image, each once, a stack of small pages would fault a
    // mapping in page by page.
    std::vector<page_options> const pages(24, make_page(32, 32, numerical_type::float32));
    std::string const path = path_of("small-pages.tif");
    auto const samples = tiff_test::write_tiff(path, pages);
    tiff_page_decoder decoder(path);
    // Each page is 32 x 32 x 4 = 4096 bytes and is read once, in order.
    for (std::uint64_t page = 0; page < pages.size(); ++page) EXPECT_EQ(read_whole_page(decoder, page), samples[page]);
    EXPECT_EQ(decoder.get_block_source(), tiff_page_decoder::block_source::descriptor);
}

// The block source follows how the file is read: it stays with the descriptor through the
// whole-page reads and turns to the mapping at a read of 40 columns, 80 of a row's 600 bytes, once
// both pages have been read. The order of the reads is thus part of the test.
TEST_F(tiff_page_decoder_test, a_reader_read_again_takes_short_rows_of_its_uncompressed_blocks_from_a_mapping) {
    page_options page = make_page(300, 200, numerical_type::uint16);
    page.rows_per_strip = 16;
    page_options lzw = page;
    lzw.compression = COMPRESSION_LZW;
    std::string const large = path_of("large.tif");
    auto const samples = tiff_test::write_tiff(large, {page, page});
    tiff_page_decoder decoder(large);
    EXPECT_EQ(decoder.get_block_source(), tiff_page_decoder::block_source::descriptor);
    EXPECT_EQ(read_whole_page(decoder, 1), samples[1]);
    EXPECT_EQ(decoder.get_block_source(), tiff_page_decoder::block_source::descriptor) << "a first read maps nothing";
    EXPECT_EQ(read_whole_page(decoder, 0), samples[0]);
    EXPECT_EQ(decoder.get_block_source(), tiff_page_decoder::block_source::descriptor)
        << "whole pages read again, by pread";
    // A decoder of its own supplies the expected bytes, so that this extra read does not count
    // towards the history of the one under test.
    tiff_page_decoder fresh(large);
    bytes_t const expected = read_part(fresh, 1, 7, 9, 30, 40);
    EXPECT_EQ(read_part(decoder, 1, 7, 9, 30, 40), expected);
    EXPECT_EQ(decoder.get_block_source(), tiff_page_decoder::block_source::mapping) << "short rows, mapped";
    // Every page was read by pread once: the file is read again and again.
    EXPECT_EQ(read_whole_page(decoder, 1), samples[1]);
    // Once mapped, the file stays mapped, even for a whole page such as was read by pread before.
    EXPECT_EQ(decoder.get_block_source(), tiff_page_decoder::block_source::mapping);

    // Compressed blocks are decoded by libtiff from the file: nothing to map.
    std::string const compressed = path_of("compressed.tif");
    tiff_test::write_tiff(compressed, {lzw, lzw});
    tiff_page_decoder lzw_decoder(compressed);
    for (int read = 0; read < 3; ++read) read_whole_page(lzw_decoder, 0);
    EXPECT_EQ(lzw_decoder.get_block_source(), tiff_page_decoder::block_source::descriptor);

    // A small file is read whole when it is opened.
    std::string const small = path_of("small.tif");
    // 8 x 8 samples of 4 bytes are 256 bytes of image data, few enough for the contents to be held
    // in memory.
    auto const small_samples = tiff_test::write_tiff(small, {make_page(8, 8, numerical_type::float32)});
    tiff_page_decoder small_decoder(small);
    for (int read = 0; read < 2; ++read) EXPECT_EQ(read_whole_page(small_decoder, 0), small_samples[0]);
    EXPECT_EQ(small_decoder.get_block_source(), tiff_page_decoder::block_source::file_contents);
}

// The data is all ones: taken as 9-bit LZW codes it starts with 511, which the table does not hold
// at that point. The directory itself is sound, so the decoder opens and only reading the block
// fails.
TEST_F(tiff_page_decoder_test, a_failed_block_is_decoded_again_by_the_next_request) {
    auto entries = tiff_test::make_strip_page_entries(16, 16, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW, 256);
    std::string const path = path_of("broken.tif");
    file_test::write_file(path, tiff_test::make_classic_tiff(entries, bytes_t(256, 0xff)));
    tiff_page_decoder decoder(path);
    // The second attempt must fail like the first; a block marked as kept despite its failure
    // would be handed out as if it had been decoded.
    for (int attempt = 0; attempt < 2; ++attempt) {
        raised const failure = raised_by([&] { read_whole_page(decoder, 0); });
        EXPECT_EQ(failure.type, "image_file_format_error");
        // Only the fixed part of the message is looked for; the reason after the colon is left
        // open.
        EXPECT_NE(failure.message.find(": tiff_file: A block of the page can not be decoded: "), std::string::npos);
    }
}

}  // namespace
}  // namespace nurvel::tiff
