/*
 * Checks the translation between numerical types and the pair of sample format and bits per sample
 * that a TIFF page stores. One table drives both directions, and the other tests feed in pairs and
 * enumeration values that have no counterpart. A missing code is 0 and a missing type is -1.
 */
#include "formats/tiff/tiff_sample_mapping.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace nurvel::tiff {
namespace {

// A sample_format of 0 marks a type that can not be stored. For complex types the bits count both
// parts, as in 2 * 32 = 64.
struct mapping_case {
    numerical_type type;
    std::uint16_t sample_format;
    std::uint16_t bits_per_sample;
};

// The whole table, boolean and complex_float16 without a code.
mapping_case const mapping[] = {
    {numerical_type::boolean, 0, 0},          {numerical_type::int8, 2, 8},
    {numerical_type::uint8, 1, 8},            {numerical_type::int16, 2, 16},
    {numerical_type::uint16, 1, 16},          {numerical_type::int32, 2, 32},
    {numerical_type::uint32, 1, 32},          {numerical_type::int64, 2, 64},
    {numerical_type::uint64, 1, 64},          {numerical_type::float16, 3, 16},
    {numerical_type::float32, 3, 32},         {numerical_type::float64, 3, 64},
    {numerical_type::complex_float16, 0, 0},  {numerical_type::complex_float32, 6, 64},
    {numerical_type::complex_float64, 6, 128},
};

TEST(tiff_sample_mapping, maps_every_type_both_ways) {
    for (auto const& entry : mapping) {
        SCOPED_TRACE(to_string(entry.type));
        EXPECT_EQ(get_sample_format(entry.type), entry.sample_format);
        EXPECT_EQ(get_bits_per_sample(entry.type), entry.bits_per_sample);
        EXPECT_EQ(has_tiff_sample_format(entry.type), entry.sample_format != 0);
        // Rows without a code are skipped, since two types share the pair 0, 0 and it could not
        // lead back to either.
        if (entry.sample_format != 0) {
            EXPECT_EQ(get_numerical_type(entry.bits_per_sample, entry.sample_format), entry.type);
        }
    }
}

TEST(tiff_sample_mapping, has_no_type_for_pairs_outside_the_table) {
    struct pair_case {
        std::uint16_t bits;
        std::uint16_t format;
    };
    // Complex integers (5), undefined (4), complex float16 (6 with 32 bits),
    // 1- and 12-bit samples and widths no type has.
    pair_case const pairs[] = {{16, 5}, {32, 5}, {8, 4}, {32, 6}, {1, 1}, {12, 1}, {24, 3}, {128, 3},
                               {16, 0}, {8, 7}, {0, 1}};
    // The bits come first here and in get_numerical_type, the reverse of mapping_case.
    for (auto const& pair : pairs)
        EXPECT_EQ(static_cast<int>(get_numerical_type(pair.bits, pair.format)), -1) << pair.bits << " " << pair.format;
}

TEST(tiff_sample_mapping, values_outside_the_enumeration_have_no_code) {
    // -1 is also what get_numerical_type answers for an unknown pair, so that answer can be passed
    // on and yields no code.
    for (int value : {-1, 15, 1000}) {
        EXPECT_FALSE(has_tiff_sample_format(static_cast<numerical_type>(value)));
        EXPECT_EQ(get_sample_format(static_cast<numerical_type>(value)), 0);
        EXPECT_EQ(get_bits_per_sample(static_cast<numerical_type>(value)), 0);
    }
}

}  // namespace
}  // namespace nurvel::tiff
