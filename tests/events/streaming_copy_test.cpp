// A copy streamed past the caches gives the bytes of a plain copy, whatever
// the alignment of its ends, and touches nothing around the destination.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "events/streaming_copy.hpp"

namespace nurvel {
namespace {

TEST(streaming_copy, copies_every_byte_and_nothing_more_at_any_alignment) {
    // Large enough to be streamed; the ends fall inside lines.
    constexpr std::size_t bytes = (std::size_t{4} << 20) + 37;
    constexpr std::size_t margin = 128;
    std::vector<unsigned char> source(bytes + margin);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 131 + i / 251);
    std::vector<unsigned char> destination(bytes + 2 * margin);
    for (std::size_t const source_offset : {0, 3, 32}) {
        for (std::size_t const destination_offset : {0, 5, 48, 63}) {
            SCOPED_TRACE(testing::Message() << "source +" << source_offset << ", destination +" << destination_offset);
            std::fill(destination.begin(), destination.end(), 0xEE);
            unsigned char* const out = destination.data() + margin + destination_offset;
            copy_streaming(out, source.data() + source_offset, bytes);
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < bytes; ++i) wrong += out[i] != source[source_offset + i];
            EXPECT_EQ(wrong, 0u);
            for (unsigned char* p = destination.data(); p < out; ++p) ASSERT_EQ(*p, 0xEE) << "before, at " << out - p;
            for (unsigned char* p = out + bytes; p < destination.data() + destination.size(); ++p)
                ASSERT_EQ(*p, 0xEE) << "after, at " << p - (out + bytes);
        }
    }
}

}  // namespace
}  // namespace nurvel
