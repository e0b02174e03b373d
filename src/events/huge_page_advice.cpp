/*
 * Rounds a buffer inward to 2 MiB boundaries and passes what remains to madvise.
 */
#include "events/huge_page_advice.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace nurvel {

namespace {

constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{1} << 21;

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
    // Only the huge pages wholly inside the buffer are advised.
    std::uintptr_t const begin = (reinterpret_cast<std::uintptr_t>(data) + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    std::uintptr_t const end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge_page_bytes - 1);
    // A buffer from 1 MiB to 3 MiB rounds to begin = end = 2 MiB, so nothing is advised.
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace nurvel
