#pragma once
// Asks the system to back a large buffer not yet touched with huge pages,
// where it offers them on request: a fresh image-sized buffer then takes a
// few hundred page faults where it would take tens of thousands, which on a
// virtual machine cost as much as the work done in the buffer. Internal.

#include <cstddef>

namespace nurvel {

// Advice only: nothing changes where the system does not take it.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

}  // namespace nurvel
