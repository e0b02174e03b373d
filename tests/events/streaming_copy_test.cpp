// A copy streamed past the caches gives the bytes of a plain copy, whatever
// the alignment of its ends, and touches nothing around the destination; so
// does a widening one. Neither leaves the upper halves of the vector
// registers in use.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "events/streaming_copy.hpp"
#include "support/vector_upper_state.hpp"

namespace nurvel {
namespace {

// Each of the 12 pairs of offsets copies 4 MiB + 37 bytes (4194341) into a freshly filled buffer,
// then checks the copied range and the bytes on both sides of it.
TEST(streaming_copy, copies_every_byte_and_nothing_more_at_any_alignment) {
    // Large enough to be streamed; the ends fall inside lines.
    constexpr std::size_t bytes = (std::size_t{4} << 20) + 37;
    // In bytes: the largest destination offset, 63, still leaves 65 guard bytes after the copy,
    // and the largest source offset, 32, stays inside the source's spare bytes.
    constexpr std::size_t margin = 128;
    std::vector<unsigned char> source(bytes + margin);
    // The quotient keeps the pattern from repeating every 256 bytes, so a block copied from 256
    // bytes too far on would show as wrong.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 131 + i / 251);
    std::vector<unsigned char> destination(bytes + 2 * margin);
    for (std::size_t const source_offset : {0, 3, 32}) {
        for (std::size_t const destination_offset : {0, 5, 48, 63}) {
            SCOPED_TRACE(testing::Message() << "source +" << source_offset << ", destination +" << destination_offset);
            // The previous round left its copy here, and a stray write could hide among those
            // bytes.
            std::fill(destination.begin(), destination.end(), 0xEE);
            unsigned char* const out = destination.data() + margin + destination_offset;
            copy_streaming(out, source.data() + source_offset, bytes);
            // Counted first and expected once, so a broken copy reports one number and not
            // millions of failures.
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < bytes; ++i) wrong += out[i] != source[source_offset + i];
            EXPECT_EQ(wrong, 0u);
            for (unsigned char* p = destination.data(); p < out; ++p) ASSERT_EQ(*p, 0xEE) << "before, at " << out - p;
            for (unsigned char* p = out + bytes; p < destination.data() + destination.size(); ++p)
                ASSERT_EQ(*p, 0xEE) << "after, at " << p - (out + bytes);
        }
    }
}

// Counts widened from 8 and 16 bits give every count's value, from the
// destination's first element to its last, whatever line the first lies in.
template <class narrow>
void expect_widened_exactly() {
    // The odd 21 elements leave an end that is no multiple of a vector's length.
    constexpr std::size_t count = (std::size_t{1} << 20) + 21;
    constexpr std::size_t margin = 32;
    std::vector<narrow> source(count);
    // Many values have their top bit set, so a widening that extends the sign fails: element 1 is
    // 243 as a byte, and would come out as 0xFFFFFFF3.
    for (std::size_t i = 0; i < count; ++i) source[i] = static_cast<narrow>(i * 2654435761u >> 7);
    std::vector<std::uint32_t> destination(count + 2 * margin);
    // Offsets in elements, so the destination moves by 0, 4 and 60 bytes.
    for (std::size_t const offset : {0, 1, 15}) {
        SCOPED_TRACE(testing::Message() << sizeof(narrow) << "-byte counts, destination +" << offset);
        std::fill(destination.begin(), destination.end(), 0xEEEEEEEEu);
        std::uint32_t* const out = destination.data() + margin + offset;
        widen_streaming(out, source.data(), count);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < count; ++i) wrong += out[i] != source[i];
        EXPECT_EQ(wrong, 0u);
        for (std::uint32_t* p = destination.data(); p < out; ++p) ASSERT_EQ(*p, 0xEEEEEEEEu);
        for (std::uint32_t* p = out + count; p < destination.data() + destination.size(); ++p)
            ASSERT_EQ(*p, 0xEEEEEEEEu);
    }
}

TEST(streaming_copy, widens_narrow_counts_exactly_at_any_alignment) {
    expect_widened_exactly<std::uint8_t>();
    expect_widened_exactly<std::uint16_t>();
}

TEST(streaming_copy, returns_with_the_upper_halves_of_the_vector_registers_unused) {
    // Only a missing answer skips the test; the answer itself is compared with false below.
    if (!test_support::are_upper_halves_in_use())
        GTEST_SKIP() << "The processor does not tell whether the upper halves are in use (XGETBV with ECX = 1).";
    constexpr std::size_t count = std::size_t{1} << 20;
    std::vector<std::uint32_t> destination(count);
    std::vector<std::uint32_t> const wide(count, 0x01020304u);
    std::vector<std::uint16_t> const counts_16(count, 0x0102);
    std::vector<std::uint8_t> const counts_8(count, 3);
    // Filling the vectors above may itself use the upper halves, so they are cleared right before
    // each call, with nothing else between the call and its check.
    test_support::clear_upper_halves();
    copy_streaming(destination.data(), wide.data(), count * 4);
    EXPECT_EQ(test_support::are_upper_halves_in_use(), false) << "copied";
    test_support::clear_upper_halves();
    widen_streaming(destination.data(), counts_16.data(), count);
    EXPECT_EQ(test_support::are_upper_halves_in_use(), false) << "widened from 16 bits";
    test_support::clear_upper_halves();
    widen_streaming(destination.data(), counts_8.data(), count);
    EXPECT_EQ(test_support::are_upper_halves_in_use(), false) << "widened from 8 bits";
}

}  // namespace
}  // namespace nurvel
