// The vector forms of the half-precision conversions against their scalar
// definitions.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transfer/float16_rows.hpp"
#include "transfer/half_precision.hpp"
#include "transfer/half_precision_tables.hpp"

namespace nurvel {
namespace {

TEST(float16_conversion, arithmetic_form_equals_the_tables_for_every_word) {
    for (std::uint32_t h = 0; h < 65536; ++h) {
        auto const word = static_cast<std::uint16_t>(h);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(convert_float16_to_float32(word)),
                  std::bit_cast<std::uint32_t>(convert_float16_to_float32_by_tables(word)))
            << std::hex << h;
    }
}

TEST(float16_rows, f16c_row_gives_the_bits_of_the_scalar_rule) {
    if (!has_float16_instructions()) GTEST_SKIP() << "this processor has no F16C instructions";
    // A sweep over every 4099th bit pattern reaches every exponent, both signs
    // and NaN payloads; the boundaries of each rounding case are added.
    std::vector<std::uint32_t> patterns;
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 4099)
        patterns.push_back(static_cast<std::uint32_t>(bits));
    for (std::uint32_t edge : {0x33000000u, 0x33000001u, 0x387FFFFFu, 0x38800000u, 0x477FEFFFu, 0x477FF000u,
                               0x47800000u, 0x7F800000u, 0x7F800001u, 0x7FC00000u, 0x3F801000u, 0x3F803000u}) {
        patterns.push_back(edge);
        patterns.push_back(edge | 0x80000000u);
    }
    std::vector<std::byte> source(patterns.size() * 4);
    std::memcpy(source.data(), patterns.data(), source.size());
    // An odd start and a length that is no multiple of the vector width take
    // the unaligned loads and the scalar tail.
    std::vector<std::byte> destination(patterns.size() * 2 + 1);
    convert_float32_to_float16_row_with_f16c(destination.data() + 1, source.data(), patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        std::uint16_t got;
        std::memcpy(&got, destination.data() + 1 + 2 * i, 2);
        ASSERT_EQ(got, convert_float32_to_float16(std::bit_cast<float>(patterns[i]))) << std::hex << patterns[i];
    }
}

}  // namespace
}  // namespace nurvel
