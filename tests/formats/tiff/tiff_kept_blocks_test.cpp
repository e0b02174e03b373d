#include "formats/tiff/tiff_kept_blocks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace nurvel::tiff {
namespace {

using keys = std::vector<std::uint64_t>;

// Keeps a block of the size whose bytes all hold the key.
void keep(tiff_kept_blocks& blocks, std::uint64_t key, std::uint64_t size, std::uint64_t rows) {
    std::byte* const room = blocks.make_room(key, size);
    ASSERT_NE(room, nullptr);
    std::memset(room, static_cast<int>(key), size);
    blocks.keep(key, rows);
}

TEST(tiff_kept_blocks, the_least_recently_used_make_room_and_the_bytes_kept_stay_within_the_limit) {
    tiff_kept_blocks blocks(100);
    keep(blocks, 1, 40, 4);
    keep(blocks, 2, 30, 3);
    keep(blocks, 3, 30, 3);
    EXPECT_EQ(blocks.get_keys(), (keys{3, 2, 1}));
    EXPECT_EQ(blocks.get_bytes(), 100u);
    // Finding block 1 makes it the most recent: block 2 goes first.
    ASSERT_NE(blocks.find(1, 4), nullptr);
    EXPECT_EQ(static_cast<int>(blocks.find(1, 4)[39]), 1);
    keep(blocks, 4, 20, 2);
    EXPECT_EQ(blocks.get_keys(), (keys{4, 1, 3}));
    EXPECT_EQ(blocks.get_bytes(), 90u);
    EXPECT_EQ(blocks.find(2, 1), nullptr);
    // One larger than the rest gives up all that it does not fit beside.
    keep(blocks, 5, 70, 7);
    EXPECT_EQ(blocks.get_keys(), (keys{5, 4}));
    EXPECT_EQ(blocks.get_bytes(), 90u);
    // Fewer rows kept than asked for are not found; a block kept again
    // replaces its bytes.
    EXPECT_EQ(blocks.find(4, 3), nullptr);
    keep(blocks, 4, 30, 3);
    EXPECT_EQ(blocks.get_keys(), (keys{4, 5}));
    EXPECT_EQ(blocks.get_bytes(), 100u);
    EXPECT_NE(blocks.find(4, 3), nullptr);
    // A block larger than all that is kept is not kept, and gives up nothing.
    EXPECT_EQ(blocks.make_room(6, 101), nullptr);
    EXPECT_EQ(blocks.get_keys(), (keys{4, 5}));
}

TEST(tiff_kept_blocks, a_block_is_found_only_once_it_is_kept_whole) {
    tiff_kept_blocks blocks(100);
    ASSERT_NE(blocks.make_room(7, 10), nullptr);
    // Its decoding failed: not found, and decoded again into the same room.
    EXPECT_EQ(blocks.find(7, 1), nullptr);
    keep(blocks, 7, 10, 2);
    EXPECT_EQ(blocks.get_bytes(), 10u);
    EXPECT_NE(blocks.find(7, 2), nullptr);
}

}  // namespace
}  // namespace nurvel::tiff
