// The binary16 <-> binary32 conversions against a bit-level model of IEEE
// rounding: table samples, documented values, every float16 word, and a
// dense sample of float32 patterns with every rounding case.

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "transfer/float16_rows.hpp"
#include "transfer/half_precision.hpp"
#include "transfer/half_precision_tables.hpp"
#include "transfer/reference_conversion.hpp"

namespace nurvel {
namespace {

// Returns the bit pattern, because a float comparison would report two identical NaNs as different
// and could not tell -0 from +0.
std::uint32_t to_float32_bits(std::uint16_t word) { return std::bit_cast<std::uint32_t>(convert_float16_to_float32(word)); }

std::uint16_t to_float16(std::uint32_t bits) { return convert_float32_to_float16(std::bit_cast<float>(bits)); }

// Built at compile time: no start-up step fills them.
static_assert(half_precision_tables::float16_mantissa_table[1] == 0x33800000u);
static_assert(half_precision_tables::float16_exponent_table[63] == 0xC7800000u);

// The entries are made to be added. For 0x3C00 the upper six bits are 15, offset 1024 selects
// 0x38000000, and 15 << 23 is 0x07800000; the sum 0x3F800000 is 1.0.
TEST(half_precision_tables, hold_the_sample_entries_and_the_offset_and_exponent_rules) {
    using namespace half_precision_tables;
    // 2048 * 4 + 64 * 4 + 64 * 2 bytes make 8576, so a wider element type or one more entry
    // changes the sum.
    EXPECT_EQ(sizeof(float16_offset_table) + sizeof(float16_exponent_table) + sizeof(float16_mantissa_table), 8576u);
    EXPECT_EQ(float16_mantissa_table[0], 0u);
    // Below index 1024 an entry is i * 2^-24 as a normalised float32. Index 3 is 1.5 * 2^-23,
    // hence exponent field 104 and the upper fraction bit: 0x34400000.
    EXPECT_EQ(float16_mantissa_table[1], 0x33800000u);
    EXPECT_EQ(float16_mantissa_table[2], 0x34000000u);
    EXPECT_EQ(float16_mantissa_table[3], 0x34400000u);
    EXPECT_EQ(float16_mantissa_table[512], 0x38000000u);
    EXPECT_EQ(float16_mantissa_table[1023], 0x387FC000u);
    // From 1024 on the entry is 0x38000000 + ((i - 1024) << 13). The constant is 112 << 23, where
    // 112 is the difference between the exponent biases 127 and 15.
    EXPECT_EQ(float16_mantissa_table[1024], 0x38000000u);
    EXPECT_EQ(float16_mantissa_table[1025], 0x38002000u);
    EXPECT_EQ(float16_mantissa_table[2047], 0x387FE000u);
    for (std::uint32_t i = 0; i < 64; ++i) {
        // Indices 0 and 32 are exponent zero with either sign, which needs the subnormal half of
        // the mantissa table; the other exponents use the half that starts at 1024.
        EXPECT_EQ(float16_offset_table[i], (i == 0 || i == 32) ? 0u : 1024u) << i;
        std::uint32_t expected = 0;
        if (i >= 1 && i <= 30) expected = i << 23;
        // 31 << 23 would widen to exponent field 143, a finite number. 0x47800000 plus the
        // 0x38000000 of the mantissa table gives 0x7F800000, so infinities and NaNs keep an
        // exponent of all ones.
        if (i == 31) expected = 0x47800000u;
        if (i == 32) expected = 0x80000000u;
        if (i >= 33 && i <= 62) expected = 0x80000000u + ((i - 32) << 23);
        if (i == 63) expected = 0xC7800000u;
        EXPECT_EQ(float16_exponent_table[i], expected) << i;
    }
}

TEST(convert_float32_to_float16, gives_the_documented_words) {
    struct row {
        std::uint32_t float32;
        std::uint16_t float16;
    };
    // 65520 lies halfway between 65504 and 65536, and that tie goes to infinity. A NaN keeps its
    // ten upper fraction bits and gains the quiet bit: the fraction of 0x7FA00000 shifted right by
    // 13 is 0x100, which together with 0x200 makes 0x7F00.
    row const rows[] = {
        {std::bit_cast<std::uint32_t>(65504.0f), 0x7BFF},
        {0x477FEFFF, 0x7BFF},  // 65519.996
        {std::bit_cast<std::uint32_t>(65520.0f), 0x7C00},
        {std::bit_cast<std::uint32_t>(65536.0f), 0x7C00},
        {0xFF800000, 0xFC00},
        {0x7F800000, 0x7C00},
        {std::bit_cast<std::uint32_t>(1.0f), 0x3C00},
        {0x3F801000, 0x3C00},  // 1 + 2^-11, a tie
        {0x3F803000, 0x3C02},  // 1 + 3 * 2^-11, a tie
        {0x3F801001, 0x3C01},  // 1 + 2^-11 + 2^-23
        {0x38800000, 0x0400},  // 2^-14
        {0x33800000, 0x0001},  // 2^-24
        {0x33000000, 0x0000},  // 2^-25, a tie to the even zero
        {0xB3000000, 0x8000},
        {0x33000001, 0x0001},
        {0x32800000, 0x0000},  // 2^-26
        {0x387FFFFF, 0x0400},
        {0x80000000, 0x8000},
        {0x00000000, 0x0000},
        {0x7FC00000, 0x7E00},
        {0x7F800001, 0x7E00},
        {0x7FA00000, 0x7F00},
        {0x7F802000, 0x7E01},
        {0xFFFFFFFF, 0xFFFF},
        {0x47800000, 0x7C00},
        {0x7F7FFFFF, 0x7C00},
        {0x00000001, 0x0000},
        {0x33400000, 0x0001},  // 0.75 * 2^-24
        {0x33C00000, 0x0002},  // 1.5 * 2^-24, a tie rounding up to even
        {0x34200000, 0x0002},  // 2.5 * 2^-24, a tie rounding down to even
        {0x33A00000, 0x0001},  // 1.25 * 2^-24
        {0x387FC000, 0x03FF},  // the largest subnormal
        {0x387FE000, 0x0400},  // halfway from it to the smallest normal
    };
    for (auto const& r : rows) {
        EXPECT_EQ(to_float16(r.float32), r.float16) << std::hex << r.float32;
        // The later tests take their expectations from the reference model, so it is held to the
        // same literal words here.
        EXPECT_EQ(reference::float32_to_float16(r.float32), r.float16) << "reference, " << std::hex << r.float32;
    }
}

TEST(convert_float16_to_float32, gives_the_documented_values) {
    struct row {
        std::uint16_t float16;
        std::uint32_t float32;
    };
    // 0x7C01 stays signalling when widened: its fraction bit moves up to 0x2000 and no quiet bit
    // is added. The quieting happens on the way back to float16.
    row const rows[] = {{0x0001, 0x33800000}, {0x03FF, 0x387FC000}, {0x0400, 0x38800000}, {0x3C00, 0x3F800000},
                        {0x7BFF, 0x477FE000}, {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000}, {0x8000, 0x80000000},
                        {0x7E00, 0x7FC00000}, {0x7C01, 0x7F802000}, {0x0000, 0x00000000}, {0xFFFF, 0xFFFFE000}};
    for (auto const& r : rows) {
        EXPECT_EQ(to_float32_bits(r.float16), r.float32) << std::hex << r.float16;
        EXPECT_EQ(reference::float16_to_float32(r.float16), r.float32) << "reference, " << std::hex << r.float16;
    }
}

TEST(half_precision, every_float16_word_widens_exactly_and_comes_back) {
    int failures = 0;
    // The counter is wider than 16 bits because a std::uint16_t would wrap to 0 and never reach
    // 65536. The loop stops early once 20 failures are counted, to keep the log short.
    for (std::uint32_t word = 0; word < 65536 && failures < 20; ++word) {
        auto const h = static_cast<std::uint16_t>(word);
        std::uint32_t const widened = to_float32_bits(h);
        if (widened != reference::float16_to_float32(h)) {
            ADD_FAILURE() << std::hex << "widening " << word << " gives " << widened << ", expected "
                          << reference::float16_to_float32(h);
            ++failures;
        }
        if (widened != std::bit_cast<std::uint32_t>(convert_float16_to_float32_by_tables(h))) {
            ADD_FAILURE() << std::hex << "widening " << word << " differs from the table method";
            ++failures;
        }
        // Narrowing quiets such a NaN, so the word cannot come back unchanged: 0x7C01 returns as
        // 0x7E01. The test for a nonzero fraction keeps the infinities out.
        bool const signalling = (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0 && (h & 0x0200) == 0;
        std::uint16_t const expected = signalling ? static_cast<std::uint16_t>(h | 0x0200) : h;
        if (to_float16(widened) != expected) {
            ADD_FAILURE() << std::hex << "the round trip of " << word << " gives " << to_float16(widened);
            ++failures;
        }
    }
}

// Every 2^12-th pattern; for every combination of the sign, the exponent and
// the ten kept fraction bits, the dropped bits at each rounding case; random
// patterns among the float16 subnormals; and the neighbours of every boundary.
TEST(convert_float32_to_float16, agrees_with_round_to_nearest_even_on_a_dense_sample) {
    std::vector<std::uint32_t> patterns;
    // The counter has 64 bits because the bound 2^32 does not fit 32. 0x5A5 is below the step of
    // 0x1000, so the addition never carries into the stepped bits.
    for (std::uint64_t x = 0; x < (std::uint64_t{1} << 32); x += std::uint64_t{1} << 12)
        patterns.push_back(static_cast<std::uint32_t>(x) + 0x5A5u);
    // Narrowing to a normal float16 drops 13 bits, whose halfway point is 0x1000. The values are
    // exact, just above exact, just below the tie, the tie, just above it, and the largest
    // remainder.
    std::uint32_t const dropped[] = {0x0000, 0x0001, 0x0FFF, 0x1000, 0x1001, 0x1FFF};
    for (std::uint32_t top = 0; top < (1u << 19); ++top)
        for (auto low : dropped) patterns.push_back((top << 13) | low);
    std::mt19937 random(2024);
    for (int i = 0; i < (1 << 18); ++i) {
        // Exponent fields 102 to 112 run from 2^-25 to just below 2^-14. There the result is
        // rounded on the fixed grid of 2^-24, so the number of dropped bits grows as the value
        // shrinks.
        std::uint32_t const exponent = 102 + random() % 11;
        patterns.push_back(((random() & 1u) << 31) | (exponent << 23) | (random() & 0x7FFFFFu));
    }
    std::uint32_t const boundaries[] = {0x7F800000, 0x47800000, 0x477FF000, 0x477FE000, 0x38800000, 0x387FF000,
                                        0x33000000, 0x33800000, 0x00800000, 0x3F800000, 0x3F801000, 0x3F803000};
    // Subtracting 4 from steps 0 to 8 covers the four patterns below a boundary, the boundary
    // itself and the four above it, with either sign.
    for (auto boundary : boundaries)
        for (std::uint32_t sign : {0u, 0x80000000u})
            for (std::uint32_t step = 0; step < 9; ++step) patterns.push_back((boundary | sign) + step - 4);

    int failures = 0;
    for (auto x : patterns) {
        if (to_float16(x) == reference::float32_to_float16(x)) continue;
        if (++failures <= 20)
            ADD_FAILURE() << std::hex << x << " gives " << to_float16(x) << ", expected "
                          << reference::float32_to_float16(x);
    }
    EXPECT_EQ(failures, 0) << "of " << patterns.size() << " patterns";

    // The vector instructions of processors that have them, on whole rows
    // with a tail, give the same words.
    if (!has_float16_instructions()) GTEST_SKIP() << "no F16C instructions";
    // Five more than a multiple of 8, the number of floats in a 256-bit vector, leaves a partial
    // vector at the end of the row.
    patterns.resize(patterns.size() / 8 * 8 + 5);
    std::vector<std::uint16_t> words(patterns.size());
    convert_float32_to_float16_row_with_f16c(reinterpret_cast<std::byte*>(words.data()),
                                             reinterpret_cast<std::byte const*>(patterns.data()), patterns.size());
    failures = 0;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (words[i] == reference::float32_to_float16(patterns[i])) continue;
        if (++failures <= 20)
            ADD_FAILURE() << std::hex << "F16C: " << patterns[i] << " gives " << words[i] << ", expected "
                          << reference::float32_to_float16(patterns[i]);
    }
    EXPECT_EQ(failures, 0) << "of " << patterns.size() << " patterns, by the vector instructions";
}

#if defined(__x86_64__)
// Neither conversion reads the floating-point environment: with rounding
// toward zero and subnormals flushed and read as zero, every result stays.
TEST(half_precision, does_not_depend_on_the_rounding_mode_or_the_flush_settings) {
    // 0x1A5B puts the dropped bits above the halfway point of 0x1000, so the rounding modes
    // disagree: 0x3F801A5B must give 0x3C01, where rounding toward zero would give 0x3C00.
    std::vector<std::uint32_t> patterns;
    for (std::uint64_t x = 0; x < (std::uint64_t{1} << 32); x += std::uint64_t{1} << 14)
        patterns.push_back(static_cast<std::uint32_t>(x) + 0x1A5Bu);
    // The added 0x1000 stays below half a step of the subnormal grid, which is at least 0x4000
    // here, so the word must come back. Word 0 becomes a float32 subnormal.
    for (std::uint32_t word = 0; word < 0x400; ++word) patterns.push_back(reference::float16_to_float32(word) + 0x1000u);
    patterns.push_back(0x33000001);
    patterns.push_back(0x387FE000);
    // The patterns are ready before the mode changes, and the expected words are computed after it
    // is restored, so that the reference model runs under the normal settings.
    unsigned const saved = _mm_getcsr();
    _mm_setcsr(saved | 0x6000u | 0x8000u | 0x0040u);  // toward zero, flush to zero, denormals are zero
    std::vector<std::uint32_t> widened(65536);
    for (std::uint32_t word = 0; word < 65536; ++word) widened[word] = to_float32_bits(static_cast<std::uint16_t>(word));
    std::vector<std::uint16_t> narrowed(patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) narrowed[i] = to_float16(patterns[i]);
    std::vector<std::uint16_t> narrowed_by_rows(patterns.size());
    if (has_float16_instructions())
        convert_float32_to_float16_row_with_f16c(reinterpret_cast<std::byte*>(narrowed_by_rows.data()),
                                                 reinterpret_cast<std::byte const*>(patterns.data()), patterns.size());
    _mm_setcsr(saved);

    int failures = 0;
    for (std::uint32_t word = 0; word < 65536; ++word)
        if (widened[word] != reference::float16_to_float32(static_cast<std::uint16_t>(word)) && ++failures <= 10)
            ADD_FAILURE() << std::hex << "widening " << word << " gives " << widened[word];
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        std::uint16_t const expected = reference::float32_to_float16(patterns[i]);
        if (narrowed[i] != expected && ++failures <= 10)
            ADD_FAILURE() << std::hex << "narrowing " << patterns[i] << " gives " << narrowed[i];
        if (has_float16_instructions() && narrowed_by_rows[i] != expected && ++failures <= 10)
            ADD_FAILURE() << std::hex << "F16C narrowing " << patterns[i] << " gives " << narrowed_by_rows[i];
    }
    EXPECT_EQ(failures, 0);
}
#endif

}  // namespace
}  // namespace nurvel
