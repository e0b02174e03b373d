// The kernel groups of complex_float16, complex_float32 and complex_float64
// files: every documented conversion through the region-transfer dispatch, in
// every innermost layout, both byte orders, rows with a vector body and a
// tail, and traversals without axes; file bytes exactly as they lie in
// memory; ranges of regions; the refusals; and the half-precision conversions
// that the three groups share, held against their case-by-case rules.

#include <nurvel/exceptions.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>
#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "transfer/half_precision.hpp"
#include "transfer/half_precision_tables.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/numerical_type_names.hpp"
#include "transfer/reference_conversion.hpp"
#include "transfer/refused_conversion.hpp"
#include "transfer/region_transfer.hpp"
#include "transfer/transfer_test_support.hpp"
#include "transfer/value_pools.hpp"

namespace nurvel {
namespace {

using transfer_test::bytes_t;
using transfer_test::direction;
using transfer_test::f32;
using transfer_test::f64;
using transfer_test::make_value;
using transfer_test::refused_conversion;
using transfer_test::run_transfer_case;
using transfer_test::test_buffer;
using transfer_test::to_hex;
using transfer_test::transfer_case;
using transfer_test::value_bytes;

using namespace transfer_test::numerical_type_names;

constexpr auto cf16 = numerical_type::complex_float16;
constexpr auto cf32 = numerical_type::complex_float32;
constexpr auto cf64 = numerical_type::complex_float64;

// These serve both as the file types under test and as the array types that a complex file can be
// read into. The range test loops over them on both sides, because reading into one of real_types
// below is refused.
constexpr numerical_type complex_types[] = {cf16, cf32, cf64};
// The refusal test expects each of these to be turned down when a complex file is read, while
// writing from each of them into a complex file must work. A type in the wrong list fails there.
constexpr numerical_type real_types[] = {boolean, int8,   uint8,   int16,   uint16,  int32,
                                         uint32,  int64,  uint64,  float16, float32, float64};

// The refusal test compares the whole text, so a change of wording in the dispatch has to be made
// here as well.
constexpr char const* unknown_type = "dispatch_numerical_type: The numerical type is unknown.";

// From here on float64 no longer holds every integer: its step grows from 1 to 2, so 2^53 + 1 lies
// halfway between two values and goes to the even one, 2^53.
constexpr std::uint64_t two_53 = std::uint64_t{1} << 53;
// The float64 step from here on is 2048, which makes 2^63 + 1024 a tie and 2^63 + 1025 the first
// integer that rounds up.
constexpr std::uint64_t two_63 = std::uint64_t{1} << 63;

// One documented conversion: a source element (real and imaginary bits; the
// imaginary part is ignored for a real source) and the destination element it
// must become. A real array written into a complex file always gets the
// imaginary bits 0.
struct worked_value {
    // The types are kept by their role, file or array, and not as source and destination. The
    // direction decides which is which, and the two type getters below are the place where that is
    // worked out.
    numerical_type file_type;
    numerical_type array_type;
    direction way;
    // All bits stand in the low end of the word, in the format of the type they belong to: 0x3C00
    // is 1.0 for a float16 part, 0xFF is -1 for int8. The value is never given as a number to be
    // converted.
    std::uint64_t source_real;
    std::uint64_t source_imaginary;
    std::uint64_t expected_real;
    std::uint64_t expected_imaginary;

