// The kernel group of float16 files, held to the values that its reading and
// writing rules and the shared half-precision conversions fix: zeros of both
// signs, subnormals, the largest magnitudes, truncation and wrapping into
// integers, the rounding of integers and floats into binary16 (ties, the edge
// at 65520, the double rounding of float64), NaNs and infinities, the file
// bytes of both byte orders, and conversions that leave the floating-point
// exception flags alone.

#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "transfer/numerical_type_names.hpp"
#include "transfer/reference_conversion.hpp"
#include "transfer/region_transfer.hpp"
#include "transfer/transfer_test_support.hpp"
#include "transfer/value_pools.hpp"
#include "transfer/worked_value_support.hpp"

namespace nurvel {
namespace {

using namespace transfer_test::worked_value_names;
using namespace transfer_test::numerical_type_names;

TEST(float16_file_read, gives_the_elements_its_rules_fix) {
    std::vector<worked_value> rows;
    // Zeros: 0 in boolean and every integer; the sign kept in every float.
    for (std::uint64_t zero : {0x0000u, 0x8000u}) {
        rows.push_back(read_value(boolean, zero, 0));
        for (auto type : integer_types) rows.push_back(read_value(type, zero, 0));
        rows.push_back(read_value(float16, zero, zero));
        rows.push_back(read_value(complex_float16, zero, zero));
    }
    rows.push_back(read_value(float32, 0x0000, 0x00000000));
    rows.push_back(read_value(float32, 0x8000, 0x80000000));
    rows.push_back(read_value(float64, 0x0000, 0x0000000000000000));
    rows.push_back(read_value(float64, 0x8000, 0x8000000000000000));
    rows.push_back(read_value(complex_float32, 0x8000, 0x80000000));
    rows.push_back(read_value(complex_float64, 0x8000, 0x8000000000000000));
    // The smallest subnormal: 0 in every integer, 1 as a boolean, 2^-24 exactly.
    for (auto type : integer_types) rows.push_back(read_value(type, 0x0001, 0));
    rows.push_back(read_value(boolean, 0x0001, 1));
    rows.push_back(read_value(float32, 0x0001, f32(0x1p-24f)));
    rows.push_back(read_value(float64, 0x0001, f64(0x1p-24)));
    // The largest magnitudes, keeping the low bits of the 32-bit truncation.
    rows.push_back(read_value(int8, 0x7BFF, as_bits(-32)));
    rows.push_back(read_value(uint8, 0x7BFF, 224));
    rows.push_back(read_value(int16, 0x7BFF, as_bits(-32)));
    for (auto type : {uint16, int32, uint32, int64, uint64}) rows.push_back(read_value(type, 0x7BFF, 65504));
    for (auto type : {int8, uint8, int16, uint16}) rows.push_back(read_value(type, 0xFBFF, 32));
    rows.push_back(read_value(int32, 0xFBFF, as_bits(-65504)));
    rows.push_back(read_value(int64, 0xFBFF, as_bits(-65504)));
    rows.push_back(read_value(uint32, 0xFBFF, 4294901792u));
    rows.push_back(read_value(uint64, 0xFBFF, 18446744073709486112u));
    // Truncation toward zero: 2.71875 and -2.71875; the negative wraps in uint8.
    for (auto type : signed_integer_types) {
        rows.push_back(read_value(type, 0x4170, 2));
        rows.push_back(read_value(type, 0xC170, as_bits(-2)));
    }
    rows.push_back(read_value(uint8, 0xC170, 254));
    // -1.5 wraps in every unsigned type; 300.5 keeps its low bits.
    rows.push_back(read_value(uint8, 0xBE00, 255));
    rows.push_back(read_value(uint16, 0xBE00, 65535));
    rows.push_back(read_value(uint32, 0xBE00, 4294967295u));
    rows.push_back(read_value(uint64, 0xBE00, 18446744073709551615u));
    rows.push_back(read_value(int8, 0x5CB2, 44));
    rows.push_back(read_value(uint8, 0x5CB2, 44));
    rows.push_back(read_value(int16, 0x5CB2, 300));
    // Infinities and NaNs: 1 as a boolean; kept with their signs in float32
    // and float64 (float64 quiets a signalling NaN); their bits unchanged in
    // float16 and complex_float16 arrays.
    struct special {
        std::uint64_t half;
        std::uint64_t single;
        std::uint64_t double_;
    };
    special const specials[] = {{0x7C00, 0x7F800000, 0x7FF0000000000000}, {0xFC00, 0xFF800000, 0xFFF0000000000000},
                                {0x7E00, 0x7FC00000, 0x7FF8000000000000}, {0xFE00, 0xFFC00000, 0xFFF8000000000000},
                                {0x7C01, 0x7F802000, 0x7FF8040000000000}, {0xFFFF, 0xFFFFE000, 0xFFFFFC0000000000}};
    for (auto const& s : specials) {
        rows.push_back(read_value(boolean, s.half, 1));
        rows.push_back(read_value(float16, s.half, s.half));
        rows.push_back(read_value(complex_float16, s.half, s.half));
        rows.push_back(read_value(float32, s.half, s.single));
        rows.push_back(read_value(complex_float32, s.half, s.single));
        rows.push_back(read_value(float64, s.half, s.double_));
        rows.push_back(read_value(complex_float64, s.half, s.double_));
    }
    // The exact widening of binary16 into binary32.
    struct widening {
        std::uint64_t half;
        std::uint64_t single;
    };
    widening const widenings[] = {{0x8001, 0xB3800000}, {0x03FF, 0x387FC000}, {0x0400, 0x38800000},
                                  {0x3C00, 0x3F800000}, {0x7BFF, 0x477FE000}, {0x7FFF, 0x7FFFE000}};
    for (auto const& w : widenings) rows.push_back(read_value(float32, w.half, w.single));
    transfer_test::expect_worked_values(float16, rows);
}

// Infinities and NaNs into integers are left open; they get what x86-64's
// truncation gives (the integer indefinite of the intermediate, then its low
// bits), in every layout and in the vector and the one-value paths alike.
TEST(float16_file_read, gives_infinities_and_nans_the_truncation_rule_in_every_integer_type) {
    std::vector<worked_value> rows;
    for (std::uint64_t h : {0x7C00u, 0xFC00u, 0x7E00u, 0xFE00u, 0x7C01u}) {
        for (auto type : {int8, uint8, int16, uint16, uint32}) rows.push_back(read_value(type, h, 0));
        rows.push_back(read_value(int32, h, 0x80000000));
        rows.push_back(read_value(int64, h, 0x8000000000000000));
        // From 2^63 up (of the float16 values only +infinity) 2^63 is
        // subtracted first and bit 63 flipped after.
        rows.push_back(read_value(uint64, h, h == 0x7C00 ? 0 : 0x8000000000000000));
    }
    rows.push_back(read_value(int32, 0x3C00, 1));  // an ordinary value beside them
    transfer_test::expect_worked_values(float16, rows);
}

TEST(float16_file_write, gives_the_file_values_its_rules_fix) {
    std::vector<worked_value> rows;
    // Booleans are converted as their byte.
    rows.push_back(write_value(boolean, 1, 0x3C00));
    rows.push_back(write_value(boolean, 0, 0x0000));
    // Small integers.
    rows.push_back(write_value(int8, as_bits(-128), 0xD800));
    rows.push_back(write_value(uint8, 255, 0x5BF8));
    rows.push_back(write_value(int16, as_bits(-32768), 0xF800));
    rows.push_back(write_value(int16, 32767, 0x7800));
    // Integer ties round to even, in every type that holds them; zero is +0.
    for (auto type : {int16, uint16, int32, uint32, int64, uint64}) {
        rows.push_back(write_value(type, 2049, 0x6800));
        rows.push_back(write_value(type, 2051, 0x6802));
        rows.push_back(write_value(type, 0, 0x0000));
    }
    // Near the top: up to 65519 gives 65504, from 65520 on infinity.
    for (auto type : {uint16, int32, uint32, int64, uint64}) {
        rows.push_back(write_value(type, 65504, 0x7BFF));
        rows.push_back(write_value(type, 65505, 0x7BFF));
        rows.push_back(write_value(type, 65519, 0x7BFF));
        rows.push_back(write_value(type, 65520, 0x7C00));
        rows.push_back(write_value(type, 65535, 0x7C00));
    }
    for (auto type : {int32, int64}) {
        rows.push_back(write_value(type, 100000, 0x7C00));
        rows.push_back(write_value(type, as_bits(-100000), 0xFC00));
        rows.push_back(write_value(type, as_bits(-65519), 0xFBFF));
        rows.push_back(write_value(type, as_bits(-65520), 0xFC00));
    }
    rows.push_back(write_value(int64, 0x8000000000000000, 0xFC00));
    rows.push_back(write_value(uint64, 0x8000000000000000, 0x7C00));
    rows.push_back(write_value(uint64, 0xFFFFFFFFFFFFFFFF, 0x7C00));
    rows.push_back(write_value(uint32, 0xFFFFFFFF, 0x7C00));
    // float32 arrays.
    rows.push_back(write_value(float32, f32(1.0f), 0x3C00));
    rows.push_back(write_value(float32, f32(0.1f), 0x2E66));
    rows.push_back(write_value(float32, 0x80000000, 0x8000));
    rows.push_back(write_value(float32, f32(0x1p-24f), 0x0001));
    rows.push_back(write_value(float32, f32(0x1p-25f), 0x0000));
    rows.push_back(write_value(float32, f32(65519.99609375f), 0x7BFF));
    rows.push_back(write_value(float32, f32(65520.0f), 0x7C00));
    rows.push_back(write_value(float32, 0x7F800000, 0x7C00));
    rows.push_back(write_value(float32, 0xFF800000, 0xFC00));
    rows.push_back(write_value(float32, 0x7FC00000, 0x7E00));
    // float64 arrays round twice: to float32, then to float16.
    rows.push_back(write_value(float64, f64(0.1), 0x2E66));
    rows.push_back(write_value(float64, f64(1.0 + 0x1p-11 + 0x1p-40), 0x3C00));
    rows.push_back(write_value(float64, f64(65519.998046875), 0x7C00));
    rows.push_back(write_value(float64, f64(65519.99), 0x7BFF));
    rows.push_back(write_value(float64, f64(1e300), 0x7C00));
    rows.push_back(write_value(float64, f64(-1e300), 0xFC00));
    rows.push_back(write_value(float64, f64(1e-300), 0x0000));
    rows.push_back(write_value(float64, f64(-1e-300), 0x8000));
    rows.push_back(write_value(float64, f64(-0.0), 0x8000));
    rows.push_back(write_value(float64, 0x7FF0000000000000, 0x7C00));
    rows.push_back(write_value(float64, 0xFFF0000000000000, 0xFC00));
    // A float64 NaN becomes a quiet float32 NaN of its sign first.
    rows.push_back(write_value(float64, 0x7FF8000000000000, 0x7E00));
    rows.push_back(write_value(float64, 0xFFF8000000000000, 0xFE00));
    rows.push_back(write_value(float64, 0x7FF0000000000001, 0x7E00));
    transfer_test::expect_worked_values(float16, rows);
}

// The narrowing of binary32 into binary16, through float32 arrays written
// into float16 files (the contiguous native rows take the processor's
// conversion instructions where it has them, every other kernel the
// integer rule).
TEST(float16_file_write, narrows_float32_by_round_to_nearest_even) {
    struct narrowing {
        std::uint64_t single;
        std::uint64_t half;
    };
    narrowing const narrowings[] = {
        {0x00000000, 0x0000}, {0x80000000, 0x8000},  // zeros keep their sign
        {0x33800000, 0x0001},                        // 2^-24
        {0x33000000, 0x0000}, {0xB3000000, 0x8000},  // 2^-25: ties to the even zero
        {0x33000001, 0x0001}, {0x32800000, 0x0000},  // just above 2^-25; 2^-26
        {0x33C00000, 0x0002}, {0x34200000, 0x0002},  // 1.5 and 2.5 times 2^-24: ties to even
        {0x387FE000, 0x0400}, {0x387FDFFF, 0x03FF},  // across the subnormal boundary
        {0x387FFFFF, 0x0400}, {0x38800000, 0x0400}, {0x38000000, 0x0200},
        {0x3F800000, 0x3C00},                        // 1.0
        {0x3F801000, 0x3C00}, {0x3F803000, 0x3C02},  // 1 + 2^-11 and 1 + 3 * 2^-11: ties
        {0x3F801001, 0x3C01},
        {0x477FE000, 0x7BFF}, {0x477FEFFF, 0x7BFF},  // 65504 and 65519.996
        {0x477FF000, 0x7C00}, {0x477FFFFF, 0x7C00}, {0x47800000, 0x7C00},  // 65520 up
        {0xC77FF000, 0xFC00}, {0x7F7FFFFF, 0x7C00},
        {0x7F800000, 0x7C00}, {0xFF800000, 0xFC00},
        {0x7FC00000, 0x7E00}, {0xFFC00000, 0xFE00},  // NaNs stay NaNs, come out quiet,
        {0x7F800001, 0x7E00}, {0x7FA00000, 0x7F00},  // keep fraction bits 21 to 13
        {0x7FBFFFFF, 0x7FFF}, {0x7FFFFFFF, 0x7FFF}, {0x7F802000, 0x7E01}, {0xFFFFFFFF, 0xFFFF},
        {0x3DCCCCCD, 0x2E66}, {0x3EAAAAAB, 0x3555},  // 0.1 and 1/3
    };
    std::vector<worked_value> rows;
    for (auto const& n : narrowings) rows.push_back(write_value(float32, n.single, n.half));
    transfer_test::expect_worked_values(float16, rows);
}

// Widening is exact and narrowing gives every word back, NaNs with their
// quiet bit set: every float16 word read into a float32 array and written
// back into a float16 file, by the contiguous kernels and by strided ones.
TEST(float16_file_round_trip, gives_back_every_word_through_float32_arrays) {
    std::vector<transfer_test::value_bytes> words;
    for (std::uint32_t word = 0; word < 65536; ++word) words.push_back(transfer_test::make_value(float16, word));
    auto const round_trip = [](std::byte const* source, std::byte* destination) {
        std::uint16_t word;
        std::memcpy(&word, source, 2);
        bool const nan = (word & 0x7C00) == 0x7C00 && (word & 0x03FF) != 0;
        std::uint16_t const back = nan ? static_cast<std::uint16_t>(word | 0x0200) : word;
        std::memcpy(destination, &back, 2);
    };
    for (byte_order order : {byte_order::little_endian, byte_order::big_endian})
        for (auto const& [file_stride, array_stride] :
             {std::pair<std::int64_t, std::int64_t>{1, 1}, {1, -1}, {-2, 1}}) {
            std::vector<std::uint64_t> const extents{words.size()};
            auto const file = transfer_test::make_side(extents, {file_stride});
            auto const array = transfer_test::make_side(extents, {array_stride});
            transfer_test::test_buffer file_buffer(file.element_count * 2, 1);
            std::vector<float> floats(array.element_count);
            for (std::size_t i = 0; i < words.size(); ++i) {
                std::uint16_t word;
                std::memcpy(&word, words[i].data(), 2);
                if (order != byte_order::little_endian) word = __builtin_bswap16(word);
                std::memcpy(file_buffer.data() + (file.origin + static_cast<std::int64_t>(i) * file_stride) * 2, &word,
                            2);
            }
            image_transfer_plan plan(image_transfer_shape(extents, 1, 1));
            plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
            std::byte* const file_origin = file_buffer.data() + file.origin * 2;
            auto const read = make_image_region_read_traversal(plan, file.extents, file.strides, array.extents,
                                                               array.strides, array.origin);
            transfer_file_to_array(read, floats.data(), float32, file_origin, float16, order);
            std::memset(file_buffer.data(), 0, file_buffer.size());
            auto const write = make_image_region_write_traversal(plan, file.extents, file.strides, array.extents,
                                                                 array.strides, array.origin);
            transfer_array_to_file(write, floats.data(), float32, file_origin, float16, order);
            int failures = 0;
            for (std::size_t i = 0; i < words.size() && failures < 10; ++i) {
                std::byte expected[2];
                round_trip(words[i].data(), expected);
                if (order != byte_order::little_endian) std::swap(expected[0], expected[1]);
                std::byte const* const got =
                    file_buffer.data() + (file.origin + static_cast<std::int64_t>(i) * file_stride) * 2;
                if (std::memcmp(got, expected, 2) == 0) continue;
                ++failures;
                ADD_FAILURE() << "word " << std::hex << i << " comes back as " << transfer_test::to_hex(got, 2)
                              << ", byte order " << static_cast<int>(order) << ", strides " << std::dec
                              << file_stride << " and " << array_stride;
            }
        }
}

// The half-precision conversions work on bit patterns only, so a transfer
// that does nothing but widen float16 values or narrow float32 values raises
// no floating-point exception flag, however inexact, tiny, huge or NaN the
// values are.
std::vector<float> get_flag_raising_floats() {
    std::vector<float> values;
    for (std::uint32_t bits : {0x3DCCCCCDu, 0x7F7FFFFFu, 0x33000001u, 0x00000001u, 0x7F800001u, 0x477FF000u,
                               0xC77FEFFFu, 0x387FDFFFu, 0x3F801001u, 0x7FC00000u, 0x3EAAAAABu})
        values.push_back(std::bit_cast<float>(bits));
    for (std::size_t i = 0; values.size() < 64; ++i) values.push_back(values[i % 11]);
    return values;
}

int transfer_and_get_flags(bool writing, std::int64_t file_stride) {
    std::vector<float> floats = get_flag_raising_floats();
    std::vector<std::uint16_t> words(floats.size() * 2, 0x7C01);
    std::vector<std::uint64_t> const extents{floats.size()};
    std::vector<std::int64_t> const file_strides{file_stride};
    std::vector<std::int64_t> const array_strides{1};
    std::vector<std::uint64_t> const file_extents{floats.size() * 2 / static_cast<std::uint64_t>(file_stride)};
    image_transfer_plan plan(image_transfer_shape(extents, 1, 1));
    plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
    auto const traversal =
        writing ? make_image_region_write_traversal(plan, file_extents, file_strides, extents, array_strides, 0)
                : make_image_region_read_traversal(plan, file_extents, file_strides, extents, array_strides, 0);
    std::feclearexcept(FE_ALL_EXCEPT);
    if (writing)
        transfer_array_to_file(traversal, floats.data(), float32, words.data(), float16, byte_order::little_endian);
    else
        transfer_file_to_array(traversal, floats.data(), float32, words.data(), float16, byte_order::little_endian);
    int const flags = std::fetestexcept(FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
    return flags;
}

TEST(float16_file_flags, widening_and_strided_narrowing_raise_no_floating_point_flag) {
    EXPECT_EQ(transfer_and_get_flags(false, 1), 0) << "contiguous widening";
    EXPECT_EQ(transfer_and_get_flags(false, 2), 0) << "strided widening";
    EXPECT_EQ(transfer_and_get_flags(true, 2), 0) << "strided narrowing";
}

TEST(float16_file_flags, contiguous_narrowing_raises_no_floating_point_flag) {
    EXPECT_EQ(transfer_and_get_flags(true, 1), 0) << "contiguous narrowing";
}

// File bytes as they lie in memory, in file order.
TEST(float16_file_bytes, read_and_written_in_each_byte_order) {
    auto const bytes_3c_00 = to_bytes({0x3C, 0x00});
    using transfer_test::read_file_bytes;
    auto const as_int32 = [](transfer_test::value_bytes const& element) {
        std::int32_t value;
        std::memcpy(&value, element.data(), 4);
        return value;
    };
    auto const as_float32 = [](transfer_test::value_bytes const& element) {
        float value;
        std::memcpy(&value, element.data(), 4);
        return value;
    };
    // Swapped, the bytes 3C 00 are 1.0; in the host's order the subnormal 60 * 2^-24.
    for (byte_order swapped : {byte_order::big_endian, static_cast<byte_order>(2), static_cast<byte_order>(-1)}) {
        EXPECT_EQ(as_int32(read_file_bytes(float16, bytes_3c_00, int32, swapped)), 1);
        EXPECT_EQ(as_float32(read_file_bytes(float16, bytes_3c_00, float32, swapped)), 1.0f);
        EXPECT_EQ(read_file_bytes(float16, bytes_3c_00, float16, swapped), to_bytes({0x00, 0x3C}));
        EXPECT_EQ(read_file_bytes(float16, bytes_3c_00, complex_float16, swapped), to_bytes({0x00, 0x3C, 0, 0}));
    }
    EXPECT_EQ(as_int32(read_file_bytes(float16, bytes_3c_00, int32, byte_order::little_endian)), 0);
    EXPECT_EQ(as_float32(read_file_bytes(float16, bytes_3c_00, float32, byte_order::little_endian)), 60 * 0x1p-24f);
    EXPECT_EQ(read_file_bytes(float16, bytes_3c_00, float16, byte_order::little_endian), bytes_3c_00);

    // A boolean true is 00 3C natively and 3C 00 swapped; false is 00 00 in both.
    using transfer_test::write_file_bytes;
    EXPECT_EQ(write_file_bytes(boolean, 1, float16, byte_order::little_endian), to_bytes({0x00, 0x3C}));
    EXPECT_EQ(write_file_bytes(boolean, 1, float16, byte_order::big_endian), to_bytes({0x3C, 0x00}));
    EXPECT_EQ(write_file_bytes(boolean, 0, float16, byte_order::little_endian), to_bytes({0x00, 0x00}));
    EXPECT_EQ(write_file_bytes(boolean, 0, float16, byte_order::big_endian), to_bytes({0x00, 0x00}));
    // The exchange works on the finished word, NaN payloads included.
    EXPECT_EQ(write_file_bytes(float32, 0x7F802000, float16, byte_order::big_endian), to_bytes({0x7E, 0x01}));
    EXPECT_EQ(write_file_bytes(float16, 0x7C01, float16, byte_order::big_endian), to_bytes({0x7C, 0x01}));
    EXPECT_EQ(write_file_bytes(float16, 0x7C01, float16, byte_order::little_endian), to_bytes({0x01, 0x7C}));
}

TEST(float16_file_regions, a_range_moves_only_its_regions) {
    for (auto array_type : {float16, float32, int16, complex_float16, float64})
        transfer_test::expect_a_range_to_move_only_its_regions(float16, array_type);
}

TEST(float16_file_regions, a_destination_stride_of_zero_keeps_the_value_visited_last) {
    for (auto array_type : {float16, float32, uint8, complex_float32})
        transfer_test::expect_a_destination_stride_of_zero_to_keep_the_last_value(float16, array_type);
}

}  // namespace
}  // namespace nurvel
