#pragma once
// An allocator for objects larger than the C library's per-thread caches
// hold that are made and dropped once per call in a loop (a probed file with
// its first 4 KiB: one for every file a batch reads): each thread keeps the
// last block of each size it freed and hands it out again, where the heap's
// own path for such blocks (consolidating free chunks) cost more than the
// rest of a small file's probe. A block freed on another thread than the one
// that made it is kept there; what a thread keeps when it ends is freed.
// Internal.

#include <cstddef>

namespace nurvel {

namespace thread_kept_block {

void* take(std::size_t size);
void give(void* block, std::size_t size) noexcept;

}  // namespace thread_kept_block

// For types of no stricter alignment than operator new's own.
template <typename T>
class thread_kept_block_allocator {
    static_assert(alignof(T) <= alignof(std::max_align_t));

public:
    using value_type = T;

    thread_kept_block_allocator() noexcept = default;
    template <typename U>
    thread_kept_block_allocator(thread_kept_block_allocator<U> const&) noexcept {}

    T* allocate(std::size_t count) { return static_cast<T*>(thread_kept_block::take(count * sizeof(T))); }
    void deallocate(T* block, std::size_t count) noexcept { thread_kept_block::give(block, count * sizeof(T)); }

    template <typename U>
    bool operator==(thread_kept_block_allocator<U> const&) const noexcept {
        return true;
    }
};

}  // namespace nurvel
