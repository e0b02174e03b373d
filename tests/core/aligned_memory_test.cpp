/*
 * Exercises aligned allocation, the page size query and the read-ahead hint, pairing each
 * successful allocation with a free. The hint's effect can't be observed, so its calls only have
 * to return.
 */
#include "core/aligned_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace nurvel {
namespace {

TEST(aligned_memory, small_alignments_are_raised_to_eight) {
    void* block = allocate_aligned(100, 1);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u);
    free_aligned(block);
}

TEST(aligned_memory, blocks_have_the_asked_alignment) {
    for (std::uint64_t alignment : {64u, 4096u}) {
        void* block = allocate_aligned(64, alignment);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u);
        free_aligned(block);
    }
    free_aligned(nullptr);
}

TEST(aligned_memory, an_impossible_block_is_null) {
    // The size is 2^64 - 4097, which rounds up to a multiple of 64 without wrapping, so the
    // refusal must come as null from the allocation.
    EXPECT_EQ(allocate_aligned(~std::uint64_t{0} - 4096, 64), nullptr);
}

TEST(aligned_memory, page_size_is_a_power_of_two_and_hints_are_harmless) {
    std::uint64_t const page = get_page_size();
    ASSERT_GE(page, 4096u);
    EXPECT_EQ(page & (page - 1), 0u);
    void* block = allocate_aligned(2 * page, page);
    ASSERT_NE(block, nullptr);
    // Two adjacent ranges of one page each cover the block exactly.
    memory_range const ranges[] = {{block, page}, {static_cast<char*>(block) + page, page}};
    advise_will_need(ranges, 2);
    advise_will_need(nullptr, 0);
    EXPECT_EQ(ranges[1].get_size(), page);
    free_aligned(block);
}

}  // namespace
}  // namespace nurvel
