#include "formats/tiff/tiff_kept_blocks.hpp"

#include <gtest/gtest.h>

#include <nurvel/nurvel.hpp>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "formats/tiff/tiff_test_files.hpp"
#include "support/child_process.hpp"
#include "support/executor_test_support.hpp"
#include "support/sanitizer_detection.hpp"
#include "support/temporary_directory.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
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

// Bytes of the process in memory now.
std::uint64_t get_resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(tiff_kept_blocks, pages_read_again_give_way_the_least_recently_used_first_within_the_bytes_kept) {
    tiff_kept_page_budget budget(100);
    tiff_kept_blocks kept(budget);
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
    tiff_kept_page_budget budget(100);
    tiff_kept_blocks kept(budget);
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
    tiff_kept_page_budget budget(100);
    std::byte* left = nullptr;
    {
        tiff_kept_blocks kept(budget);
        keep(kept, 1, 2, 10);
        left = keep(kept, 2, 3, 10)->get_block(0);
    }
    EXPECT_EQ(budget.get_bytes(), 0u);
    tiff_kept_blocks next(budget);
    // Far larger than needed: not taken.
    EXPECT_NE(keep(next, 7, 1, 10, false)->get_block(0), left);
    EXPECT_EQ(keep(next, 8, 3, 10, false)->get_block(0), left);
}

// A batch of one movie makes a reader of a page or two on each worker, and
// the next batch makes them again: each decoded into fresh memory, faulted
// in and zeroed by the system while the workers waited, as only the memory
// of the last reader gone was left. The memory the sizes of the pages ask
// for is taken while others' is had elsewhere meanwhile.
TEST(tiff_kept_blocks, the_memory_of_the_pages_of_readers_gone_serves_the_pages_of_as_many_next_readers) {
    tiff_kept_page_budget budget(1 << 20);
    constexpr std::uint64_t sizes[] = {40000, 100000, 250000};
    std::vector<std::byte*> left;
    {
        std::vector<std::unique_ptr<tiff_kept_blocks>> readers;
        for (std::uint64_t size : sizes) {
            readers.push_back(std::make_unique<tiff_kept_blocks>(budget));
            left.push_back(keep(*readers.back(), 1, 1, size, false)->get_block(0));
        }
    }
    EXPECT_EQ(budget.get_bytes(), 0u);
    // Memory freed by the readers would serve these first.
    std::vector<std::unique_ptr<std::byte[]>> elsewhere;
    for (std::uint64_t size : sizes) elsewhere.push_back(std::make_unique<std::byte[]>(size));
    std::vector<std::unique_ptr<tiff_kept_blocks>> next;
    for (std::size_t i = std::size(sizes); i-- > 0;) {
        next.push_back(std::make_unique<tiff_kept_blocks>(budget));
        EXPECT_EQ(keep(*next.back(), 2, 1, sizes[i], false)->get_block(0), left[i]) << sizes[i];
    }
}

// Readers gone one after another leave no more memory than the process's
// budget of kept pages: 48 readers of a page of 2 MiB each, all gone, leave
// at most 64 MiB in memory.
TEST(tiff_kept_blocks, readers_gone_leave_no_more_memory_than_the_process_budget) {
    if (testing::built_with_a_sanitizer) GTEST_SKIP() << "a sanitizer's allocator keeps what is freed";
    testing::expect_child_passes(
        [] {
            constexpr std::uint64_t page_bytes = 2 << 20;
            tiff_kept_page_budget budget(1ull << 30);
            std::uint64_t const before = get_resident_bytes();
            {
                std::vector<std::unique_ptr<tiff_kept_blocks>> readers;
                for (std::uint64_t r = 0; r < 48; ++r) {
                    readers.push_back(std::make_unique<tiff_kept_blocks>(budget));
                    if (keep(*readers.back(), r, 1, page_bytes, false) == nullptr) return 3;
                }
            }
            std::uint64_t const grown = get_resident_bytes() - before;
            std::fprintf(stderr, "%llu MiB more in memory\n", static_cast<unsigned long long>(grown >> 20));
            return grown <= (72ull << 20) ? testing::child_passed : 2;
        },
        "");
}

