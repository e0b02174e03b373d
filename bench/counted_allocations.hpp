#pragma once
// Replaces operator new of a benchmark executable by one that counts the
// allocations made through it, so that a row can give how many a call or a
// file takes (read allocation_count before and after). Include it in
// exactly one source of an executable: it defines the replacements.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace nurvel::bench {

inline std::atomic<std::uint64_t> allocation_count{0};

inline void* allocate_counted(std::size_t size) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace nurvel::bench

void* operator new(std::size_t size) { return nurvel::bench::allocate_counted(size); }
void* operator new[](std::size_t size) { return nurvel::bench::allocate_counted(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
