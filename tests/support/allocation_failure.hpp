#pragma once
// Replaces the global allocation functions of a test executable so that a
// test can make one chosen allocation fail. Include it in exactly one source
// of an executable: it defines the replacements.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace nurvel::testing {

// Allocations of this thread left before the one that fails; negative when
// none is to fail. Per thread, so that other threads neither shift the count
// nor race on it.
inline thread_local long allocations_before_failure = -1;

// Calls attempt() with its first allocation failing, then its second, and so
// on, calling after_failure() after each attempt that failed, until an
// attempt runs through. Answers the number of attempts that failed.
template <typename Attempt, typename After_failure>
int fail_each_allocation(Attempt&& attempt, After_failure&& after_failure) {
    for (int failures = 0;; ++failures) {
        allocations_before_failure = failures;
        try {
            attempt(failures);
            allocations_before_failure = -1;
            return failures;
        } catch (std::bad_alloc const&) {
            allocations_before_failure = -1;
            after_failure();
        }
    }
}

inline void* allocate(std::size_t size) {
    if (allocations_before_failure == 0) {
        allocations_before_failure = -1;
        throw std::bad_alloc();
    }
    if (allocations_before_failure > 0) --allocations_before_failure;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace nurvel::testing

// GCC inlines these into callers and then sees a free of what looks like an
// operator new result: the pairing is right, as both sides are replaced here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) { return nurvel::testing::allocate(size); }
void* operator new[](std::size_t size) { return nurvel::testing::allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
