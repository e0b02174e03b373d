#pragma once
// Whether a read through a mapping gains by dropping the pages it converted,
// judged from the page faults the conversion took on its thread. Dropping a
// frame's pages on the worker that read it spares the last holder of a
// mapping the unmap of a whole movie, and pays where the pages are mapped 4
// KiB at a time; where they are mapped from large folios, the unmap is
// cheap and the drops (a call and a flush of every core's TLB each) cost
// more than they save. Internal.

#include <cstdint>

namespace nurvel {

// The page faults, minor and major, that this thread has taken so far.
std::uint64_t count_thread_page_faults() noexcept;

// Whether a read that took these faults over these bytes of a mapping
// mapped them in small pages, so that dropping them pays.
bool pays_to_drop_pages(std::uint64_t faults, std::uint64_t bytes) noexcept;

}  // namespace nurvel
