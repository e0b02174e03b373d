/*
 * Checks how the place of an image's values in a file is described: extents, strides, byte offset
 * and byte order, and the sizes worked out from them. The tests build their layouts through
 * make_layout and compare either what the layout tells or the exception that raised_by caught.
 * Refusals are pinned by type and message, and the 64-bit limits by values that just do not fit.
 */
#include "formats/memory_mapping/image_file_layout.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "formats/file_test_support.hpp"

namespace nurvel {
namespace {

using file_test::raised;
using file_test::raised_by;

image_file_layout make_layout(std::vector<std::uint64_t> extents, std::vector<std::int64_t> strides,
                              std::uint64_t byte_offset, numerical_type type = numerical_type::float32) {
    // The strides go in as given, so that a test can pass a rank that differs from that of the
    // extents.
    return image_file_layout(image_descriptor(extents, extents.size(), type), std::move(strides), byte_offset,
                             byte_order::big_endian);
}

TEST(image_file_layout, keeps_what_it_is_given) {
    auto const layout = make_layout({3, 4}, {1, 3}, 1024);
    EXPECT_EQ(layout.get_descriptor().get_extents()[1], 4u);
    EXPECT_EQ(std::vector<std::int64_t>(layout.get_strides().begin(), layout.get_strides().end()),
              (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(layout.get_byte_offset(), 1024u);
    EXPECT_EQ(layout.get_byte_size(), 48u);
    EXPECT_EQ(layout.get_byte_order(), byte_order::big_endian);
}

TEST(image_file_layout, refuses_strides_of_another_rank_before_the_offset) {
    raised const rank{"invalid_argument", "image_file_layout: The strides do not have the rank of the extents."};
    raised const offset{"image_file_format_error",
                        "image_file_layout: The values of the file do not begin at an offset their data type can "
                        "be addressed at."};
    // 1026 % 4 is 2, so this float32 layout is wrong in both rank and offset, and the rank has to
    // be reported. For int16 the same offset will do, as 1026 is even.
    EXPECT_EQ(raised_by([] { make_layout({3, 4}, {1}, 1026); }), rank);
    EXPECT_EQ(raised_by([] { make_layout({3, 4}, {4, 1}, 1026); }), offset);
    EXPECT_EQ(raised_by([] { make_layout({3, 4}, {4, 1}, 1026, numerical_type::int16); }), (raised{"none", ""}));
    EXPECT_EQ(raised_by([] { make_layout({3, 4}, {4, 1}, 0, static_cast<numerical_type>(77)); }), offset);
    for (std::uint64_t byte_offset : {0u, 1u, 7u, 1025u})
        EXPECT_EQ(raised_by([&] { make_layout({3}, {1}, byte_offset, numerical_type::int8); }), (raised{"none", ""}));
}

TEST(image_file_layout, a_byte_size_too_large_for_64_bits_saturates) {
    // 2^31 cubed is 2^93 values; times 4 bytes, a wrapping product would come out as 0, the size
    // of an empty image.
    std::uint64_t const large = std::uint64_t{1} << 31;
    EXPECT_EQ(make_layout({large, large, large}, {1, 1, 1}, 0).get_byte_size(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(make_layout({large, 0, large}, {1, 1, 1}, 0).get_byte_size(), 0u);
}

TEST(image_file_layout, the_value_end_covers_size_and_strides_and_refuses_what_overflows) {
    EXPECT_EQ(get_value_end(make_layout({3, 4}, {4, 1}, 8)), 8 + 48);
    // Strides that reach further than the count of the values.
    EXPECT_EQ(get_value_end(make_layout({3, 4}, {10, 1}, 8)), 8 + (2 * 10 + 3 + 1) * 4);
    // Without values the end is the offset itself, and the negative stride is not held against the
    // layout.
    EXPECT_EQ(get_value_end(make_layout({0, 4}, {-5, 0}, 8)), 8);
    std::int64_t const int64_max = std::numeric_limits<std::int64_t>::max();
    // The last value has index int64_max + 1, which times 4 bytes no longer fits.
    EXPECT_EQ(get_value_end(make_layout({2, 2}, {int64_max, 1}, 0)), std::nullopt);
    EXPECT_EQ(get_value_end(make_layout({std::uint64_t{1} << 62}, {1}, 0)), std::nullopt);
    EXPECT_EQ(get_value_end(make_layout({1}, {1}, std::numeric_limits<std::uint64_t>::max() - 3)), std::nullopt);
    // 2^61 values take 2^63 bytes; the end, 2^63 + 4, would fit an unsigned 64-bit number and is
    // refused all the same.
    EXPECT_EQ(get_value_end(make_layout({std::uint64_t{1} << 61}, {1}, 4)), std::nullopt);
}

TEST(image_file_layout, strides_need_to_be_positive_only_where_there_are_values) {
    EXPECT_TRUE(has_positive_strides(make_layout({3, 4}, {1, 3}, 0)));
    EXPECT_FALSE(has_positive_strides(make_layout({3, 4}, {0, 1}, 0)));
    EXPECT_FALSE(has_positive_strides(make_layout({3, 4}, {4, -1}, 0)));
    EXPECT_TRUE(has_positive_strides(make_layout({3, 0}, {0, 1}, 0)));
}

}  // namespace
}  // namespace nurvel