    // Reading goes from file to array and writing from array to file, so the source is the file's
    // type in the first case and the array's in the second.
    numerical_type get_source_type() const noexcept { return way == direction::reading ? file_type : array_type; }
    numerical_type get_destination_type() const noexcept {
        return way == direction::reading ? array_type : file_type;
    }
    value_bytes get_source() const { return make_value(get_source_type(), source_real, source_imaginary); }
    // Built for the destination type. When a real array is written, the destination is a complex
    // file, so the expected bytes include the imaginary part and its zeros are compared too.
    value_bytes get_expected() const {
        return make_value(get_destination_type(), expected_real, expected_imaginary);
    }
    // std::hex stays in force on the stream, so all four numbers print as bit patterns, in the
    // same form as they have in the table.
    std::string describe() const {
        std::ostringstream text;
        text << std::hex << to_string(file_type) << " file, " << to_string(array_type) << " array, "
             << (way == direction::reading ? "reading (" : "writing (") << source_real << ", " << source_imaginary
             << ") expecting (" << expected_real << ", " << expected_imaginary << ")";
        return text.str();
    }
};

// The arguments run from source to result: file type and bits, then array type and bits. The
// struct holds the two types side by side, so the array type moves forward in the initializer.
worked_value read(numerical_type file, std::uint64_t real, std::uint64_t imaginary, numerical_type array,
                  std::uint64_t expected_real, std::uint64_t expected_imaginary) {
    return {file, array, direction::reading, real, imaginary, expected_real, expected_imaginary};
}

// Here the array is the source and comes first in the call, while the struct still wants the file
// type first. Swapping the two in the initializer would compile, since both have the same type,
// and would test another conversion.
worked_value write(numerical_type array, std::uint64_t real, std::uint64_t imaginary, numerical_type file,
                   std::uint64_t expected_real, std::uint64_t expected_imaginary) {
    return {file, array, direction::writing, real, imaginary, expected_real, expected_imaginary};
}

// For a real array there is no imaginary source, so 0 stands in its place, and the expected
// imaginary bits are 0, which is positive zero and not just any zero.
worked_value write_real(numerical_type array, std::uint64_t value, numerical_type file, std::uint64_t expected) {
    return {file, array, direction::writing, value, 0, expected, 0};
}

// The conversion wraps modulo 2^64, which keeps the two's complement bits: -65520 becomes
// 0xFFFFFFFFFFFF0010, whose low 32 bits 0xFFFF0010 are the int32 of the same value.
std::uint64_t negative(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// Three tests read this table: one holds it against the reference, one runs each row alone, one
// lays the rows of a type pair side by side. A source value may come up twice for the same types
// and direction, but then with the same result, or the third test fails.
std::vector<worked_value> get_worked_values() {
    std::vector<worked_value> rows;

    // float32 to float16, as each group applies it: a complex_float32 file's
    // real and imaginary parts read into complex_float16, float32 and
    // complex_float32 arrays written into complex_float16 files.
    struct narrowing {
        std::uint32_t from;
        std::uint16_t to;
    };
    // The pairs sit around the points where the result changes. 0x477FEFFF is the last pattern
    // below 65520 and gives 65504 (0x7BFF), 0x477FF000 is 65520 and gives infinity. 0x33000000 is
    // 2^-25, a tie that goes to 0, and the next pattern gives the smallest subnormal. A NaN keeps
    // its upper fraction bits and is made quiet: 0x7F800001 gives 0x7E00.
    narrowing const narrowings[] = {
        {0x477FE000, 0x7BFF}, {0x477FEF00, 0x7BFF}, {0x477FF000, 0x7C00}, {0x47800000, 0x7C00},
        {0xC77FF000, 0xFC00}, {0x3F801000, 0x3C00}, {0x3F803000, 0x3C02}, {0x3F801001, 0x3C01},
        {0x33800000, 0x0001}, {0x33C00000, 0x0002}, {0x34200000, 0x0002}, {0x33000000, 0x0000},
        {0x33000001, 0x0001}, {0x387FE000, 0x0400}, {0x38800000, 0x0400}, {0x80000000, 0x8000},
        {0x7F800000, 0x7C00}, {0xFF800000, 0xFC00}, {0x7FC00000, 0x7E00}, {0x7F800001, 0x7E00},
        {0x7FA00000, 0x7F00}, {0x7FFFE000, 0x7FFF}, {0xFFC00001, 0xFE00}, {0x477FEFFF, 0x7BFF},
        {0x387FFFFF, 0x0400}, {0x32800000, 0x0000}, {0xB3000000, 0x8000}, {0x7F802000, 0x7E01},
        {0xFFFFFFFF, 0xFFFF}, {0x3F800000, 0x3C00},
    };
    for (auto const& n : narrowings) {
        // The other part holds a different, known value: -2.0 beside a narrowed real part, 1.0
        // beside a narrowed imaginary part. A kernel that mixes up the two parts or narrows just
        // one of them then gives a wrong result.
        rows.push_back(read(cf32, n.from, f32(-2.0f), cf16, n.to, 0xC000));
        rows.push_back(read(cf32, f32(1.0f), n.from, cf16, 0x3C00, n.to));
        rows.push_back(write_real(float32, n.from, cf16, n.to));
        rows.push_back(write(cf32, n.from, f32(-2.0f), cf16, n.to, 0xC000));
    }

    // float16 to float32, exact: complex_float16 files read into complex_float32
    // arrays, float16 and complex_float16 arrays written into complex_float32 files.
    struct widening {
        std::uint16_t from;
        std::uint32_t to;
    };
    // Widening to float32 moves the fraction up by 13 bits and leaves a signalling NaN signalling:
    // 0x7C01 becomes 0x7F802000, with the quiet bit still clear. Subnormals turn into normal
    // numbers, as 0x0001, which is 2^-24, into 0x33800000.
    widening const widenings[] = {
        {0x3C00, 0x3F800000}, {0x7BFF, 0x477FE000}, {0x0400, 0x38800000}, {0x03FF, 0x387FC000},
        {0x8000, 0x80000000}, {0x0001, 0x33800000}, {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000},
        {0x7E00, 0x7FC00000}, {0x7C01, 0x7F802000}, {0x0000, 0x00000000}, {0xFFFF, 0xFFFFE000},
    };
    for (auto const& w : widenings) {
        // As with the narrowing rows, the neighbouring part is a fixed value that differs between
        // the two rows, so that exchanged parts would show.
        rows.push_back(read(cf16, w.from, 0xC000, cf32, w.to, 0xC0000000));
        rows.push_back(read(cf16, 0x3C00, w.from, cf32, 0x3F800000, w.to));
        rows.push_back(write_real(float16, w.from, cf32, w.to));
        rows.push_back(write(cf16, w.from, 0x3C00, cf32, w.to, 0x3F800000));
    }

    // complex_float16 files read: bits copied, widened exactly, made quiet only
    // by the widening to float64.
    rows.push_back(read(cf16, 0x7C01, 0xFE01, cf16, 0x7C01, 0xFE01));
    rows.push_back(read(cf16, 0x0001, 0x8000, cf16, 0x0001, 0x8000));
    // The same NaN word that stays signalling in float32 is made quiet on its way to float64: the
    // fraction bit moves to bit 42 and the quiet bit 51 is added, which gives 0x7FF8040000000000.
    rows.push_back(read(cf16, 0x7C01, 0x7C01, cf64, 0x7FF8040000000000, 0x7FF8040000000000));
    rows.push_back(read(cf16, 0x7C01, 0x3C00, cf64, 0x7FF8040000000000, f64(1.0)));
    rows.push_back(read(cf16, 0x7BFF, 0x0001, cf64, f64(65504.0), f64(0x1p-24)));
    rows.push_back(read(cf16, 0x8000, 0x7BFF, cf64, 0x8000000000000000, f64(65504.0)));
    rows.push_back(read(cf16, 0x7BFF, 0x0001, cf32, f32(65504.0f), f32(0x1p-24f)));
    rows.push_back(read(cf16, 0x8000, 0x0001, cf32, 0x80000000, 0x33800000));
    // These words are 1.0 and -2.0 with their bytes exchanged. Read in the right order they are
    // the subnormals 60 * 2^-24 and 192 * 2^-24; a swap made by mistake would turn them into
    // plausible numbers.
    rows.push_back(read(cf16, 0x003C, 0x00C0, cf32, f32(60 * 0x1p-24f), f32(192 * 0x1p-24f)));

    // Narrow integers into complex_float16 files.
    rows.push_back(write_real(boolean, 2, cf16, 0x4000));
    // A boolean byte counts by its number and not as true or false, so a byte of 2 is written as
    // 2.0 (0x4000) and is not brought down to 1.0.
    rows.push_back(write_real(boolean, 1, cf16, 0x3C00));
    rows.push_back(write_real(boolean, 0, cf16, 0x0000));
    rows.push_back(write_real(int8, 0xFF, cf16, 0xBC00));
    // The sign must come from the array type: the byte 0x80 is -128 as int8, which is 0xD800,
    // where an unsigned reading would give +128.
    rows.push_back(write_real(int8, 0x80, cf16, 0xD800));
    rows.push_back(write_real(uint8, 255, cf16, 0x5BF8));
    // Between 2048 and 4096 float16 has steps of 2, so odd integers are ties. 2049 goes down to
    // 2048 (0x6800) and 2051 goes up to 2052 (0x6802), each time to the even fraction.
    rows.push_back(write_real(int16, 2049, cf16, 0x6800));
    rows.push_back(write_real(int16, 2051, cf16, 0x6802));
    // The float16 step below 32768 is 16, so 32767 rounds up to 32768 and the result takes the
    // next exponent.
    rows.push_back(write_real(int16, 32767, cf16, 0x7800));
    rows.push_back(write_real(int16, 0x8000, cf16, 0xF800));
    rows.push_back(write_real(int16, 2048, cf16, 0x6800));

    // Wider integers into complex_float16 files: nearest float16, infinity
    // from 65520 on.
    rows.push_back(write_real(uint16, 65504, cf16, 0x7BFF));
    // The largest finite float16 is 65504 and the next step would be 65536. 65519 is still nearer
    // to 65504, while 65520 lies halfway and goes to the even side, which is infinity.
    rows.push_back(write_real(uint16, 65519, cf16, 0x7BFF));
    rows.push_back(write_real(uint16, 65520, cf16, 0x7C00));
    rows.push_back(write_real(uint16, 65535, cf16, 0x7C00));
    rows.push_back(write_real(uint16, 2049, cf16, 0x6800));
    rows.push_back(write_real(uint16, 2051, cf16, 0x6802));
    // The limit is the same below zero: -65520 gives negative infinity, and -65519 gives -65504
    // (0xFBFF).
    rows.push_back(write_real(int32, negative(-65520), cf16, 0xFC00));
    rows.push_back(write_real(int32, negative(-65519), cf16, 0xFBFF));
    rows.push_back(write_real(int32, 65519, cf16, 0x7BFF));
    rows.push_back(write_real(int32, 2147483647, cf16, 0x7C00));
    rows.push_back(write_real(int32, 0x80000000, cf16, 0xFC00));
    rows.push_back(write_real(uint32, 0xFFFFFFFF, cf16, 0x7C00));
    rows.push_back(write_real(int64, 0x8000000000000000, cf16, 0xFC00));
    rows.push_back(write_real(int64, negative(-65520), cf16, 0xFC00));
    rows.push_back(write_real(int64, 65519, cf16, 0x7BFF));
    // Values with the top bit set must stay positive. Taken as signed, the first of these would be
    // -1 and the second would become negative infinity.
    rows.push_back(write_real(uint64, 0xFFFFFFFFFFFFFFFF, cf16, 0x7C00));
    rows.push_back(write_real(uint64, 0x8000000000000000, cf16, 0x7C00));

    // Floating-point and complex arrays into complex_float16 files.
    rows.push_back(write_real(float16, 0x7C01, cf16, 0x7C01));
    rows.push_back(write_real(float16, 0x8001, cf16, 0x8001));
    rows.push_back(write(cf16, 0x7C01, 0xFE01, cf16, 0x7C01, 0xFE01));
    // The first rounding, to float32, drops 2^-40 and leaves 1 + 2^-11, a tie that the second
    // rounding takes down to 1.0. A single rounding would give 0x3C01, so this row fails if the
    // step through float32 is left out.
    rows.push_back(write_real(float64, 0x3FF0020000001000, cf16, 0x3C00));  // 1 + 2^-11 + 2^-40: twice rounded
    // The float32 step here is 2^-8, so the value first becomes 65520 and then infinity. Rounded
    // once, it would stay below the tie and give 65504.
    rows.push_back(write_real(float64, 0x40EFFDFFF8000000, cf16, 0x7C00));  // 65520 - 2^-10: through 65520
    rows.push_back(write_real(float64, f64(65504.0), cf16, 0x7BFF));
    rows.push_back(write_real(float64, f64(65520.0), cf16, 0x7C00));
    rows.push_back(write_real(float64, f64(-65520.0), cf16, 0xFC00));
    rows.push_back(write_real(float64, f64(-0.0), cf16, 0x8000));
    // A signalling float64 NaN passes through float32 as 0x7FE00000, quiet and with its upper
    // fraction bit kept, and arrives as 0x7F00.
    rows.push_back(write_real(float64, 0x7FF4000000000000, cf16, 0x7F00));
    rows.push_back(write(cf64, f64(100000.0), f64(1.0), cf16, 0x7C00, 0x3C00));
    rows.push_back(write(cf64, 0x3FF0020000001000, 0x40EFFDFFF8000000, cf16, 0x3C00, 0x7C00));
    rows.push_back(write(cf64, 0x7FF4000000000000, f64(-0.0), cf16, 0x7F00, 0x8000));

    // complex_float32 files read.
    rows.push_back(read(cf32, 0x7FA00000, 0xFF800001, cf32, 0x7FA00000, 0xFF800001));
    // With equal types the bits are copied, so a subnormal is not flushed to zero and negative
    // zero keeps its sign.
    rows.push_back(read(cf32, 0x00000001, 0x80000000, cf32, 0x00000001, 0x80000000));
    // The float32 NaN 0x7FA00000 is signalling. Widening moves its fraction bit to bit 50 and sets
    // the quiet bit, so the upper digits become 0x7FFC, where a plain move of the bits would give
    // 0x7FF4.
    rows.push_back(read(cf32, 0x7FA00000, 0x00000000, cf64, 0x7FFC000000000000, 0));
    rows.push_back(read(cf32, 0x7FA00000, 0x7FA00000, cf16, 0x7F00, 0x7F00));
    rows.push_back(read(cf32, f32(65519.0f), f32(65520.0f), cf16, 0x7BFF, 0x7C00));
    rows.push_back(read(cf32, f32(-65520.0f), 0x33000000, cf16, 0xFC00, 0x0000));
    rows.push_back(read(cf32, 0x33800000, 0x80000000, cf16, 0x0001, 0x8000));
    rows.push_back(read(cf32, f32(100000.0f), f32(1.0f), cf16, 0x7C00, 0x3C00));
    // The float32 nearest to 0.1 is widened as it is. The result is not the float64 nearest to
    // 0.1, which would be 0x3FB999999999999A.
    rows.push_back(read(cf32, 0x3DCCCCCD, 0x80000000, cf64, 0x3FB99999A0000000, 0x8000000000000000));
    rows.push_back(read(cf32, f32(1.0f), f32(2.0f), cf64, f64(1.0), f64(2.0)));

    // Narrow integers into complex_float32 files.
    rows.push_back(write_real(boolean, 1, cf32, f32(1.0f)));
    rows.push_back(write_real(boolean, 0, cf32, 0));
    rows.push_back(write_real(boolean, 2, cf32, f32(2.0f)));
    rows.push_back(write_real(int16, 0x8000, cf32, f32(-32768.0f)));
    rows.push_back(write_real(int16, 32767, cf32, f32(32767.0f)));
    rows.push_back(write_real(uint8, 255, cf32, f32(255.0f)));
    rows.push_back(write_real(int8, 0x80, cf32, f32(-128.0f)));
    rows.push_back(write_real(int8, 0xFF, cf32, f32(-1.0f)));

    // Wider integers into complex_float32 files: one rounding, unsigned stays
    // unsigned.
    rows.push_back(write_real(uint16, 65535, cf32, 0x477FFF00));
    // Above 2^24 the float32 step is 2. 2^24 + 1 is a tie that goes down to 2^24, 2^24 + 3 a tie
    // that goes up to 2^24 + 4.
    rows.push_back(write_real(int32, 16777217, cf32, 0x4B800000));
    rows.push_back(write_real(int32, 16777219, cf32, 0x4B800002));
    rows.push_back(write_real(int32, negative(-16777217), cf32, 0xCB800000));
    rows.push_back(write_real(int32, 2147483647, cf32, 0x4F000000));
    rows.push_back(write_real(int32, 0x80000000, cf32, 0xCF000000));
    // An unsigned value near the top rounds up to 2^32. Sent through a signed conversion it would
    // come out as -1.
    rows.push_back(write_real(uint32, 0xFFFFFFFF, cf32, 0x4F800000));
    rows.push_back(write_real(uint32, 0x80000000, cf32, 0x4F000000));
    // Just below 2^32 the float32 step is 256, so the last value before it is 2^32 - 256
    // (0x4F7FFFFF) and the midpoint is 2^32 - 128. This row lies one below that midpoint, the next
    // one on it.
    rows.push_back(write_real(uint32, 0xFFFFFF7F, cf32, 0x4F7FFFFF));  // 2^32 - 129
    rows.push_back(write_real(uint32, 0xFFFFFF80, cf32, 0x4F800000));  // 2^32 - 128, a tie
    rows.push_back(write_real(int64, 0x8000000000000000, cf32, 0xDF000000));
    rows.push_back(write_real(int64, 0x7FFFFFFFFFFFFFFF, cf32, 0x5F000000));
    rows.push_back(write_real(uint64, 0x8000000000000000, cf32, 0x5F000000));
    rows.push_back(write_real(uint64, 0x8000008000000000, cf32, 0x5F000000));  // 2^63 + 2^39, a tie
    // One more than the tie above must round up. A conversion that went through float64 would lose
    // the 1, since the float64 step here is 2048, and would then see the tie and round down. That
    // is why the integer may be rounded just once.
    rows.push_back(write_real(uint64, 0x8000008000000001, cf32, 0x5F000001));
    rows.push_back(write_real(uint64, 0xFFFFFFFFFFFFFFFF, cf32, 0x5F800000));

    // Floating-point and complex arrays into complex_float32 files.
    rows.push_back(write_real(float64, f64(1.0), cf32, f32(1.0f)));
    rows.push_back(write_real(float64, 0x3FF0000010000000, cf32, 0x3F800000));  // 1 + 2^-24, a tie
    rows.push_back(write_real(float64, 0x3FF0000030000000, cf32, 0x3F800002));  // 1 + 3 * 2^-24, a tie
    // This is the last float64 below the midpoint of the largest float32 and 2^128, so it still
    // gives the largest finite value. The next row is the midpoint itself and gives infinity.
    rows.push_back(write_real(float64, 0x47EFFFFFEFFFFFFF, cf32, 0x7F7FFFFF));
    rows.push_back(write_real(float64, 0x47EFFFFFF0000000, cf32, 0x7F800000));
    rows.push_back(write_real(float64, f64(1e300), cf32, 0x7F800000));
    rows.push_back(write_real(float64, f64(-1e300), cf32, 0xFF800000));
    // Half of the smallest float32 subnormal is a tie between 0 and 2^-149 and goes to 0. The next
    // float64 above it gives the subnormal, and 1.5 times the subnormal is a tie that goes up to
    // 2.
    rows.push_back(write_real(float64, 0x3690000000000000, cf32, 0x00000000));  // 2^-150
    rows.push_back(write_real(float64, 0x3690000000000001, cf32, 0x00000001));
    rows.push_back(write_real(float64, 0x36A8000000000000, cf32, 0x00000002));  // 3 * 2^-150
    rows.push_back(write_real(float64, f64(-0.0), cf32, 0x80000000));
    // The single fraction bit is too low to survive the narrowing. The quiet bit is set, so the
    // result remains a NaN and does not turn into infinity, which is what dropped fraction bits
    // alone would leave.
    rows.push_back(write_real(float64, 0x7FF0000000000001, cf32, 0x7FC00000));
    rows.push_back(write_real(float32, 0x7FA00000, cf32, 0x7FA00000));
    rows.push_back(write_real(float32, 0x80000001, cf32, 0x80000001));
    rows.push_back(write(cf16, 0x3C00, 0xC000, cf32, f32(1.0f), f32(-2.0f)));
    rows.push_back(write(cf32, f32(1.0f), f32(-2.0f), cf32, f32(1.0f), f32(-2.0f)));
    rows.push_back(write(cf64, f64(1.0), f64(-2.0), cf32, f32(1.0f), f32(-2.0f)));
    // Overflow in one part and underflow in the other, so that each part must be treated by
    // itself: infinity beside a negative zero that keeps the sign of -1e-300.
    rows.push_back(write(cf64, f64(1e300), f64(-1e-300), cf32, 0x7F800000, 0x80000000));
    rows.push_back(write(cf32, 0x7F800001, 0xFFBFFFFF, cf32, 0x7F800001, 0xFFBFFFFF));
    rows.push_back(write(cf64, 0x7FF4000000000000, 0xFFF0000000000001, cf32, 0x7FE00000, 0xFFC00000));

    // complex_float64 files read: once rounded into complex_float32, twice
    // into complex_float16.
    rows.push_back(read(cf64, 0x3FF0020000001000, f64(65519.999), cf16, 0x3C00, 0x7C00));
    // Near 65520 the float32 step is about 0.0039. 65519.998 goes to the float32 below 65520 and
    // from there to 65504, while 65519.999 in the row before goes to 65520 and so to infinity. The
    // real part, slightly above 2^-25, loses its excess in float32 and then ties to 0.
    rows.push_back(read(cf64, f64(0x1p-25 + 0x1p-60), f64(65519.998), cf16, 0x0000, 0x7BFF));
    rows.push_back(read(cf64, 0x3FB999999999999A, f64(1e300), cf32, 0x3DCCCCCD, 0x7F800000));
    rows.push_back(read(cf64, f64(1e-50), f64(-1e-50), cf32, 0x00000000, 0x80000000));
    rows.push_back(read(cf64, f64(0x1p-149), f64(-0.0), cf32, 0x00000001, 0x80000000));
    rows.push_back(read(cf64, f64(1e300), f64(1.0), cf32, 0x7F800000, 0x3F800000));
    // Equal types copy the bits, so both signalling NaNs must arrive unchanged, with their quiet
    // bits still clear.
    rows.push_back(read(cf64, 0x7FF4000000000000, 0xFFF0000000000001, cf64, 0x7FF4000000000000, 0xFFF0000000000001));
    rows.push_back(read(cf64, 0x7FF4000000000000, 0, cf32, 0x7FE00000, 0));
    rows.push_back(read(cf64, 0x7FF4000000000000, 0, cf16, 0x7F00, 0));
    rows.push_back(read(cf64, f64(1.0), f64(2.0), cf16, 0x3C00, 0x4000));

    // Narrow integers into complex_float64 files.
    rows.push_back(write_real(boolean, 1, cf64, f64(1.0)));
    rows.push_back(write_real(boolean, 0, cf64, 0));
    rows.push_back(write_real(boolean, 2, cf64, f64(2.0)));
    rows.push_back(write_real(int16, 0x8000, cf64, f64(-32768.0)));
    rows.push_back(write_real(int16, 32767, cf64, f64(32767.0)));
    rows.push_back(write_real(uint8, 255, cf64, f64(255.0)));
    rows.push_back(write_real(int8, 0x80, cf64, f64(-128.0)));
    rows.push_back(write_real(int8, 0xFF, cf64, f64(-1.0)));

    // Wider integers into complex_float64 files.
    rows.push_back(write_real(uint16, 65535, cf64, 0x40EFFFE000000000));
    rows.push_back(write_real(int32, 2147483647, cf64, f64(2147483647.0)));
    rows.push_back(write_real(int32, 0x80000000, cf64, f64(-2147483648.0)));
    rows.push_back(write_real(uint32, 0xFFFFFFFF, cf64, f64(4294967295.0)));
    rows.push_back(write_real(uint32, 0x80000000, cf64, f64(2147483648.0)));
    // A tie between 2^53 and 2^53 + 2 that goes to the even one below. In the next row 2^53 + 3 is
    // a tie that goes up to 2^53 + 4.
    rows.push_back(write_real(int64, two_53 + 1, cf64, f64(0x1p53)));
    rows.push_back(write_real(int64, two_53 + 3, cf64, f64(0x1p53 + 4)));
    // The subtraction from 0 wraps around and gives the two's complement bits of -(2^53 + 1),
    // whose tie goes to -2^53.
    rows.push_back(write_real(int64, 0 - (two_53 + 1), cf64, f64(-0x1p53)));
    rows.push_back(write_real(int64, 0x7FFFFFFFFFFFFFFF, cf64, f64(0x1p63)));
    rows.push_back(write_real(int64, 0x8000000000000000, cf64, f64(-0x1p63)));
    rows.push_back(write_real(uint64, two_63, cf64, f64(0x1p63)));
    rows.push_back(write_real(uint64, two_63 + 1024, cf64, f64(0x1p63)));  // a tie
    rows.push_back(write_real(uint64, two_63 + 1025, cf64, f64(0x1p63 + 2048)));
    // The largest uint64 rounds up to 2^64, a value that no uint64 holds.
    rows.push_back(write_real(uint64, 0xFFFFFFFFFFFFFFFF, cf64, 0x43F0000000000000));

    // Floating-point and complex arrays into complex_float64 files.
    rows.push_back(write_real(float16, 0x3C00, cf64, f64(1.0)));
    rows.push_back(write_real(float16, 0x0001, cf64, 0x3E70000000000000));
    rows.push_back(write_real(float16, 0x7BFF, cf64, f64(65504.0)));
    rows.push_back(write_real(float16, 0x8000, cf64, 0x8000000000000000));
    // An array of float16 follows the same rule as a complex_float16 one: on the way to float64
    // the signalling NaN is made quiet.
    rows.push_back(write_real(float16, 0x7C01, cf64, 0x7FF8040000000000));
    rows.push_back(write_real(float32, 0x3DCCCCCD, cf64, 0x3FB99999A0000000));
    rows.push_back(write_real(float32, 0x7FA00000, cf64, 0x7FFC000000000000));
    rows.push_back(write_real(float64, 0x7FF0000000000001, cf64, 0x7FF0000000000001));
    rows.push_back(write(cf16, 0x3C00, 0xC000, cf64, f64(1.0), f64(-2.0)));
    rows.push_back(write(cf16, 0x7C01, 0x8000, cf64, 0x7FF8040000000000, 0x8000000000000000));
    rows.push_back(write(cf32, f32(1.0f), f32(-2.0f), cf64, f64(1.0), f64(-2.0)));
    rows.push_back(write(cf32, 0x7FA00000, 0x80000000, cf64, 0x7FFC000000000000, 0x8000000000000000));
    rows.push_back(write(cf64, 0x7FF0000000000001, 0xFFF7FFFFFFFFFFFF, cf64, 0x7FF0000000000001, 0xFFF7FFFFFFFFFFFF));
    return rows;
}

// The documented values are what the independent reference gives too, so
// that the full matrix, which holds the kernels to that reference, carries
// them as well.
TEST(complex_group_worked_values, are_what_the_reference_conversion_gives) {
    // No kernel runs in this loop. It checks the table and the reference against each other, so
    // when it fails together with the tests below, the table or the reference is the place to look
    // first.
    for (auto const& row : get_worked_values()) {
        value_bytes const source = row.get_source();
        value_bytes const expected = row.get_expected();
        // The size comes from the destination type, so a real value written into a complex file is
        // compared with its imaginary part.
        value_bytes got(expected.size());
        reference::convert_element(row.get_source_type(), source.data(), row.get_destination_type(), got.data());
        EXPECT_EQ(to_hex(got.data(), got.size()), to_hex(expected.data(), expected.size())) << row.describe();
    }
}

// Strides of the innermost axis, counted in elements: 1 for values side by side, 3 for a gap of
// two, negative for walking backwards. The destination stride is not 0 in any layout, since the
// values of a row would then overwrite each other.
struct innermost_layout {
    std::int64_t destination;
    std::int64_t source;
};

// Each of the four layouts, forwards and backwards, and a source that stays
// on one value.
constexpr innermost_layout layouts[] = {{1, 1}, {-1, 1}, {3, 1}, {1, -1}, {1, 0}, {1, 3}, {-1, 3}, {3, -1}};

// The outer stride of a 3 x 37 region that leaves a gap of guard elements
// after each row, walking in the direction of the inner stride.
std::int64_t get_outer_stride(std::int64_t inner) {
    // With an inner stride of 3 the row covers 36 * 3 + 1 = 109 elements and the next one starts
    // 37 * 3 + 2 = 113 further, so four elements stay free between them. With -1 the result is
    // -39, and with 0, where a row reads one value, it is 2.
    std::int64_t const magnitude = inner < 0 ? -inner : inner;
    return (inner < 0 ? -1 : 1) * (37 * magnitude + 2);
}

// Two byte orders, eight layouts and three shapes give 48 cases for each type pair and direction.
// The strides are named by destination and source, so the same layout serves reading and writing.
std::vector<transfer_case> get_cases(numerical_type file_type, numerical_type array_type, direction way) {
    std::vector<transfer_case> cases;
    std::size_t index = 0;
    for (byte_order order : {byte_order::little_endian, byte_order::big_endian})
        for (auto const& l : layouts) {
            // Runs through 1, 3, 5 and 7 while the array alternates between 0 and 1. As eight
            // layouts are a multiple of four, a layout meets the same misalignments in both byte
            // orders; another number of layouts would change that pairing.
            std::size_t const file_misalignment = 1 + 2 * (index % 4);  // values at odd addresses
            std::size_t const array_misalignment = index % 2;
            ++index;
            // A single element, too short for a vector step.
            cases.push_back({file_type, array_type, way, order, {1}, {l.destination}, {l.source},
                             file_misalignment, array_misalignment});
            // 37 is odd, so whatever power of two above one a vector step converts, some values
            // are left for the tail: with 8 at a time, four steps and five values.
            cases.push_back({file_type, array_type, way, order, {37}, {l.destination}, {l.source},
                             file_misalignment, array_misalignment});
            // Three rows with gaps between them, so that the outer stride has to be applied and a
            // row that runs on too far meets guard elements.
            cases.push_back({file_type, array_type, way, order, {3, 37},
                             {get_outer_stride(l.destination), l.destination},
                             {get_outer_stride(l.source), l.source}, file_misalignment, array_misalignment});
        }
    return cases;
}

// Every region a single element: two regions, at odd file addresses, in both
// byte orders; every other destination byte stays as it was.
std::string run_without_axes(worked_value const& row, byte_order order) {
    // Returns an empty string on success and otherwise a text that says what differed, so that the
    // caller can add the row's description to it.
    bool const writing = row.way == direction::writing;
    // Any order other than little-endian counts as swapped, including the value -1 that the
    // calling test passes, which is not one of the enumeration's names.
    bool const swap = order != byte_order::little_endian;
    std::size_t const file_size = reference::get_element_size(row.file_type);
    std::size_t const array_size = reference::get_element_size(row.array_type);
    // Five file elements and four array elements for two regions, so that there are untouched
    // elements between and beside those that move.
    test_buffer file(5 * file_size, 3);
    test_buffer array(4 * array_size, 1);
    // The filling varies from byte to byte and differs between file and array, so that a write to
    // a wrong place, or a copy too many, is likely to change something.
    for (std::size_t k = 0; k < file.size(); ++k) file.data()[k] = static_cast<std::byte>(0x5Au ^ (k * 13u));
    for (std::size_t k = 0; k < array.size(); ++k) array.data()[k] = static_cast<std::byte>(0xC3u ^ (k * 7u));
    // The file is walked upwards and the array downwards: file element 1 belongs to array element
    // 2, and file element 3 to array element 0. Mixing up the regions' offsets puts a value where
    // the guard bytes are expected or leaves one out.
    constexpr std::uint64_t file_indices[] = {1, 3};
    constexpr std::uint64_t array_indices[] = {2, 0};

    value_bytes source = row.get_source();
    value_bytes expected = row.get_expected();
    // The byte order concerns the file side alone. On reading, that is the source, which is
    // reversed before it is laid down; on writing it is the expected result. Each part is reversed
    // by itself, so real and imaginary keep their places.
    if (!writing && swap) reference::reverse_components(row.file_type, source.data());
    if (writing && swap) reference::reverse_components(row.file_type, expected.data());
    test_buffer& source_buffer = writing ? array : file;
    test_buffer& destination_buffer = writing ? file : array;
    std::size_t const source_size = writing ? array_size : file_size;
    std::size_t const destination_size = writing ? file_size : array_size;
    // Taken before the transfer, with the filling in it. The two expected elements are then laid
    // over it, so the one comparison at the end covers the converted values and all the bytes that
    // must stay as they were.
    bytes_t want(destination_buffer.data(), destination_buffer.data() + destination_buffer.size());
    for (int i = 0; i < 2; ++i) {
        std::uint64_t const source_index = writing ? array_indices[i] : file_indices[i];
        std::uint64_t const destination_index = writing ? file_indices[i] : array_indices[i];
        std::memcpy(source_buffer.data() + source_index * source_size, source.data(), source_size);
        std::memcpy(want.data() + destination_index * destination_size, expected.data(), destination_size);
    }

    // A shape with no extents makes each region a single element; file and array have one axis
    // each, in which the offsets count.
    image_transfer_plan plan(image_transfer_shape({}, 1, 1));
    for (int i = 0; i < 2; ++i)
        plan.add(std::vector<std::uint64_t>{file_indices[i]}, std::vector<std::uint64_t>{array_indices[i]});
    std::vector<std::uint64_t> const file_extents{5};
    std::vector<std::uint64_t> const array_extents{4};
    std::vector<std::int64_t> const strides{1};
    if (writing) {
        auto const traversal = make_image_region_write_traversal(plan, file_extents, strides, array_extents, strides, 0);
        // This makes sure that the case is the one meant. If the traversal kept an axis, the
        // transfer would go through the row kernels that other tests cover, and this run would
        // pass without testing its own path.
        if (traversal.get_axes().get_count() != 0) return "the traversal has axes";
        transfer_array_to_file(traversal, array.data(), row.array_type, file.data(), row.file_type, order);
    } else {
        auto const traversal = make_image_region_read_traversal(plan, file_extents, strides, array_extents, strides, 0);
        if (traversal.get_axes().get_count() != 0) return "the traversal has axes";
        transfer_file_to_array(traversal, array.data(), row.array_type, file.data(), row.file_type, order);
    }
    // Compares the whole destination buffer, guards included, and not just the two elements.
    if (std::memcmp(want.data(), destination_buffer.data(), want.size()) == 0) return "";
    return "without axes, byte order " + std::to_string(static_cast<int>(order)) + ": expected " +
           to_hex(want.data(), want.size()) + ", got " + to_hex(destination_buffer.data(), want.size());
}

// Each row stands alone here, so a failure names the value at fault. Every element of a case has
// the same source, which means that a kernel mixing up its lanes would pass; the test after this
// one puts different values side by side.
TEST(complex_group_worked_values, hold_for_one_value_in_every_layout_both_byte_orders_and_without_axes) {
    for (auto const& row : get_worked_values()) {
        std::vector<value_bytes> const values{row.get_source()};
        value_bytes const expected = row.get_expected();
        // The source can be ignored, because just one value is in play and its result is known
        // beforehand.
        auto const expect = [&](std::byte const*, std::byte* destination) {
            std::memcpy(destination, expected.data(), expected.size());
        };
        for (auto const& c : get_cases(row.file_type, row.array_type, row.way))
            EXPECT_EQ(run_transfer_case(c, values, 0, expect), "") << row.describe();
        // The value -1 must be treated like big-endian: the dispatch may not take just the two
        // named orders and fall back to a plain copy for the rest.
        for (byte_order order : {byte_order::little_endian, byte_order::big_endian, static_cast<byte_order>(-1)})
            EXPECT_EQ(run_without_axes(row, order), "") << row.describe();
    }
}

// The values of one pair side by side, so that a vector step converts
// different documented values in its lanes and its tail.
TEST(complex_group_worked_values, hold_side_by_side_in_rows_with_a_vector_body_and_a_tail) {
    // The direction belongs in the key, because the same file and array types occur both ways,
    // with source and destination exchanged.
    std::map<std::tuple<int, int, int>, std::vector<worked_value>> pairs;
    for (auto const& row : get_worked_values())
        pairs[{static_cast<int>(row.file_type), static_cast<int>(row.array_type), static_cast<int>(row.way)}]
            .push_back(row);
    for (auto const& [key, rows] : pairs) {
        std::vector<value_bytes> sources;
        std::vector<value_bytes> expected;
        for (auto const& row : rows) {
            value_bytes const source = row.get_source();
            // Each source value is kept once, so that the search below has one answer. A repeated
            // row is no error as long as it asks for the same result.
            bool known = false;
            for (std::size_t i = 0; i < sources.size(); ++i)
                if (sources[i] == source) {
                    known = true;
                    EXPECT_EQ(expected[i], row.get_expected()) << "two results for one value: " << row.describe();
                }
            if (known) continue;
            sources.push_back(source);
            expected.push_back(row.get_expected());
        }
        // Finds the result by the source's bytes. Comparing bytes instead of numbers keeps NaNs
        // and the two zeros apart, which a floating-point comparison could not do.
        auto const expect = [&](std::byte const* source, std::byte* destination) {
            for (std::size_t i = 0; i < sources.size(); ++i)
                if (std::memcmp(sources[i].data(), source, sources[i].size()) == 0) {
                    std::memcpy(destination, expected[i].data(), expected[i].size());
                    return;
                }
            // Reached when the source element is none of those handed in, so a mistake in the
            // test's own set-up does not pass in silence.
            ADD_FAILURE() << "a source value outside the table";
        };
        // All rows under one key share their types and direction, so the first can speak for them.
        worked_value const& first = rows.front();
        // Repeats the cases with the start moved on by five values at a time, which brings other
        // values into the lanes and the tail. A pair with five values or fewer runs once, from 0.
        for (std::size_t start = 0; start < sources.size(); start += 5)
            for (auto const& c : get_cases(first.file_type, first.array_type, first.way))
                EXPECT_EQ(run_transfer_case(c, sources, start, expect), "");
    }
}

// Words are split at white space, and each is read as one hexadecimal byte, so "3C 00" gives two
// bytes. Extra spaces do no harm, and a word that does not begin as a hexadecimal number makes
// std::stoul throw.
std::vector<std::byte> parse_bytes(std::string const& text) {
    std::vector<std::byte> bytes;
    std::istringstream stream(text);
    std::string word;
    while (stream >> word) bytes.push_back(static_cast<std::byte>(std::stoul(word, nullptr, 16)));
    return bytes;
}

// File bytes as they lie in the file, whatever the host does with them.
struct file_bytes_example {
    numerical_type file_type;
    numerical_type array_type;
    direction way;
    byte_order order;
    // One entry for each file value, in the bits of the array type. For a real array the second
    // number is 0 and stands for nothing.
    std::vector<std::array<std::uint64_t, 2>> array_elements;  // real and imaginary bits
    std::string file_bytes;
};

// The leading space is needed, because the text is appended to another: without it the last byte
// before and the first one here would join into one word, and the example would have 15 bytes
// where 16 are due.
std::string const zeros_8 = " 00 00 00 00 00 00 00 00";

// The strings are written out by hand and not computed, so they hold the layout independently of
// the helpers that reverse bytes. In big-endian complex_float16, "3C 00 C0 00" is 1.0 and then
// -2.0. Reversing all four bytes at once would exchange the two parts.
std::vector<file_bytes_example> get_file_bytes_examples() {
    auto const le = byte_order::little_endian;
    auto const be = byte_order::big_endian;
    auto const reading = direction::reading;
    auto const writing = direction::writing;
    std::uint64_t const one_64 = f64(1.0);
    std::uint64_t const two_64 = f64(2.0);
    return {
        // complex_float16: each half swapped in place, the halves keep their places.
        {cf16, cf32, reading, be, {{f32(1.0f), f32(-2.0f)}}, "3C 00 C0 00"},
        {cf16, cf32, reading, le, {{f32(60 * 0x1p-24f), f32(192 * 0x1p-24f)}}, "3C 00 C0 00"},
        {cf16, cf16, reading, be, {{0x3C00, 0xC000}}, "3C 00 C0 00"},
        {cf16, cf16, reading, le, {{0x003C, 0x00C0}}, "3C 00 C0 00"},
        {cf16, boolean, writing, le, {{1, 0}, {0, 0}}, "00 3C 00 00 00 00 00 00"},
        {cf16, boolean, writing, be, {{1, 0}, {0, 0}}, "3C 00 00 00 00 00 00 00"},
        {cf16, uint16, writing, be, {{65535, 0}}, "7C 00 00 00"},
        {cf16, uint16, writing, le, {{65535, 0}}, "00 7C 00 00"},
        {cf16, float32, writing, le, {{f32(1.0f), 0}}, "00 3C 00 00"},
        {cf16, float32, writing, be, {{f32(1.0f), 0}}, "3C 00 00 00"},
        {cf16, int8, writing, be, {{0xFF, 0}}, "BC 00 00 00"},
        {cf16, cf32, writing, le, {{f32(1.0f), f32(-2.0f)}}, "00 3C 00 C0"},
        {cf16, cf32, writing, be, {{f32(1.0f), f32(-2.0f)}}, "3C 00 C0 00"},
        {cf16, cf16, writing, be, {{0x7C01, 0xFE01}}, "7C 01 FE 01"},
        // complex_float32: each 4-byte part reversed on its own.
        {cf32, cf32, reading, be, {{f32(1.0f), f32(2.0f)}}, "3F 80 00 00 40 00 00 00"},
        {cf32, cf64, reading, be, {{one_64, two_64}}, "3F 80 00 00 40 00 00 00"},
        {cf32, cf16, reading, be, {{0x3C00, 0x4000}}, "3F 80 00 00 40 00 00 00"},
        {cf32, cf32, reading, le, {{0x7FA00000, 0}}, "00 00 A0 7F 00 00 00 00"},
        {cf32, boolean, writing, le, {{1, 0}}, "00 00 80 3F 00 00 00 00"},
        {cf32, boolean, writing, be, {{1, 0}}, "3F 80 00 00 00 00 00 00"},
        {cf32, boolean, writing, le, {{0, 0}}, "00 00 00 00 00 00 00 00"},
        {cf32, boolean, writing, be, {{0, 0}}, "00 00 00 00 00 00 00 00"},
        {cf32, int16, writing, be, {{0x8000, 0}}, "C7 00 00 00 00 00 00 00"},
        {cf32, uint16, writing, le, {{65535, 0}}, "00 FF 7F 47 00 00 00 00"},
        {cf32, uint16, writing, be, {{65535, 0}}, "47 7F FF 00 00 00 00 00"},
        {cf32, float64, writing, le, {{one_64, 0}}, "00 00 80 3F 00 00 00 00"},
        {cf32, float64, writing, be, {{one_64, 0}}, "3F 80 00 00 00 00 00 00"},
        {cf32, float32, writing, be, {{0x7FA00000, 0}}, "7F A0 00 00 00 00 00 00"},
        {cf32, cf16, writing, le, {{0x3C00, 0xC000}}, "00 00 80 3F 00 00 00 C0"},
        {cf32, cf16, writing, be, {{0x3C00, 0xC000}}, "3F 80 00 00 C0 00 00 00"},
        {cf32, cf32, writing, le, {{f32(1.0f), f32(-2.0f)}}, "00 00 80 3F 00 00 00 C0"},
        {cf32, cf32, writing, be, {{f32(1.0f), f32(-2.0f)}}, "3F 80 00 00 C0 00 00 00"},
        {cf32, cf64, writing, le, {{one_64, f64(-2.0)}}, "00 00 80 3F 00 00 00 C0"},
        {cf32, cf64, writing, be, {{one_64, f64(-2.0)}}, "3F 80 00 00 C0 00 00 00"},
        // complex_float64: each 8-byte part reversed on its own.
        {cf64, cf64, reading, be, {{one_64, two_64}}, "3F F0 00 00 00 00 00 00 40 00 00 00 00 00 00 00"},
        {cf64, cf32, reading, be, {{f32(1.0f), f32(2.0f)}}, "3F F0 00 00 00 00 00 00 40 00 00 00 00 00 00 00"},
        {cf64, cf16, reading, be, {{0x3C00, 0x4000}}, "3F F0 00 00 00 00 00 00 40 00 00 00 00 00 00 00"},
        {cf64, boolean, writing, le, {{1, 0}}, "00 00 00 00 00 00 F0 3F" + zeros_8},
        {cf64, boolean, writing, be, {{1, 0}}, "3F F0 00 00 00 00 00 00" + zeros_8},
        {cf64, boolean, writing, le, {{0, 0}}, "00 00 00 00 00 00 00 00" + zeros_8},
        {cf64, boolean, writing, be, {{0, 0}}, "00 00 00 00 00 00 00 00" + zeros_8},
        {cf64, int16, writing, be, {{0x8000, 0}}, "C0 E0 00 00 00 00 00 00" + zeros_8},
        {cf64, uint16, writing, le, {{65535, 0}}, "00 00 00 00 E0 FF EF 40" + zeros_8},
        {cf64, uint16, writing, be, {{65535, 0}}, "40 EF FF E0 00 00 00 00" + zeros_8},
        {cf64, float16, writing, le, {{0x3C00, 0}}, "00 00 00 00 00 00 F0 3F" + zeros_8},
        {cf64, float16, writing, be, {{0x3C00, 0}}, "3F F0 00 00 00 00 00 00" + zeros_8},
        {cf64, float64, writing, be, {{0x7FF0000000000001, 0}}, "7F F0 00 00 00 00 00 01" + zeros_8},
        {cf64, cf16, writing, be, {{0x3C00, 0xC000}}, "3F F0 00 00 00 00 00 00 C0 00 00 00 00 00 00 00"},
        {cf64, cf32, writing, be, {{f32(1.0f), f32(-2.0f)}}, "3F F0 00 00 00 00 00 00 C0 00 00 00 00 00 00 00"},
        {cf64, cf64, writing, be, {{one_64, f64(-2.0)}}, "3F F0 00 00 00 00 00 00 C0 00 00 00 00 00 00 00"},
    };
}

// Unlike the tests that lay down file values through the reference, this one compares with literal
// bytes, so an error shared by the kernels and the test helpers would still be found.
TEST(complex_group_file_bytes, are_laid_out_as_documented) {
    for (auto const& e : get_file_bytes_examples()) {
        std::string const context = std::string(to_string(e.file_type)) + " file, " + to_string(e.array_type) +
                                    " array, byte order " + std::to_string(static_cast<int>(e.order)) + ", " +
                                    e.file_bytes;
        std::size_t const count = e.array_elements.size();
        std::size_t const file_size = reference::get_element_size(e.file_type);
        std::size_t const array_size = reference::get_element_size(e.array_type);
        std::vector<std::byte> const file_bytes = parse_bytes(e.file_bytes);
        // Guards against a slip in the table, such as a missing byte. It ends the test before the
        // copies below could run past the example's bytes.
        ASSERT_EQ(file_bytes.size(), count * file_size) << context;
        std::vector<std::byte> array_bytes;
        for (auto const& element : e.array_elements) {
            // The array side is in the host's order for both byte orders; the example's order
            // applies to the file bytes alone.
            value_bytes const value = make_value(e.array_type, element[0], element[1]);
            array_bytes.insert(array_bytes.end(), value.begin(), value.end());
        }
        // One guard element on each side; the file's values at an odd address.
        test_buffer file((count + 2) * file_size, 1);
        test_buffer array((count + 2) * array_size, 0);
        for (std::size_t k = 0; k < file.size(); ++k) file.data()[k] = static_cast<std::byte>(0xA5u ^ k);
        for (std::size_t k = 0; k < array.size(); ++k) array.data()[k] = static_cast<std::byte>(0x3Cu ^ k);
        // The region starts at element 1 of both sides and leaves element 0 and the last one
        // untouched. As file and array have the same extent and stride, one pair of vectors
        // describes them both.
        image_transfer_plan plan(image_transfer_shape({count}, 1, 1));
        plan.add(std::vector<std::uint64_t>{1}, std::vector<std::uint64_t>{1});
        std::vector<std::uint64_t> const extents{count + 2};
        std::vector<std::int64_t> const strides{1};
        if (e.way == direction::reading) {
            std::memcpy(file.data() + file_size, file_bytes.data(), file_bytes.size());
            // A copy of the array with its filling, over which the expected elements are laid, so
            // the comparison also shows a write into a guard element.
            bytes_t want(array.data(), array.data() + array.size());
            std::memcpy(want.data() + array_size, array_bytes.data(), array_bytes.size());
            auto const traversal = make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
            transfer_file_to_array(traversal, array.data(), e.array_type, file.data(), e.file_type, e.order);
            EXPECT_EQ(to_hex(array.data(), array.size()), to_hex(want.data(), want.size())) << context;
        } else {
            std::memcpy(array.data() + array_size, array_bytes.data(), array_bytes.size());
            bytes_t want(file.data(), file.data() + file.size());
            std::memcpy(want.data() + file_size, file_bytes.data(), file_bytes.size());
            auto const traversal = make_image_region_write_traversal(plan, extents, strides, extents, strides, 0);
            transfer_array_to_file(traversal, array.data(), e.array_type, file.data(), e.file_type, e.order);
            EXPECT_EQ(to_hex(file.data(), file.size()), to_hex(want.data(), want.size())) << context;
        }
    }
}

// Writing the same values natively and swapped gives file values that differ
// by the reversal of each part alone, for every array type.
TEST(complex_group_file_bytes, differ_between_byte_orders_by_the_reversal_of_each_part) {
    // The fixed seed makes a failure come back on the next run with the same values.
    std::mt19937_64 random(1313);
    // An odd count, so that both byte orders go through a tail as well as a vector body.
    constexpr std::uint64_t count = 41;
    for (auto file_type : complex_types) {
        std::size_t const file_size = reference::get_element_size(file_type);
        std::size_t const part_size = file_size / 2;
        for (auto array_type : reference::all_types) {
            std::size_t const array_size = reference::get_element_size(array_type);
            std::vector<std::byte> array(count * array_size);
            // Random bytes give the floating-point types NaNs and subnormals too, and the booleans
            // other bytes than 0 and 1. No expected value is needed, as the two results are
            // compared with each other.
            for (auto& b : array) b = static_cast<std::byte>(random());
            image_transfer_plan plan(image_transfer_shape({count}, 1, 1));
            plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
            std::vector<std::uint64_t> const extents{count};
            std::vector<std::int64_t> const strides{1};
            auto const traversal = make_image_region_write_traversal(plan, extents, strides, extents, strides, 0);
            std::vector<std::byte> native(count * file_size);
            std::vector<std::byte> swapped(count * file_size);
            transfer_array_to_file(traversal, array.data(), array_type, native.data(), file_type,
                                   byte_order::little_endian);
            transfer_array_to_file(traversal, array.data(), array_type, swapped.data(), file_type,
                                   byte_order::big_endian);
            for (std::size_t i = 0; i < count; ++i)
                for (std::size_t part = 0; part < 2; ++part)
                    for (std::size_t k = 0; k < part_size; ++k) {
                        // The start of one part, real or imaginary. In a complex_float32 file the
                        // imaginary part of value 0 starts at 4, so native byte 4 must equal
                        // swapped byte 7, byte 5 must equal byte 6, and so on.
                        std::size_t const at = i * file_size + part * part_size;
                        ASSERT_EQ(native[at + k], swapped[at + part_size - 1 - k])
                            << to_string(file_type) << " file, " << to_string(array_type) << " array, value " << i;
                    }
            // A complex array brings an imaginary part of its own; the check for zeros below is
            // for real arrays.
            if (reference::is_complex(array_type)) continue;
            // Checked on the bytes, so a negative zero, which would equal 0 as a number, does not
            // pass.
            for (std::size_t i = 0; i < count; ++i)
                for (std::size_t k = part_size; k < file_size; ++k)
                    ASSERT_EQ(native[i * file_size + k], std::byte{0})
                        << "the imaginary part of a real value is all zero bits: " << to_string(file_type)
                        << " file, " << to_string(array_type) << " array, value " << i;
        }
    }
}

// Five regions of three values; region k of the sorted order comes from file
// offset 3k and goes to array offset 3(4 - k).
TEST(complex_group_ranges, convert_exactly_the_regions_asked_for) {
    struct range {
        std::uint64_t first;
        std::uint64_t count;
    };
    // A middle part, the last region alone, all of them, and none. The range without regions must
    // leave the whole array as it was.
    constexpr range ranges[] = {{1, 3}, {4, 1}, {0, 5}, {2, 0}};
    image_transfer_plan plan(image_transfer_shape({3}, 1, 1));
    // Added out of order on purpose: the numbers in a range count the regions in the traversal's
    // sorted order and not in the order they were added. Region 1 has file offset 3 and array
    // offset 9, whichever place it had in the plan.
    for (std::uint64_t k : {2u, 4u, 0u, 3u, 1u})
        plan.add(std::vector<std::uint64_t>{3 * k}, std::vector<std::uint64_t>{3 * (4 - k)});
    std::vector<std::uint64_t> const extents{15};
    std::vector<std::int64_t> const strides{1};
    auto const traversal = make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
    for (auto file_type : complex_types) {
        auto const pool = transfer_test::make_value_pool(file_type);
        std::size_t const file_size = reference::get_element_size(file_type);
        // Just complex array types, since reading a complex file into a real array is refused.
        for (auto array_type : complex_types)
            for (byte_order order : {byte_order::little_endian, byte_order::big_endian})
                for (auto const& r : ranges) {
                    std::size_t const array_size = reference::get_element_size(array_type);
                    std::vector<std::byte> file(15 * file_size);
                    // The same values as in the file, but in the host's order, which is what the
                    // reference conversion takes. The file's copy may be reversed below.
                    std::vector<std::byte> host_values(15 * file_size);
                    for (std::size_t i = 0; i < 15; ++i) {
                        // Steps through the pool five values at a time from a start that depends
                        // on the type, and wraps at its end, so that neighbours in a region are
                        // not neighbours in the pool.
                        value_bytes const& value = pool[(i * 5 + static_cast<std::size_t>(file_type)) % pool.size()];
                        std::memcpy(host_values.data() + i * file_size, value.data(), file_size);
                        std::memcpy(file.data() + i * file_size, value.data(), file_size);
                        if (order != byte_order::little_endian)
                            reference::reverse_components(file_type, file.data() + i * file_size);
                    }
                    std::vector<std::byte> array(15 * array_size, std::byte{0x77});
                    std::vector<std::byte> want = array;
                    // Fills in just the regions asked for. With first 1 and count 3 these are
                    // regions 1 to 3, which go to array elements 9, 6 and 3 onwards, so elements 0
                    // to 2 and 12 to 14 must keep the filler.
                    for (std::uint64_t k = r.first; k < r.first + r.count; ++k)
                        for (std::uint64_t j = 0; j < 3; ++j)
                            reference::convert_element(file_type, host_values.data() + (3 * k + j) * file_size,
                                                       array_type, want.data() + (3 * (4 - k) + j) * array_size);
                    transfer_file_to_array_range(traversal, r.first, r.count, array.data(), array_type, file.data(),
                                                 file_type, order);
                    EXPECT_EQ(to_hex(array.data(), array.size()), to_hex(want.data(), want.size()))
                        << to_string(file_type) << " file, " << to_string(array_type) << " array, regions "
                        << r.first << " to " << r.first + r.count << ", byte order " << static_cast<int>(order);
                }
    }
}

// The caller compares the returned text with the expected message, which checks the kind of the
// exception as well: another kind comes back with a prefix, and a call that throws nothing comes
// back as a text that no message equals.
template <typename Error>
std::string get_refusal(std::function<void()> const& call) {
    try {
        call();
    } catch (Error const& error) {
        return error.what();
    } catch (std::exception const& error) {
        return std::string("another exception: ") + error.what();
    }
    return "nothing thrown";
}

// Real arrays are refused on reading whatever the axes, the byte order and
// the region count; an unknown array type is reported first; writing
// refuses only unknown types.
TEST(complex_group_refusals, come_before_any_value_moves_whatever_the_traversal) {
    std::vector<std::byte> file(64 * 16);
    std::vector<std::byte> array(64 * 16);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::byte>(i * 3 + 1);
    for (std::size_t i = 0; i < array.size(); ++i) array[i] = static_cast<std::byte>(i * 5 + 2);
    // Copies of both buffers, compared after all the refused calls. A call that converted even one
    // value before it threw would show there.
    auto const file_before = file;
    auto const array_before = array;

    // Each entry holds the reading and the writing traversal of one plan: one without axes, one
    // with the array walked backwards, and one without any region.
    std::vector<std::pair<image_region_traversal, image_region_traversal>> traversals;
    std::vector<std::uint64_t> const extents{16};
    std::vector<std::int64_t> const strides{1};
    std::vector<std::int64_t> const backwards{-1};
    {
        image_transfer_plan single(image_transfer_shape({}, 1, 1));  // no axes
        single.add(std::vector<std::uint64_t>{3}, std::vector<std::uint64_t>{5});
        single.add(std::vector<std::uint64_t>{7}, std::vector<std::uint64_t>{1});
        traversals.emplace_back(make_image_region_read_traversal(single, extents, strides, extents, strides, 0),
                                make_image_region_write_traversal(single, extents, strides, extents, strides, 0));
        // With stride -1 and base offset 15, array element 0 is the last in memory, and the eight
        // values of the region go to places 15 down to 8, so all of them stay inside the 16
        // elements.
        image_transfer_plan strided(image_transfer_shape({8}, 1, 1));  // array walked backwards
        strided.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
        traversals.emplace_back(make_image_region_read_traversal(strided, extents, strides, extents, backwards, 15),
                                make_image_region_write_traversal(strided, extents, strides, extents, backwards, 15));
        // With no regions there is nothing to convert, yet the types must still be checked, so the
        // refusal may not depend on a first value being reached.
        image_transfer_plan const empty(image_transfer_shape({8}, 1, 1));
        traversals.emplace_back(make_image_region_read_traversal(empty, extents, strides, extents, strides, 0),
                                make_image_region_write_traversal(empty, extents, strides, extents, strides, 0));
    }
    // Makes sure that the first plan really takes the path without axes; otherwise the test would
    // lose that case unnoticed.
    ASSERT_EQ(traversals[0].first.get_axes().get_count(), 0u);

    // The test counts on 15 naming no type. If the enumeration gains a type with that value,
    // another number has to be put here. The second value is -1, for a check that looks at the
    // upper bound alone.
    std::vector<numerical_type> unknown{static_cast<numerical_type>(15),
                                        static_cast<numerical_type>(static_cast<std::int32_t>(0xFFFFFFFFu))};
    for (auto file_type : complex_types)
        for (auto const& traversal : traversals)
            for (byte_order order : {byte_order::little_endian, byte_order::big_endian}) {
                // Named, not bound: the lambdas below capture them.
                image_region_traversal const& read_traversal = traversal.first;
                image_region_traversal const& write_traversal = traversal.second;
                // The three plans have 2, 1 and 0 regions. The range calls below start at half of
                // that and take the rest, which gives the ranges (1, 1), (0, 1) and (0, 0), all
                // within bounds, so that no complaint about the range can come instead.
                std::uint64_t const regions = read_traversal.get_offsets().get_region_count();
                for (auto array_type : real_types) {
                    std::string const context = std::string(to_string(file_type)) + " file, " +
                                                to_string(array_type) + " array, " + std::to_string(regions) +
                                                " regions";
                    EXPECT_EQ(get_refusal<unsupported_operation_error>([&] {
                                  transfer_file_to_array(read_traversal, array.data(), array_type, file.data(),
                                                         file_type, order);
                              }),
                              refused_conversion(file_type, array_type, true))
                        << context;
                    // The range call is an entry of its own and has to refuse in the same words,
                    // even where its range is empty.
                    EXPECT_EQ(get_refusal<unsupported_operation_error>([&] {
                                  transfer_file_to_array_range(read_traversal, regions / 2, regions - regions / 2,
                                                               array.data(), array_type, file.data(), file_type, order);
                              }),
                              refused_conversion(file_type, array_type, true))
                        << context;
                }
                // For an unknown array type both directions must throw invalid_argument. On
                // reading this also shows the order of the checks, because an unknown type is not
                // reported as an unsupported pair.
                for (auto array_type : unknown) {
                    EXPECT_EQ(get_refusal<std::invalid_argument>([&] {
                                  transfer_file_to_array(read_traversal, array.data(), array_type, file.data(),
                                                         file_type, order);
                              }),
                              unknown_type);
                    EXPECT_EQ(get_refusal<std::invalid_argument>([&] {
                                  transfer_array_to_file(write_traversal, array.data(), array_type, file.data(),
                                                         file_type, order);
                              }),
                              unknown_type);
                }
            }
    // This has to stand before the loop below, whose writes succeed and change the file buffer.
    EXPECT_EQ(file, file_before);
    EXPECT_EQ(array, array_before);

    // Every array type is written into every complex file type.
    for (auto file_type : complex_types)
        for (auto array_type : reference::all_types)
            for (auto const& [read_traversal, write_traversal] : traversals)
                EXPECT_NO_THROW(transfer_array_to_file(write_traversal, array.data(), array_type, file.data(),
                                                       file_type, byte_order::big_endian))
                    << to_string(file_type) << " file, " << to_string(array_type) << " array";
}

// float32 to float16 case by case, the thresholds in their order, on the
// magnitude bits; the rounding adds one to the kept bits.
std::uint16_t narrow_case_by_case(std::uint32_t x) {
    // Moves the sign from bit 31 to bit 15. It is set apart first, so that all the thresholds
    // below work on the magnitude alone.
    std::uint32_t const s = (x >> 16) & 0x8000u;
    std::uint32_t const a = x & 0x7FFFFFFFu;
    // The exponent is all ones: infinity if the fraction is zero, otherwise a NaN.
    if (a > 0x7F7FFFFFu) {
        if (a == 0x7F800000u) return static_cast<std::uint16_t>(s | 0x7C00u);
        // Sets the quiet bit and keeps the nine fraction bits below it. 0x7FA00000 keeps 0x100 and
        // gives 0x7F00. As the quiet bit is always set, a NaN whose kept bits are all zero can not
        // turn into infinity.
        return static_cast<std::uint16_t>(s | 0x7E00u | ((a >> 13) & 0x1FFu));
    }
    // From 65536 on, the exponent no longer fits. The values from 65520 up to there also end as
    // infinity, but through the rounding of the next case.
    if (a > 0x477FFFFFu) return static_cast<std::uint16_t>(s | 0x7C00u);
    if (a > 0x387FFFFFu) {
        std::uint32_t const e = a >> 23;
        // 112 is the difference of the exponent biases, 127 - 15. The magnitude is at least 2^-14
        // here, so e is 113 or more and the new exponent at least 1.
        std::uint32_t h = s | ((e - 112) << 10) | ((a >> 13) & 0x3FFu);
        // Bit 12 is worth half of the last kept bit. Above half rounds up, and exactly half rounds
        // up if the kept value is odd. The carry may run into the exponent: 0x477FF000 first gives
        // 0x7BFF, is an odd tie, and becomes 0x7C00, infinity.
        if (((a >> 12) & 1u) != 0 && ((a & 0xFFFu) != 0 || (h & 1u) != 0)) ++h;
        return static_cast<std::uint16_t>(h);
    }
    // From 2^-25, half of the smallest float16 subnormal, up to just below 2^-14. Here e lies
    // between 102 and 112, which keeps all the shifts below between 13 and 24.
    if (a > 0x32FFFFFFu) {
        // Puts in the leading 1 that float32 leaves out, because a subnormal result has to carry
        // it among its fraction bits.
        std::uint32_t const m = (a & 0x7FFFFFu) | 0x800000u;
        std::uint32_t const e = a >> 23;
        // For 0x33C00000, which is 1.5 * 2^-24, e is 103 and m is 0xC00000. The shift by 23 gives
        // 1, the bit below is set and nothing follows it, so the odd tie rounds up to 2.
        std::uint32_t h = s | (m >> (126 - e));
        std::uint32_t const round = (m >> (125 - e)) & 1u;
        std::uint32_t const below = m & ((1u << (125 - e)) - 1u);
        // The carry can reach the smallest normal number: 0x387FFFFF gives 0x3FF before the
        // rounding and 0x400 after it, which is the right pattern without further work.
        if (round != 0 && (below != 0 || (h & 1u) != 0)) ++h;
        return static_cast<std::uint16_t>(h);
    }
    // Less than 2^-25 is nearer to zero than to the smallest subnormal, so just the sign is left.
    return static_cast<std::uint16_t>(s);
}

// Every 257th float32 pattern (a stride prime to every power of two, so that
// every residue of the dropped bits comes up) and the neighbours of each
// threshold, against the case-by-case rule. All 2^32 patterns agree as well;
// that run takes too long to keep.
TEST(complex_group_half_precision, float32_patterns_narrow_by_the_case_by_case_rule) {
    // A 64-bit count, since the long loop below makes about 16.7 million checks.
    std::uint64_t failures = 0;
    auto const check = [&](std::uint32_t bits) {
        std::uint16_t const got = convert_float32_to_float16(std::bit_cast<float>(bits));
        // A right result leaves before the count is touched. A wrong one is counted, but after the
        // twentieth no more messages are printed, so a broken conversion does not flood the
        // output.
        if (got == narrow_case_by_case(bits) || ++failures > 20) return;
        ADD_FAILURE() << std::hex << bits << " gives " << got << ", expected " << narrow_case_by_case(bits);
    };
    // Nine patterns for each threshold and sign, from four below to four above it. 0x477FEFFF is
    // not a threshold of the rule above but the last pattern that still rounds down to 65504.
    for (std::uint32_t threshold : {0x7F7FFFFFu, 0x7F800000u, 0x477FFFFFu, 0x387FFFFFu, 0x32FFFFFFu, 0x477FEFFFu})
        for (std::uint32_t sign : {0u, 0x80000000u})
            for (std::uint32_t step = 0; step < 9; ++step) check((threshold | sign) + step - 4);
    // The counter has 64 bits because a 32-bit one would wrap around before it reached 2^32, and
    // the loop would not end.
    for (std::uint64_t x = 0; x < (std::uint64_t{1} << 32); x += 257) check(static_cast<std::uint32_t>(x));
    EXPECT_EQ(failures, 0u);
}

// Every float16 word through the kernels of the three groups, in rows long
// enough for their vector loops, against the table method.
TEST(complex_group_half_precision, every_float16_word_widens_by_the_table_method_through_the_kernels) {
    // Gives bits and not a float, so that NaN patterns can be compared and are not altered by
    // being passed on as numbers.
    auto const widen = [](std::uint32_t word) {
        return std::bit_cast<std::uint32_t>(convert_float16_to_float32_by_tables(static_cast<std::uint16_t>(word)));
    };
    constexpr std::uint64_t count = 32768;  // complex values, two words each
    std::vector<std::uint16_t> words(2 * count);
    // Word w stands at index w, so complex value i holds the words 2i and 2i + 1. In the results
    // too, the index of a part is the word it came from.
    for (std::uint32_t w = 0; w < 65536; ++w) words[w] = static_cast<std::uint16_t>(w);
    std::vector<std::uint16_t> swapped_words(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) swapped_words[i] = __builtin_bswap16(words[i]);

    image_transfer_plan plan(image_transfer_shape({count}, 1, 1));
    plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
    std::vector<std::uint64_t> const extents{count};
    std::vector<std::int64_t> const strides{1};
    auto const read_traversal = make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
    std::vector<std::uint64_t> const real_extents{2 * count};
    // The same words seen as 65536 real values instead of 32768 complex ones, which needs a plan
    // and extents of twice the length.
    image_transfer_plan real_plan(image_transfer_shape({2 * count}, 1, 1));
    real_plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
    auto const real_write_traversal =
        make_image_region_write_traversal(real_plan, real_extents, strides, real_extents, strides, 0);
    auto const write_traversal = make_image_region_write_traversal(plan, extents, strides, extents, strides, 0);

    // The way to float64 goes through the float32 result and the reference, which makes NaNs
    // quiet: 0x7C01 becomes 0x7F802000 and then 0x7FF8040000000000.
    auto const widen_64 = [](std::uint32_t bits) {
        return reference::convert_float_bits(bits, numerical_type::float32, numerical_type::float64);
    };
    int failures = 0;
    auto const check = [&](std::uint64_t got, std::uint64_t expected, char const* path, std::uint32_t word) {
        if (got == expected || ++failures > 20) return;
        ADD_FAILURE() << std::hex << path << ": word " << word << " gives " << got << ", expected " << expected;
    };
    for (byte_order order : {byte_order::little_endian, byte_order::big_endian}) {
        auto const& file = order == byte_order::little_endian ? words : swapped_words;
        // Received as unsigned integers, to compare bit for bit. The transfer is given the element
        // type separately and needs just the memory.
        std::vector<std::uint32_t> as_float32(2 * count);
        std::vector<std::uint64_t> as_float64(2 * count);
        transfer_file_to_array(read_traversal, as_float32.data(), cf32, file.data(), cf16, order);
        transfer_file_to_array(read_traversal, as_float64.data(), cf64, file.data(), cf16, order);
        for (std::uint32_t w = 0; w < 65536; ++w) {
            check(as_float32[w], widen(w), "complex_float16 file read", w);
            check(as_float64[w], widen_64(widen(w)),
                  "complex_float16 file read into complex_float64", w);
        }
    }
    // Each of the 65536 real values becomes a complex one of two float32 parts, so the result of
    // word w is at 2w and its zero imaginary part at 2w + 1.
    std::vector<std::uint32_t> from_float16(4 * count);
    transfer_array_to_file(real_write_traversal, words.data(), float16, from_float16.data(), cf32,
                           byte_order::little_endian);
    std::vector<std::uint64_t> from_complex_float16(2 * count);
    transfer_array_to_file(write_traversal, words.data(), cf16, from_complex_float16.data(), cf64,
                           byte_order::little_endian);
    for (std::uint32_t w = 0; w < 65536; ++w) {
        check(from_float16[2 * w], widen(w), "float16 array written", w);
        check(from_float16[2 * w + 1], 0, "float16 array written, imaginary part", w);
        check(from_complex_float16[w], widen_64(widen(w)),
              "complex_float16 array written into complex_float64", w);
    }
    EXPECT_EQ(failures, 0);
}

// A dense sample of float32 patterns (every rounding case of the dropped
// bits for every sign, exponent and kept fraction) through the kernels that
// narrow into float16, against the case-by-case rule.
TEST(complex_group_half_precision, float32_patterns_narrow_by_the_case_by_case_rule_through_the_kernels) {
    std::vector<std::uint32_t> patterns;
    // What the 13 dropped bits can mean for the rounding: nothing, just above nothing, just below
    // half, exactly half, just above half, and all ones.
    std::uint32_t const dropped[] = {0x0000, 0x0001, 0x0FFF, 0x1000, 0x1001, 0x1FFF};
    for (std::uint32_t top = 0; top < (1u << 19); ++top)
        for (auto low : dropped) patterns.push_back((top << 13) | low);
    // Where the result is a subnormal, more than 13 bits are dropped, and random patterns add
    // other mixtures there. The seed is fixed, so the patterns are the same in each run.
    std::mt19937 random(77);
    for (int i = 0; i < (1 << 16); ++i) patterns.push_back(static_cast<std::uint32_t>(random()));
    // The patterns are taken in pairs as complex values, so their number must be even. It is even
    // with the present numbers; this keeps it so if they change.
    if (patterns.size() % 2 != 0) patterns.push_back(0x7F800000u);
    std::uint64_t const count = patterns.size() / 2;

    image_transfer_plan plan(image_transfer_shape({count}, 1, 1));
    plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
    std::vector<std::uint64_t> const extents{count};
    std::vector<std::int64_t> const strides{1};
    auto const read_traversal = make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
    auto const write_traversal = make_image_region_write_traversal(plan, extents, strides, extents, strides, 0);

    std::vector<std::uint32_t> swapped(patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) swapped[i] = __builtin_bswap32(patterns[i]);
    std::vector<std::uint16_t> read_native(patterns.size());
    std::vector<std::uint16_t> read_swapped(patterns.size());
    std::vector<std::uint16_t> written(patterns.size());
    // Three ways through the kernels: a file read in the host's order, a file read with its bytes
    // reversed, and an array written. All three must give the same words for the same patterns.
    transfer_file_to_array(read_traversal, read_native.data(), cf16, patterns.data(), cf32, byte_order::little_endian);
    transfer_file_to_array(read_traversal, read_swapped.data(), cf16, swapped.data(), cf32, byte_order::big_endian);
    transfer_array_to_file(write_traversal, patterns.data(), cf32, written.data(), cf16, byte_order::little_endian);
    int failures = 0;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        std::uint16_t const expected = narrow_case_by_case(patterns[i]);
        for (auto const* got : {&read_native, &read_swapped, &written}) {
            // Goes on to the next of the three results for the same pattern, so one wrong path
            // does not hide another. Failures after the twentieth are counted but not printed.
            if ((*got)[i] == expected || ++failures > 20) continue;
            ADD_FAILURE() << std::hex << patterns[i] << " gives " << (*got)[i] << ", expected " << expected;
        }
    }
    EXPECT_EQ(failures, 0) << "of " << patterns.size() << " patterns";
}

// Values that raise every floating-point exception in an arithmetic
// conversion to float16: inexact, underflowing, overflowing, signalling.
std::vector<std::uint32_t> get_exceptional_float32_values() {
    std::vector<std::uint32_t> values;
    for (int i = 0; i < 37; ++i) {
        // 1.0001 is inexact, 1e-10 underflows, 70000 overflows, and 0x7FA00000 and 0xFFBFFFFF are
        // signalling NaNs. With seven values in turn over 37 places, each comes at least five
        // times and at changing positions, in vector steps as well as in the tail.
        std::uint32_t const cases[] = {f32(1.0001f), f32(1e-10f), f32(70000.0f), 0x7FA00000, 0x00000001,
                                       f32(-3e-6f), 0xFFBFFFFF};
        values.push_back(cases[i % 7]);
    }
    return values;
}

// Runs a contiguous transfer of the values and answers which floating-point
// exception flags it raised.
int get_raised_flags(numerical_type file_type, numerical_type array_type, direction way,
                     std::vector<std::uint32_t> const& values) {
    // The number of whole source elements that the 4-byte words hold: 37 words are 37 float32 or
    // complex_float16 values, 74 float16 values, or 18 complex_float32 values with the last word
    // left over.
    std::uint64_t const count = values.size() * 4 / reference::get_element_size(way == direction::reading ? file_type
                                                                                                           : array_type);
    // Sixteen bytes is the size of the largest element, complex_float64, so the buffer is large
    // enough for any destination type.
    std::vector<std::byte> destination(count * 16);
    image_transfer_plan plan(image_transfer_shape({count}, 1, 1));
    plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
    std::vector<std::uint64_t> const extents{count};
    std::vector<std::int64_t> const strides{1};
    // What happened earlier must not count. The flags belong to the calling thread, so just what
    // runs on this thread is seen, and that includes the making of the traversal below.
    std::feclearexcept(FE_ALL_EXCEPT);
    if (way == direction::reading) {
        auto const traversal = make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
        transfer_file_to_array(traversal, destination.data(), array_type, values.data(), file_type,
                               byte_order::little_endian);
    } else {
        auto const traversal = make_image_region_write_traversal(plan, extents, strides, extents, strides, 0);
        transfer_array_to_file(traversal, values.data(), array_type, destination.data(), file_type,
                               byte_order::little_endian);
    }
    // Read right after the transfer, before any other arithmetic could add a flag; then cleared,
    // so that nothing is left for the code that follows.
    int const raised = std::fetestexcept(FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
    return raised;
}

// Narrowing into float16 and widening out of it work on bits alone: neither
// raises a floating-point exception flag, whatever the values.
TEST(complex_group_half_precision, converts_without_raising_floating_point_exceptions) {
    auto const values = get_exceptional_float32_values();
    std::vector<std::uint32_t> words;  // the same bits as pairs of float16 words
    // Setting the lowest bit of both halves keeps either word from being zero. 0x00000001 becomes
    // two smallest subnormals, and 0x7FA00000 becomes a NaN beside a smallest subnormal.
    for (auto v : values) words.push_back(v | 0x00010001u);
    struct pair {
        numerical_type file_type;
        numerical_type array_type;
        direction way;
        // Points to one of the two vectors above, which outlive the table, so nothing is copied.
        std::vector<std::uint32_t> const* values;
    };
    // The three entries with values narrow float32 to float16 and the three with words widen
    // float16 to float32. Conversions from or to complex_float64 are not listed, so this test says
    // nothing about their flags.
    pair const pairs[] = {
        {cf32, cf16, direction::reading, &values},   {cf16, float32, direction::writing, &values},
        {cf16, cf32, direction::writing, &values},   {cf16, cf32, direction::reading, &words},
        {cf32, float16, direction::writing, &words}, {cf32, cf16, direction::writing, &words},
    };
    for (auto const& p : pairs)
        EXPECT_EQ(get_raised_flags(p.file_type, p.array_type, p.way, *p.values), 0)
            << to_string(p.file_type) << " file, " << to_string(p.array_type) << " array";
}

// The same for the float32 rows of float16 files and arrays, which the
// processor's half-precision instructions convert.
TEST(complex_group_half_precision, converts_float32_rows_without_raising_floating_point_exceptions) {
    auto const values = get_exceptional_float32_values();
    // Both calls narrow the same values, once as an array written into a file and once as a file
    // read into an array, so neither direction may leave a flag behind.
    EXPECT_EQ(get_raised_flags(float16, float32, direction::writing, values), 0);
    EXPECT_EQ(get_raised_flags(float32, float16, direction::reading, values), 0);
}

}  // namespace
}  // namespace nurvel
