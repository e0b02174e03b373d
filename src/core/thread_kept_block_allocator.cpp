#include "core/thread_kept_block_allocator.hpp"

#include <new>

#include <pthread.h>

namespace nurvel::thread_kept_block {
namespace {

// The blocks a thread keeps, one of each size: a plain value, so that it is
// still there for blocks freed by the destructors of the thread's other
// objects, and emptied by a key's destructor, which runs after those.
struct kept_blocks {
    static constexpr int slot_count = 4;
    void* blocks[slot_count] = {};
    std::size_t sizes[slot_count] = {};
    bool registered = false;
    bool closed = false;
};

thread_local kept_blocks kept;

void free_kept(void* value) noexcept {
    auto* const blocks = static_cast<kept_blocks*>(value);
    for (int i = 0; i < kept_blocks::slot_count; ++i) {
        ::operator delete(blocks->blocks[i]);
        blocks->blocks[i] = nullptr;
    }
    blocks->closed = true;
}

// Null when no key could be had: blocks are then never kept.
pthread_key_t const* get_key() noexcept {
    static pthread_key_t key;
    static bool const made = pthread_key_create(&key, free_kept) == 0;
    return made ? &key : nullptr;
}

}  // namespace

void* take(std::size_t size) {
    for (int i = 0; i < kept_blocks::slot_count; ++i)
        if (kept.blocks[i] != nullptr && kept.sizes[i] == size) {
            void* const block = kept.blocks[i];
            kept.blocks[i] = nullptr;
            return block;
        }
    return ::operator new(size);
}

void give(void* block, std::size_t size) noexcept {
    if (!kept.closed && !kept.registered) {
        pthread_key_t const* const key = get_key();
        kept.registered = key != nullptr && pthread_setspecific(*key, &kept) == 0;
        if (!kept.registered) kept.closed = true;
    }
    if (!kept.closed)
        for (int i = 0; i < kept_blocks::slot_count; ++i)
            if (kept.blocks[i] == nullptr) {
                kept.blocks[i] = block;
                kept.sizes[i] = size;
                return;
            }
    ::operator delete(block);
}

}  // namespace nurvel::thread_kept_block