// Each held reader kept pages of its own, up to 64 MiB each, however many
// readers there were: 32 held readers of compressed files took 271 MiB.
TEST(tiff_kept_blocks, the_pages_of_all_readers_keep_within_one_budget_and_give_way_the_least_recently_used_first) {
    tiff_kept_page_budget budget(100);
    tiff_kept_blocks a(budget);
    tiff_kept_blocks b(budget);
    tiff_kept_blocks c(budget);
    // Each read done with its page.
    auto const keep_read = [](tiff_kept_blocks& kept, std::uint64_t page, std::uint64_t blocks) {
        keep(kept, page, blocks, 10);
        kept.release_page();
    };
    keep_read(b, 1, 3);
    keep_read(a, 1, 3);
    keep_read(a, 2, 3);
    EXPECT_EQ(budget.get_bytes(), 90u);
    // B's page, the least recently used, gives way to C's; then A's first.
    keep_read(c, 7, 3);
    EXPECT_EQ(b.get_pages(), pages{});
    EXPECT_EQ(a.get_pages(), (pages{2, 1}));
    keep_read(c, 8, 3);
    EXPECT_EQ(a.get_pages(), (pages{2}));
    EXPECT_EQ(c.get_pages(), (pages{8, 7}));
    EXPECT_EQ(budget.get_bytes(), 90u);
    EXPECT_EQ(a.get_bytes() + b.get_bytes() + c.get_bytes(), 90u);
    // Found again, A's page is the most recent of all: C's go before it.
    ASSERT_NE(a.get_page(2, 3, 10, true), nullptr);
    a.release_page();
    keep_read(b, 3, 5);
    EXPECT_EQ(a.get_pages(), (pages{2}));
    EXPECT_EQ(c.get_pages(), pages{});
    EXPECT_EQ(budget.get_bytes(), 80u);

    // The page a reader is reading now is given up by no other reader: all
    // the others are, and a page that the rest would not leave room for is
    // not kept.
    tiff_kept_blocks::page_blocks* const reading = keep(a, 4, 6, 10);
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(b.get_page(5, 5, 10, true), nullptr);
    EXPECT_EQ(b.get_pages(), pages{});
    EXPECT_EQ(static_cast<int>(reading->get_block(0)[0]), 4) << "the page in use is untouched";
    EXPECT_EQ(budget.get_bytes(), 60u);
    a.release_page();
    ASSERT_NE(b.get_page(5, 5, 10, true), nullptr);
    EXPECT_EQ(a.get_pages(), pages{});
    EXPECT_EQ(budget.get_bytes(), 50u);

    // A reader gone gives its pages back.
    {
        tiff_kept_blocks d(budget);
        keep(d, 1, 5, 10);
        EXPECT_EQ(budget.get_bytes(), 100u);
    }
    EXPECT_EQ(budget.get_bytes(), 50u);
}

// Readers of many threads in one small budget, each writing its pages with
// its own mark: a page found again holds its reader's mark still, and the
// budget is never passed.
TEST(tiff_kept_blocks, readers_of_many_threads_share_one_budget_and_never_see_each_others_pages) {
    constexpr int thread_count = 8;
    tiff_kept_page_budget budget(1000);
    std::atomic<int> wrong{0};
    std::atomic<int> over{0};
    testing::run_threads_together(thread_count, [&](int t) {
        tiff_kept_blocks kept(budget);
        std::mt19937 random(static_cast<unsigned>(t));
        for (int i = 0; i < 2000; ++i) {
            std::uint64_t const page = random() % 12;
            tiff_kept_blocks::page_blocks* const blocks = kept.get_page(page, 2, 40 + page, i % 3 != 0);
            if (blocks != nullptr) {
                auto const mark = static_cast<std::byte>(t * 16 + static_cast<int>(page));
                if (blocks->get_rows(0) != 0) {
                    for (std::uint64_t k = 0; k < 2 * (40 + page); ++k)
                        if (blocks->get_block(0)[k] != mark) {
                            ++wrong;
                            break;
                        }
                } else {
                    std::memset(blocks->get_block(0), static_cast<int>(mark), 2 * (40 + page));
                    blocks->set_rows(0, 1);
                }
            }
            if (budget.get_bytes() > 1000) ++over;
            if (i % 2 == 0) kept.release_page();
        }
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(over, 0);
    EXPECT_EQ(budget.get_bytes(), 0u);
}

// The whole sequence a pipeline runs: held readers of many compressed files
// in one cache, each read whole into another type (its page decoded into
// what the reader keeps). Each reader kept its page: 96 pages of 2 MiB took
// 192 MiB; the process's budget keeps 64.
TEST(tiff_kept_blocks, held_readers_of_many_compressed_files_keep_their_pages_within_the_process_budget) {
    if (testing::built_with_a_sanitizer) GTEST_SKIP() << "a sanitizer's allocator keeps what is freed";
    constexpr std::uint64_t file_count = 96;
    constexpr std::uint32_t side = 1024;
    testing::temporary_directory const folder;
    std::string const first = folder.path_of("0.tif");
    tiff_test::page_options page;
    page.width = side;
    page.height = side;
    page.type = numerical_type::uint16;
    page.compression = COMPRESSION_ADOBE_DEFLATE;
    page.rows_per_strip = 64;
    tiff_test::bytes_t const samples = tiff_test::write_tiff(first, {page}).at(0);
    // Names of one file: a cache keeps a reader of each.
    std::vector<std::string> paths{first};
    for (std::uint64_t f = 1; f < file_count; ++f) {
        paths.push_back(folder.path_of(std::to_string(f) + ".tif"));
        std::filesystem::create_hard_link(first, paths.back());
    }
    testing::expect_child_passes(
        [&] {
            caching_image_reader_provider provider(
                std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared()),
                file_count);
            auto const* const expected = reinterpret_cast<std::uint16_t const*>(samples.data());
            std::uint64_t before = 0;
            for (std::uint64_t f = 0; f < file_count; ++f) {
                array const values = read(paths[f], provider, numerical_type::float32);
                auto const* const read_back = reinterpret_cast<float const*>(values.get_data());
                for (std::uint64_t i = 0; i < std::uint64_t{side} * side; i += 997)
                    if (read_back[i] != static_cast<float>(expected[i])) {
                        std::fprintf(stderr, "file %llu read wrong\n", static_cast<unsigned long long>(f));
                        return 1;
                    }
                // Counted from the first file read: the buffers of the
                // thread and the array are made by then.
                if (f == 0) before = get_resident_bytes();
            }
            std::uint64_t const grown = get_resident_bytes() - before;
            std::fprintf(stderr, "%llu MiB more in memory\n", static_cast<unsigned long long>(grown >> 20));
            return grown < (100ull << 20) ? testing::child_passed : 2;
        },
        "");
}

}  // namespace
}  // namespace nurvel::tiff
