/*
 * Checks how an MRC header becomes the extents, strides, offset and data type of a file's values,
 * and how the description of an image becomes a header again. The headers are filled in memory by
 * setters and not parsed, so derive_extents and derive_file_layout also meet fields that
 * parse_header refuses. Extents and strides are listed slowest axis first, so nx comes last while
 * the axes are 1, 2, 3, and strides count values, not bytes. Failures are compared by exception
 * name and whole message, so rewording a message fails a test here.
 */
#include "formats/mrc/mrc_geometry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "formats/file_test_support.hpp"
#include "support/log_capture.hpp"

namespace nurvel::mrc {
namespace {

using file_test::raised;
using file_test::raised_by;
using extents_t = std::vector<std::uint64_t>;
using strides_t = std::vector<std::int64_t>;

// Mode 2 makes the values float32, and axes 1, 2, 3 are the plain order, so a layout made from
// this header gives no warning unless a test changes the axes.
mrc_header make_volume_header(std::int32_t nx, std::int32_t ny, std::int32_t nz, std::int32_t ispg,
                              std::int32_t mz = 1) {
    mrc_header header;
    header.set_nx(nx), header.set_ny(ny), header.set_nz(nz), header.set_mz(mz);
    header.set_ispg(ispg);
    header.set_mode(2);
    header.set_mapc(1), header.set_mapr(2), header.set_maps(3);
    return header;
}

// The space group picks the shape: 0 means images, 401 to 630 a stack of volumes, and the other
// values tried here a single volume. The name of the file matters just for one image with group 0,
// which gains a leading extent of 1.
TEST(mrc_geometry, derives_images_stacks_volumes_and_stacks_of_volumes) {
    struct case_t {
        std::int32_t nz;
        std::int32_t mz;
        std::int32_t ispg;
        bool named_as_stack;
        extents_t expected;
        std::uint64_t core_rank;
    };
    // With nz 12, mz 4 and group 401, 12 / 4 gives 3 volumes of 4 sections: {3, 4, 6, 7}. Groups
    // 400 and 631 lie just outside the range, so there mz 0 does no harm and nz is the depth.
    case_t const cases[] = {
        {1, 1, 0, false, {6, 7}, 2},
        {1, 1, 0, true, {1, 6, 7}, 2},
        {5, 1, 0, false, {5, 6, 7}, 2},
        {0, 0, 0, false, {0, 6, 7}, 2},
        {1, 1, 1, false, {1, 6, 7}, 3},
        {5, 0, 1, true, {5, 6, 7}, 3},
        {5, 0, 400, false, {5, 6, 7}, 3},
        {5, 0, 631, false, {5, 6, 7}, 3},
        {5, 0, -1, false, {5, 6, 7}, 3},
        {12, 4, 401, false, {3, 4, 6, 7}, 3},
        {12, 12, 630, true, {1, 12, 6, 7}, 3},
        {0, 4, 401, false, {0, 4, 6, 7}, 3},
    };
    for (auto const& c : cases) {
        mrc_header const header = make_volume_header(7, 6, c.nz, c.ispg, c.mz);
        auto const derived = derive_extents(header, c.named_as_stack);
        EXPECT_EQ(extents_t(derived.begin(), derived.end()), c.expected) << c.nz << " " << c.ispg;
        auto const layout = derive_file_layout(header, c.named_as_stack, "file.mrc");
        auto const extents = layout.get_descriptor().get_extents();
        EXPECT_EQ(extents_t(extents.begin(), extents.end()), c.expected);
        EXPECT_EQ(layout.get_descriptor().get_core_rank(), c.core_rank);
    }
    // Headers that parsing would refuse never divide by zero.
    raised const refused{"image_file_format_error",
                         "mrc::derive_extents: The file states a stack of volumes whose section count is not a "
                         "multiple of its volume depth."};
    // A depth of 0 has to be caught before the division, and 5 leaves a remainder of 2 from 12.
    // The depth -4 divides -12 evenly and is still refused, so a remainder check alone is not
    // enough.
    EXPECT_EQ(raised_by([] { derive_extents(make_volume_header(7, 6, 12, 401, 0), false); }), refused);
    EXPECT_EQ(raised_by([] { derive_extents(make_volume_header(7, 6, 12, 401, 5), false); }), refused);
    EXPECT_EQ(raised_by([] { derive_extents(make_volume_header(7, 6, -12, 401, -4), false); }), refused);
    // Negative fields widen to extents no file holds.
    auto const negative = derive_extents(make_volume_header(-1, 6, 1, 0), false);
    // The 32-bit -1 becomes 64 one bits, not 4294967295.
    EXPECT_EQ(extents_t(negative.begin(), negative.end()), (extents_t{6, ~std::uint64_t{0}}));
}

// In the file a step along a column index is 1 value, along a row index 4 and along a section
// index 12. With mapc, mapr, maps of 2, 1, 3 the columns run along axis 2 and the rows along axis
// 1, so listing axes 3, 2, 1 gives extents {2, 4, 3} and strides {12, 1, 4}.
TEST(mrc_geometry, presents_the_axes_of_space_that_the_file_axes_run_along) {
    struct case_t {
        std::int32_t mapc, mapr, maps;
        std::int32_t ispg;
        std::int32_t nz;
        extents_t extents;
        strides_t strides;
    };
    // nx 4, ny 3.
    case_t const cases[] = {
        {1, 2, 3, 1, 2, {2, 3, 4}, {12, 4, 1}},
        {2, 1, 3, 1, 2, {2, 4, 3}, {12, 1, 4}},
        {3, 2, 1, 1, 2, {4, 3, 2}, {1, 4, 12}},
        {3, 1, 2, 1, 2, {4, 2, 3}, {1, 12, 4}},
        {2, 3, 1, 1, 2, {3, 4, 2}, {4, 1, 12}},
        // An image with 2, 1, 3 is presented transposed.
        {2, 1, 3, 0, 1, {4, 3}, {1, 4}},
        {1, 3, 2, 0, 1, {3, 4}, {4, 1}},
        {2, 1, 3, 0, 5, {5, 4, 3}, {12, 1, 4}},
        {3, 2, 1, 401, 4, {2, 4, 3, 2}, {24, 1, 4, 12}},
    };
    for (auto const& c : cases) {
        // A depth of 2 turns the 4 sections of the 401 case into two volumes, 4 * 3 * 2 = 24
        // values apart. The stack axis stays first whatever the axis order.
        mrc_header header = make_volume_header(4, 3, c.nz, c.ispg, c.ispg == 401 ? 2 : 1);
        header.set_mapc(c.mapc), header.set_mapr(c.mapr), header.set_maps(c.maps);
        auto const layout = derive_file_layout(header, false, "file.mrc");
        auto const extents = layout.get_descriptor().get_extents();
        auto const strides = layout.get_strides();
        EXPECT_EQ(extents_t(extents.begin(), extents.end()), c.extents) << c.mapc << c.mapr << c.maps << " " << c.ispg;
        EXPECT_EQ(strides_t(strides.begin(), strides.end()), c.strides) << c.mapc << c.mapr << c.maps << " " << c.ispg;
    }
    auto const order = derive_axis_order(make_volume_header(4, 3, 2, 401, 1), 4, 3, "file.mrc");
    EXPECT_EQ(extents_t(order.begin(), order.end()), (extents_t{0, 1, 2, 3}));

    mrc_header bad = make_volume_header(4, 3, 2, 1);
    bad.set_mapc(1), bad.set_mapr(1), bad.set_maps(3);
    // Axis 1 is named twice and axis 2 not at all. The layout refuses this itself, without relying
    // on parse_header having run.
    EXPECT_EQ(raised_by([&] { derive_file_layout(bad, false, "file.mrc"); }),
              (raised{"image_file_format_error",
                      "mrc::derive_file_layout: The axis correspondence of the file names anything but the three "
                      "axes of space, one each."}));
}

TEST(mrc_geometry, a_header_without_axis_order_is_read_as_1_2_3_with_a_warning_each_time) {
    mrc_header header = make_volume_header(4, 3, 2, 1);
    header.set_mapc(0), header.set_mapr(0), header.set_maps(0);
    // The capture has to exist before the first layout is derived, or that warning is missed.
    log_capture const capture;
    for (int i = 0; i < 2; ++i) {
        auto const layout = derive_file_layout(header, false, "file.mrc");
        EXPECT_EQ(strides_t(layout.get_strides().begin(), layout.get_strides().end()), (strides_t{12, 4, 1}));
    }
    // This header states its axes, so it must add no third line to the two expected below.
    derive_file_layout(make_volume_header(4, 3, 2, 1), false, "file.mrc");
    // In a batch of many files, the path tells which one.
    std::string const line =
        "warning|mrc_geometry.cpp|derive_axis_order|file.mrc: An MRC file does not state which axes of space its "
        "columns, its rows and its sections run along. It is read as though they ran along 1, 2 and 3.";
    EXPECT_EQ(capture.get_lines(), (std::vector<std::string>{line, line}));
}

TEST(mrc_geometry, the_layout_places_values_behind_the_extended_header_in_the_headers_order) {
    mrc_header header = make_volume_header(4, 3, 2, 0);
    header.set_nsymbt(100);
    header.set_byte_order(byte_order::big_endian);
    header.set_mode(1);
    auto const layout = derive_file_layout(header, false, "file.mrc");
    // The 1024 bytes of the header and the 100 of the extended header put the first value at 1124.
    EXPECT_EQ(layout.get_byte_offset(), 1124u);
    EXPECT_EQ(layout.get_byte_order(), byte_order::big_endian);
    EXPECT_EQ(layout.get_descriptor().get_data_type(), numerical_type::int16);
    header.set_mode(2);
    // The values would begin at 1024 + 3 = 1027, which is no multiple of the 4 bytes of a float32.
    // The refusal comes from image_file_layout, hence the message without an mrc prefix.
    header.set_nsymbt(3);
    EXPECT_EQ(raised_by([&] { derive_file_layout(header, false, "file.mrc"); }),
              (raised{"image_file_format_error",
                      "image_file_layout: The values of the file do not begin at an offset their data type can be "
                      "addressed at."}));
}

// With every extent at 2^31 - 1, a plane holds just under 2^62 values and still fits in 64 signed
// bits. A volume would need about 2^93, so its stride stops at the largest value and get_value_end
// has no end to give.
TEST(mrc_geometry, strides_too_large_for_64_bits_saturate_rather_than_wrap) {
    std::int32_t const large = std::numeric_limits<std::int32_t>::max();
    std::int64_t const saturated = std::numeric_limits<std::int64_t>::max();
    mrc_header const header = make_volume_header(large, large, large, 401, large);
    auto const layout = derive_file_layout(header, false, "file.mrc");
    auto const strides = layout.get_strides();
    // One factor is widened first, because the product would overflow 32 bits.
    std::int64_t const plane = std::int64_t{large} * large;
    EXPECT_EQ(strides_t(strides.begin(), strides.end()), (strides_t{saturated, plane, large, 1}));
    EXPECT_EQ(get_value_end(layout), std::nullopt);
    // Behind a zero extent there are no values to stride over.
    auto const empty = derive_file_layout(make_volume_header(0, large, large, 401, large), false, "file.mrc");
    // With nx 0 the row stride is 0, and so are the larger strides, which are products with it.
    // Nothing is left to saturate.
    EXPECT_EQ(strides_t(empty.get_strides().begin(), empty.get_strides().end()), (strides_t{0, 0, 0, 1}));
}

TEST(mrc_geometry, makes_the_header_of_a_new_file) {
    std::uint64_t const image_extents[] = {64, 32};
    mrc_header const header = make_header(image_descriptor(image_extents, 2, numerical_type::uint8), "file.mrc");
    EXPECT_EQ(header.get_byte_order(), byte_order::little_endian);
    EXPECT_EQ(header.get_nx(), 32);
    EXPECT_EQ(header.get_ny(), 64);
    EXPECT_EQ(header.get_nz(), 1);
    EXPECT_EQ(header.get_mode(), 0);
    // Mode 0 serves int8 and uint8 alike. The stamp with flag 1 clear is what makes a reader take
    // the bytes as unsigned.
    EXPECT_EQ(header.get_imod_stamp(), imod_stamp);
    EXPECT_EQ(header.get_imod_flags(), 0);
    EXPECT_EQ(header.get_mx(), 32);
    EXPECT_EQ(header.get_my(), 64);
    EXPECT_EQ(header.get_mz(), 1);
    EXPECT_EQ(header.get_cell_lengths(), (float_triple{32, 64, 1}));
    EXPECT_EQ(header.get_cell_angles(), (float_triple{90, 90, 90}));
    EXPECT_EQ(header.get_mapc(), 1);
    EXPECT_EQ(header.get_mapr(), 2);
    EXPECT_EQ(header.get_maps(), 3);
    // A maximum below the minimum, a mean below both and a negative rms mark the statistics as not
    // computed, as MRC readers understand it.
    EXPECT_EQ(header.get_dmin(), 0);
    EXPECT_EQ(header.get_dmax(), -1);
    EXPECT_EQ(header.get_dmean(), -2);
    EXPECT_EQ(header.get_rms(), -1);
    EXPECT_EQ(header.get_ispg(), 0);
    EXPECT_EQ(header.get_nsymbt(), 0);
    EXPECT_EQ(header.get_nversion(), 20141);
    EXPECT_EQ(header.get_labels(), (std::vector<std::string>{"Created by nurvel 0.1.4"}));

    struct case_t {
        extents_t extents;
        std::uint64_t core_rank;
        numerical_type type;
        std::int32_t nz, mz, ispg, mode, stamp;
    };
    std::uint64_t const wide = std::uint64_t{1} << 32;
    // A stack of volumes multiplies its first two extents: {2, 10, 5, 6} gives nz 20 and mz 10. In
    // the last two cases 2^32 + 3 keeps its low 32 bits, 3, and 65536 * 65536 = 2^32 keeps 0.
    case_t const cases[] = {
        {{5, 6}, 2, numerical_type::int8, 1, 1, 0, 0, 0},
        {{4, 5, 6}, 2, numerical_type::int16, 4, 1, 0, 1, 0},
        {{4, 5, 6}, 3, numerical_type::uint16, 4, 4, 1, 6, 0},
        {{2, 10, 5, 6}, 3, numerical_type::float16, 20, 10, 401, 12, 0},
        {{1, 5, 6}, 2, numerical_type::complex_float32, 1, 1, 0, 4, 0},
        // Cut to 32 bits as they stand.
        {{wide + 3, 5, 6}, 3, numerical_type::float32, 3, 3, 1, 2, 0},
        {{65536, 65536, 5, 6}, 3, numerical_type::float32, 0, 65536, 401, 2, 0},
    };
    for (auto const& c : cases) {
        mrc_header const made = make_header(image_descriptor(c.extents, c.core_rank, c.type), "file.mrc");
        EXPECT_EQ(made.get_nz(), c.nz) << c.extents.size();
        EXPECT_EQ(made.get_mz(), c.mz);
        EXPECT_EQ(made.get_ispg(), c.ispg);
        EXPECT_EQ(made.get_mode(), c.mode);
        EXPECT_EQ(made.get_imod_stamp(), c.stamp);
        EXPECT_EQ(made.get_nx(), 6);
        EXPECT_EQ(made.get_ny(), 5);
        // The cell covers one volume, not the whole stack: its depth is 10 where nz is 20.
        EXPECT_EQ(made.get_cell_lengths().z, static_cast<float>(c.mz));
    }
}

// Several cases are wrong in more than one way and so fix the order of the checks: the rank, then
// the data type, then the core rank. The float64 values of rank 1 are refused for their rank,
// while float64 values of rank 4 and core rank 2 are refused for their type.
TEST(mrc_geometry, refuses_headers_for_what_the_format_does_not_hold_rank_first) {
    std::string const shapes =
        "; MRC files hold an image (core rank 2) or a volume (core rank 3), alone or in a stack along a first axis "
        "(rank 3 or 4)";
    auto const rank = [&shapes](std::string const& facts) {
        return raised{"unsupported_operation_error",
                      "file.mrc: mrc::make_header: The MRC format holds no file of that rank: The extents are " +
                          facts + shapes};
    };
    auto const pair = [&shapes](std::string const& facts) {
        return raised{"unsupported_operation_error",
                      "file.mrc: mrc::make_header: The MRC format holds no file of that rank and core rank: The "
                      "extents are " +
                          facts + shapes};
    };
    auto const type = [](char const* name) {
        return raised{"unsupported_operation_error",
                      std::string("file.mrc: mrc::get_mode: The MRC format has no mode for this data type: ") + name +
                          "; MRC files hold int8, uint8, int16, uint16, float16, float32 and complex_float32 values: "
                          "give one of those as the file's type, and the write converts the values, or write a TIFF "
                          "file (.tif), which holds int32, uint32, int64, uint64, float64 and complex_float64 too"};
    };
    struct case_t {
        extents_t extents;
        std::uint64_t core_rank;
        numerical_type type;
        raised expected;
    };
    case_t const cases[] = {
        {{5}, 1, numerical_type::float64, rank("5, of rank 1")},
        {{1, 2, 3, 4, 5}, 3, numerical_type::float32, rank("1 by 2 by 3 by 4 by 5, of rank 5")},
        {{2, 3, 4, 5}, 2, numerical_type::float64, type("float64")},
        {{2, 3, 4, 5}, 2, numerical_type::float32, pair("2 by 3 by 4 by 5, of rank 4 and core rank 2")},
        {{2, 3, 4, 5}, 4, numerical_type::float32, pair("2 by 3 by 4 by 5, of rank 4 and core rank 4")},
        {{2, 3}, 1, numerical_type::float32, pair("2 by 3, of rank 2 and core rank 1")},
        {{2, 3}, 2, numerical_type::int32, type("int32")},
        {{2, 3}, 2, numerical_type::float64, type("float64")},
    };
    for (auto const& c : cases)
        EXPECT_EQ(raised_by([&] { make_header(image_descriptor(c.extents, c.core_rank, c.type), "file.mrc"); }), c.expected)
            << c.extents.size() << " " << c.core_rank;
}

}  // namespace
}  // namespace nurvel::mrc
