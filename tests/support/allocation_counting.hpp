#pragma once
// Replaces the global allocation functions of a test executable so that a
// test can see how much memory some work takes through operator new, and
// refuse it beyond a budget. Include it in exactly one source of an
// executable: it defines the replacements.

#include <cstddef>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace nurvel::testing {

// Bytes held through operator new now and at most since most_held was last
// reset, bytes allocated in all since allocated was last reset, and the most
// that may be held (none when zero).
inline std::size_t held = 0;
inline std::size_t most_held = 0;
inline std::size_t allocated = 0;
inline std::size_t budget = 0;

inline void* allocate_counted(std::size_t size) {
    if (budget != 0 && held + size > budget) throw std::bad_alloc();
    void* const memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    std::size_t const usable = malloc_usable_size(memory);
    held += usable;
    allocated += usable;
    if (held > most_held) most_held = held;
    return memory;
}

inline void release_counted(void* memory) noexcept {
    if (memory == nullptr) return;
    held -= malloc_usable_size(memory);
    std::free(memory);
}

// The bytes that work allocates through operator new, in all.
template <class work>
std::size_t count_allocated(work&& run) {
    std::size_t const before = allocated;
    run();
    return allocated - before;
}

}  // namespace nurvel::testing

// GCC inlines these into callers and then sees a free of what looks like an
// operator new result: the pairing is right, as both sides are replaced here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) { return nurvel::testing::allocate_counted(size); }
void* operator new[](std::size_t size) { return nurvel::testing::allocate_counted(size); }
void operator delete(void* memory) noexcept { nurvel::testing::release_counted(memory); }
void operator delete[](void* memory) noexcept { nurvel::testing::release_counted(memory); }
void operator delete(void* memory, std::size_t) noexcept { nurvel::testing::release_counted(memory); }
void operator delete[](void* memory, std::size_t) noexcept { nurvel::testing::release_counted(memory); }
