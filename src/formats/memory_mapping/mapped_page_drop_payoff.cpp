#include "formats/memory_mapping/mapped_page_drop_payoff.hpp"

#include <sys/resource.h>

namespace nurvel {
namespace {

// Pages of 4 KiB fault in about once per 64 KiB (the kernel maps the pages
// around a fault with it), large folios about once per MiB; a read that
// took a fault per 256 KiB or more, a point between the two with a factor
// of four to either side, saw small pages. A read that took none found its
// pages mapped by reads before it and tells nothing; it leaves them.
constexpr std::uint64_t most_bytes_per_small_page_fault = 256 * 1024;

}  // namespace

std::uint64_t count_thread_page_faults() noexcept {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return static_cast<std::uint64_t>(usage.ru_minflt) + static_cast<std::uint64_t>(usage.ru_majflt);
}

bool pays_to_drop_pages(std::uint64_t faults, std::uint64_t bytes) noexcept {
    return faults != 0 && bytes / faults <= most_bytes_per_small_page_fault;
}

}  // namespace nurvel
