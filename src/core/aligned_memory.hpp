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

// A read-ahead hint; failures are ignored, as the hint changes no result.
void advise_will_need(memory_range const* ranges, std::uint64_t count) noexcept;

std::uint64_t get_page_size() noexcept;

}  // namespace nurvel
