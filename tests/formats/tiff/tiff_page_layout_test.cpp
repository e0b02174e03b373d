/*
 * Checks how a page is divided into strips or tiles: the number of blocks, the rows and bytes of
 * each, and which sizes can be addressed at all. Layouts are built directly from numbers, so no
 * TIFF file is read or written. Constructor refusals are compared by exception kind and message,
 * while a layout too large to address is still constructed and only then rejected by
 * has_addressable_sizes.
 */
#include "formats/tiff/tiff_page_layout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "formats/file_test_support.hpp"

namespace nurvel::tiff {
namespace {

using file_test::raised;
using file_test::raised_by;

constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

TEST(tiff_page_layout, strips_are_clipped_to_the_page_and_the_last_one_is_shorter) {
    tiff_page_layout const layout(100, 10, numerical_type::uint16, std::uint64_t{4});
    EXPECT_FALSE(layout.is_tiled());
    EXPECT_EQ(layout.get_block_width(), 100u);
    EXPECT_EQ(layout.get_block_height(), 4u);
    EXPECT_EQ(layout.get_blocks_across(), 1u);
    EXPECT_EQ(layout.get_blocks_down(), 3u);
    EXPECT_EQ(layout.get_block_count(), 3u);
    // Two full strips cover rows 0 to 7, which leaves 10 - 2 * 4 = 2 rows for the last.
    EXPECT_EQ((std::vector<std::uint64_t>{layout.get_block_rows(0), layout.get_block_rows(1), layout.get_block_rows(2)}),
              (std::vector<std::uint64_t>{4, 4, 2}));
    EXPECT_EQ(layout.get_block_size(0), 4u * 100 * 2);
    EXPECT_EQ(layout.get_block_size(2), 2u * 100 * 2);

    // A strip height beyond the page is cut to the page's 10 rows, so the largest 32-bit value
    // gives one strip.
    tiff_page_layout const one_strip(100, 10, numerical_type::uint8, u32_max);
    EXPECT_EQ(one_strip.get_block_height(), 10u);
    EXPECT_EQ(one_strip.get_block_count(), 1u);
}

TEST(tiff_page_layout, tiles_are_always_whole) {
    tiff_page_layout const layout(100, 70, numerical_type::float32, std::uint64_t{32}, std::uint64_t{32});
    EXPECT_TRUE(layout.is_tiled());
    EXPECT_EQ(layout.get_blocks_across(), 4u);
    EXPECT_EQ(layout.get_blocks_down(), 3u);
    EXPECT_EQ(layout.get_block_count(), 12u);
    // 100 / 32 and 70 / 32 round up to 4 and 3. Edge tiles keep the full 4096 bytes, though the
    // last column covers only 4 pixels of the page.
    for (std::uint64_t block = 0; block < 12; ++block) EXPECT_EQ(layout.get_block_size(block), 32u * 32 * 4);
    EXPECT_EQ(layout.get_block_rows(2), 32u);
}

TEST(tiff_page_layout, refuses_extents_of_zero_and_an_unknown_type_in_that_order) {
    // The type comes as an int so that -1 can be passed. The inner lambda copies the arguments
    // because it runs after make has returned.
    auto const make = [](std::uint64_t w, std::uint64_t h, int type, std::uint64_t bw, std::uint64_t bh) {
        return [=] { tiff_page_layout(w, h, static_cast<numerical_type>(type), bw, bh, true); };
    };
    raised const no_page{"invalid_argument", "tiff_page_layout: A page has no extent of zero."};
    raised const no_block{"invalid_argument", "tiff_page_layout: A block has no extent of zero."};
    raised const no_type{"invalid_argument", "tiff_page_layout: The data type is unknown."};
    // All three faults at once: the message shows that the page is checked first. The cases below
    // drop one fault at a time.
    EXPECT_EQ(raised_by(make(0, 1, -1, 0, 1)), no_page);
    EXPECT_EQ(raised_by(make(1, 0, 2, 1, 1)), no_page);
    EXPECT_EQ(raised_by(make(1, 1, -1, 1, 0)), no_block);
    EXPECT_EQ(raised_by(make(1, 1, -1, 0, 1)), no_block);
    EXPECT_EQ(raised_by(make(1, 1, -1, 1, 1)), no_type);
    EXPECT_EQ(raised_by([] { tiff_page_layout(1, 1, numerical_type::uint8, std::uint64_t{0}); }), no_block);
}

TEST(tiff_page_layout, sizes_are_addressable_only_when_no_product_wraps) {
    struct size_case {
        std::uint64_t width, height;
        numerical_type type;
        std::uint64_t block_width, block_height;
        bool addressable;
    };
    size_case const cases[] = {
        {4096, 4096, numerical_type::float32, 4096, 16, true},
        // Width 2^31, height 2^30, 8 bytes: 2^64, which wraps to 0.
        {2147483648, 1073741824, numerical_type::uint64, 2147483648, 1, false},
        {u32_max, 1073741824, numerical_type::complex_float64, u32_max, 2048, false},
        // 2^62 bytes still fit a signed 64-bit count.
        {2147483648, 2147483648, numerical_type::uint8, 2147483648, 1, true},
        // A tile far larger than its page.
        {16, 16, numerical_type::uint64, 2147483648, 2147483648, false},
        // More than 2^32 - 1 blocks can not be numbered.
        {u32_max, u32_max, numerical_type::uint8, 16, 16, false},
        {u32_max, 1, numerical_type::uint8, 1, 1, true},
    };
    for (auto const& entry : cases) {
        // A block width other than the page's marks the layout as tiled, also where the tile is
        // wider than the page.
        tiff_page_layout const layout(entry.width, entry.height, entry.type, entry.block_width, entry.block_height,
                                      entry.block_width != entry.width);
        EXPECT_EQ(has_addressable_sizes(layout), entry.addressable) << entry.width << " x " << entry.height;
    }
    // 200 rows in strips of 7 end with a strip of 4. The page is 300 * 200 * 2 bytes, not the
    // 121800 of 29 full strips.
    EXPECT_EQ(get_page_bytes(tiff_page_layout(300, 200, numerical_type::uint16, std::uint64_t{7})), 120000u);
}

}  // namespace
}  // namespace nurvel::tiff
