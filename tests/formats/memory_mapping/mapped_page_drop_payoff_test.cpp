/*
 * Tests the choice to drop mapped pages on plain numbers of faults and bytes, with no mapping
 * behind them, and separately checks the thread's fault counter against memory that nothing has
 * touched yet.
 */
#include "formats/memory_mapping/mapped_page_drop_payoff.hpp"

#include <cstdint>

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace nurvel {
namespace {

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;

// A frame of 8 MiB faults in about 128 times in pages of 4 KiB and about 8
// times in large folios; only the first pays for its drop.
TEST(pays_to_drop_pages, only_a_read_whose_faults_show_small_pages_drops_them) {
    struct case_t {
        char const* name;
        std::uint64_t faults;
        std::uint64_t bytes;
        bool drops;
    };
    // The border is one fault for every 256 KiB: 8 MiB over 32 faults is exactly that and drops,
    // one byte more for a single fault does not. 2^60 faults times 256 KiB is 2^78, so a product
    // wrapped to 64 bits could give the wrong answer.
    case_t const cases[] = {
        {"a frame in pages of 4 KiB", 128, 8 * mib, true},
        {"a frame in pages of 4 KiB, without the pages around each fault", 2048, 8 * mib, true},
        {"a frame in large folios", 8, 8 * mib, false},
        {"a frame in folios of 2 MiB", 4, 8 * mib, false},
        {"a fault every 256 KiB", 32, 8 * mib, true},
        {"a fault every 256 KiB and a byte", 1, 256 * kib + 1, false},
        {"a frame mapped by reads before it", 0, 8 * mib, false},
        {"a small region that faulted", 1, 12 * kib, true},
        {"more faults than a count of bytes multiplies to", std::uint64_t{1} << 60, 8 * mib, true},
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pays_to_drop_pages(c.faults, c.bytes), c.drops);
    }
}

TEST(count_thread_page_faults, counts_the_faults_of_touching_fresh_pages) {
    std::size_t const size = 64 * 4096;
    void* const pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    std::uint64_t const before = count_thread_page_faults();
    // The volatile write keeps the compiler from removing stores that nothing reads.
    for (std::size_t i = 0; i < size; i += 4096) static_cast<char volatile*>(pages)[i] = 1;
    std::uint64_t const after = count_thread_page_faults();
    ::munmap(pages, size);
    // Larger pages may take fewer than 64 faults, so only growth is required.
    EXPECT_GT(after, before);
}

}  // namespace
}  // namespace nurvel
