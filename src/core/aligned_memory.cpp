/*
 * Wraps the system calls for aligned heap blocks and for advice on memory use; a block from
 * allocate_aligned goes back through free_aligned, and both kinds of advice drop their result.
 */
#include "core/aligned_memory.hpp"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace nurvel {

void* allocate_aligned(std::uint64_t size, std::uint64_t alignment) noexcept {
    // posix_memalign wants a multiple of sizeof(void*).
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* block = nullptr;
    if (posix_memalign(&block, alignment, size) != 0) return nullptr;
    return block;
}

void free_aligned(void* block) noexcept { std::free(block); }

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
    // Rounds the start up and the end down to 2 MiB: a buffer from 1 to 5 MiB is advised from 2 to
    // 4 MiB. A buffer within one huge page gets an end below its begin, which the comparison must
    // catch before the subtraction wraps.
    std::uintptr_t const mask = huge_page_bytes - 1;
    std::uintptr_t const begin = (reinterpret_cast<std::uintptr_t>(data) + mask) & ~mask;
    std::uintptr_t const end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~mask;
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void advise_will_need(memory_range const* ranges, std::uint64_t count) noexcept {
    for (std::uint64_t i = 0; i < count; ++i) {
        (void)posix_madvise(ranges[i].get_data(), ranges[i].get_size(), POSIX_MADV_WILLNEED);
    }
}

// Asked once: every mapped read wants it, and the answer never changes.
std::uint64_t get_page_size() noexcept {
    static std::uint64_t const size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace nurvel
