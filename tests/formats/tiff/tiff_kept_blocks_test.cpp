#include "formats/tiff/tiff_kept_blocks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace nurvel::tiff {

namespace {

using pages = std::vector<std::uint64_t>;

// Keeps the page, read before, with its first block decoded: every byte of
// it holds the page's number.
tiff_kept_blocks::page_blocks* keep(tiff_kept_blocks& kept, std::uint64_t page, std::uint64_t blocks,
                                    std::uint64_t block_bytes, bool was_read_before = true) {
    tiff_kept_blocks::page_blocks* const made = kept.get_page(page, blocks, block_bytes, was_read_before);
    if (made == nullptr) return nullptr;
    EXPECT_EQ(made->get_rows(0), 0u) << "a page made room for holds no block";
    std::memset(made->get_block(0), static_cast<int>(page), block_bytes);
    made->set_rows(0, 3);
    return made;
}

TEST(tiff_kept_blocks, pages_read_again_give_way_the_least_recently_used_first_within_the_bytes_kept) {
    tiff_kept_blocks kept(100);
    keep(kept, 1, 4, 10);
    keep(kept, 2, 3, 10);
    keep(kept, 3, 3, 10);
    EXPECT_EQ(kept.get_pages(), (pages{3, 2, 1}));
    EXPECT_EQ(kept.get_bytes(), 100u);
    // Found again, page 1 is the most recent, with its block as decoded.
    tiff_kept_blocks::page_blocks* const found = kept.get_page(1, 4, 10, true);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->get_rows(0), 3u);
    EXPECT_EQ(found->get_rows(1), 0u);
    EXPECT_EQ(static_cast<int>(found->get_block(0)[9]), 1);
    keep(kept, 4, 2, 10);
    EXPECT_EQ(kept.get_pages(), (pages{4, 1, 3}));
    EXPECT_EQ(kept.get_bytes(), 90u);
    // One larger than the rest gives up all it does not fit beside.
    keep(kept, 5, 7, 10);
    EXPECT_EQ(kept.get_pages(), (pages{5, 4}));
    EXPECT_EQ(kept.get_bytes(), 90u);
    // A page larger than all the bytes kept is not kept, and gives up nothing.
    EXPECT_EQ(kept.get_page(6, 101, 1, true), nullptr);
    EXPECT_EQ(kept.get_page(7, 1ull << 62, 8, true), nullptr) << "its size does not wrap";
    EXPECT_EQ(kept.get_pages(), (pages{5, 4}));
    // A page whose blocks are cut otherwise is made again, none decoded.
    tiff_kept_blocks::page_blocks* const recut = kept.get_page(4, 4, 5, true);
    ASSERT_NE(recut, nullptr);
    EXPECT_EQ(recut->get_rows(0), 0u);
    EXPECT_EQ(kept.get_pages(), (pages{4, 5}));
    EXPECT_EQ(kept.get_bytes(), 90u);
}

TEST(tiff_kept_blocks, a_page_read_once_gives_way_to_the_next_page_read_for_the_first_time_and_lends_it_its_memory) {
    tiff_kept_blocks kept(100);
    std::byte* const first = keep(kept, 1, 2, 10, false)->get_block(0);
    // A movie read frame by frame: each frame takes over the memory of the
    // one before.
    for (std::uint64_t page = 2; page < 5; ++page) {
        EXPECT_EQ(keep(kept, page, 2, 10, false)->get_block(0), first) << page;
        EXPECT_EQ(kept.get_pages(), (pages{page}));
        EXPECT_EQ(kept.get_bytes(), 20u);
    }
    // Page 4 read again stays when page 5 is read for the first time; page
    // 5 gives way to page 6, and page 5 read again after it is kept beside.
    ASSERT_NE(kept.get_page(4, 2, 10, false), nullptr);
    keep(kept, 5, 2, 10, false);
    keep(kept, 6, 2, 10, false);
    EXPECT_EQ(kept.get_pages(), (pages{6, 4}));
    keep(kept, 5, 2, 10, true);
    EXPECT_EQ(kept.get_pages(), (pages{5, 6, 4}));
    EXPECT_EQ(kept.get_bytes(), 60u);
    // The page read once makes room like any other when a page read before
    // needs it.
    keep(kept, 7, 5, 10, true);
    EXPECT_EQ(kept.get_pages(), (pages{7, 5, 6}));
    keep(kept, 8, 3, 10, true);
    EXPECT_EQ(kept.get_pages(), (pages{8, 7, 5}));
    EXPECT_EQ(kept.get_bytes(), 100u);
}

TEST(tiff_kept_blocks, the_memory_of_the_page_used_last_serves_the_pages_of_the_next_reader) {
    std::byte* left = nullptr;
    {
        tiff_kept_blocks kept(100);
        keep(kept, 1, 2, 10);
        left = keep(kept, 2, 3, 10)->get_block(0);
    }
    tiff_kept_blocks next(100);
    // Far larger than needed: not taken.
    EXPECT_NE(keep(next, 7, 1, 10, false)->get_block(0), left);
    EXPECT_EQ(keep(next, 8, 3, 10, false)->get_block(0), left);
}

}  // namespace
}  // namespace nurvel::tiff
