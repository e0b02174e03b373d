#pragma once
// The POSIX memory calls the library needs, kept in one place. Internal.

#include <cstddef>
#include <cstdint>

namespace nurvel {

// Null when the block can not be had; the block is not cleared.
void* allocate_aligned(std::uint64_t size, std::uint64_t alignment) noexcept;
void free_aligned(void* block) noexcept;

class memory_range {
public:
    memory_range(void* data, std::uint64_t size) noexcept : data_(data), size_(size) {}
    void* get_data() const noexcept { return data_; }
    std::uint64_t get_size() const noexcept { return size_; }

private:
    void* data_;
    std::uint64_t size_;
};

// The size of the huge pages that advise_huge_pages asks for.
inline constexpr std::uint64_t huge_page_bytes = std::uint64_t{1} << 21;

// Asks the system to back a large buffer not yet touched with huge pages,
// where it offers them on request: a fresh image-sized buffer then takes a
// few hundred page faults where it would take tens of thousands, which on a
// virtual machine cost as much as the work done in the buffer. Only the huge
// pages wholly inside the buffer are advised. Advice only: nothing changes
// where the system does not take it.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// A read-ahead hint; failures are ignored, as the hint changes no result.
void advise_will_need(memory_range const* ranges, std::uint64_t count) noexcept;

std::uint64_t get_page_size() noexcept;

}  // namespace nurvel
