#include "formats/tiff/tiff_page_decoder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/file_test_support.hpp"
#include "formats/tiff/tiff_test_files.hpp"

namespace nurvel::tiff {
namespace {

using file_test::raised;
using file_test::raised_by;
using tiff_test::bytes_t;
using tiff_test::page_options;

page_options make_page(std::uint32_t width, std::uint32_t height, numerical_type type) {
    page_options page;
    page.width = width;
    page.height = height;
    page.type = type;
    return page;
}

bytes_t copy_page(std::byte const* samples, std::uint64_t size) {
    auto const* const bytes = reinterpret_cast<unsigned char const*>(samples);
    return bytes_t(bytes, bytes + size);
}

class tiff_page_decoder_test : public file_test::temporary_folder_test {};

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
    EXPECT_EQ(copy_page(decoder.get_rows(1, 0, 512), samples[1].size()), samples[1]);
    EXPECT_EQ(copy_page(decoder.get_rows(0, 0, 512), samples[0].size()), samples[0]);

    page_options shorter = make_page(512, 511, numerical_type::float32);
    page_options integers = make_page(512, 512, numerical_type::uint16);
    for (auto const& other : {shorter, integers}) {
        std::string const path = path_of("differ.tif");
        tiff_test::write_tiff(path, {strips, strips, other});
        EXPECT_EQ(raised_by([&] { tiff_page_decoder{path}; }),
                  (raised{"image_file_format_error",
                          path + ": tiff_page_decoder: The pages of the file differ in size or data type."}));
    }

    // A later page that fails the layout checks fails the decoder.
    page_options rgb = make_page(512, 512, numerical_type::uint8);
    rgb.samples_per_pixel = 3;
    std::string const bad = path_of("bad-later-page.tif");
    tiff_test::write_tiff(bad, {strips, rgb});
    EXPECT_EQ(raised_by([&] { tiff_page_decoder{bad}; }),
              (raised{"image_file_format_error", bad + ": tiff_file: The page holds more than one sample per pixel."}));
}

TEST_F(tiff_page_decoder_test, decodes_only_the_strips_the_rows_need_and_each_once) {
    page_options page = make_page(40, 64, numerical_type::int16);
    page.rows_per_strip = 8;
    page.compression = COMPRESSION_LZW;
    std::string const path = path_of("strips.tif");
    auto const samples = tiff_test::write_tiff(path, {page, page});
    tiff_page_decoder decoder(path);

    std::byte const* rows = decoder.get_rows(0, 10, 10);
    EXPECT_EQ(decoder.get_decoded_block_count(), 2u) << "strips 1 and 2";
    std::uint64_t const row_bytes = 40 * 2;
    EXPECT_EQ(std::memcmp(rows + 8 * row_bytes, samples[0].data() + 8 * row_bytes, 16 * row_bytes), 0);
    decoder.get_rows(0, 12, 2);
    EXPECT_EQ(decoder.get_decoded_block_count(), 2u);
    decoder.get_rows(0, 0, 0);
    EXPECT_EQ(decoder.get_decoded_block_count(), 2u);
    EXPECT_EQ(copy_page(decoder.get_rows(0, 0, 64), samples[0].size()), samples[0]);
    EXPECT_EQ(decoder.get_decoded_block_count(), 8u);

    // Another page and back decode again; the same page twice does not.
    decoder.get_rows(1, 0, 64);
    decoder.get_rows(1, 0, 64);
    EXPECT_EQ(decoder.get_decoded_block_count(), 16u);
    decoder.get_rows(0, 0, 64);
    decoder.get_rows(1, 0, 64);
    EXPECT_EQ(decoder.get_decoded_block_count(), 32u);
    // Zero rows of another page load it without decoding.
    decoder.get_rows(0, 5, 0);
    EXPECT_EQ(decoder.get_decoded_block_count(), 32u);
    decoder.get_rows(0, 5, 1);
    EXPECT_EQ(decoder.get_decoded_block_count(), 33u);
}

TEST_F(tiff_page_decoder_test, tiles_are_cut_at_the_page_edges_and_decoded_a_row_of_tiles_at_a_time) {
    page_options page = make_page(100, 70, numerical_type::uint32);
    page.tile_width = 32;
    page.tile_height = 32;
    std::string const path = path_of("tiles.tif");
    auto const samples = tiff_test::write_tiff(path, {page});
    tiff_page_decoder decoder(path);
    // One column of the last row of tiles still decodes the whole row.
    decoder.get_rows(0, 69, 1);
    EXPECT_EQ(decoder.get_decoded_block_count(), 4u);
    EXPECT_EQ(copy_page(decoder.get_rows(0, 0, 70), samples[0].size()), samples[0]);
    EXPECT_EQ(decoder.get_decoded_block_count(), 12u);
}

TEST_F(tiff_page_decoder_test, whole_pages_in_strips_decode_straight_into_the_destination) {
    page_options strips = make_page(33, 21, numerical_type::complex_float32);
    strips.rows_per_strip = 4;
    page_options tiles = strips;
    tiles.tile_width = 16;
    tiles.tile_height = 16;
    std::string const path = path_of("direct.tif");
    auto const samples = tiff_test::write_tiff(path, {strips, tiles, strips}, "b");
    tiff_page_decoder decoder(path);
    std::vector<std::byte> destination(samples[0].size());

    ASSERT_TRUE(decoder.decode_page_into(2, destination.data()));
    EXPECT_EQ(copy_page(destination.data(), destination.size()), samples[2]);
    EXPECT_EQ(decoder.get_decoded_block_count(), 6u);
    // A tiled page is left to get_rows, already selected and held.
    EXPECT_FALSE(decoder.decode_page_into(1, destination.data()));
    EXPECT_EQ(copy_page(decoder.get_rows(1, 0, 21), samples[1].size()), samples[1]);
    EXPECT_FALSE(decoder.decode_page_into(1, destination.data())) << "the page held is served from memory";
    // After a direct decode no page is held: page 0 is selected anew.
    decoder.get_rows(0, 0, 21);
    ASSERT_TRUE(decoder.decode_page_into(2, destination.data()));
    EXPECT_EQ(copy_page(decoder.get_rows(0, 0, 21), samples[0].size()), samples[0]);
}

TEST_F(tiff_page_decoder_test, a_failed_block_is_decoded_again_by_the_next_request) {
    auto entries = tiff_test::make_strip_page_entries(16, 16, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW, 256);
    std::string const path = path_of("broken.tif");
    file_test::write_file(path, tiff_test::make_classic_tiff(entries, bytes_t(256, 0xff)));
    tiff_page_decoder decoder(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        raised const failure = raised_by([&] { decoder.get_rows(0, 0, 16); });
        EXPECT_EQ(failure.type, "image_file_format_error");
        EXPECT_NE(failure.message.find(": tiff_file: A block of the page can not be decoded: "), std::string::npos);
    }
}

}  // namespace
}  // namespace nurvel::tiff
