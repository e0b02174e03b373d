// Each thread hands out again the last block of a size it freed; blocks
// freed on another thread, or kept by a thread that ends, are no one's
// leak (the sanitizer build's leak check runs these too).

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "core/thread_kept_block_allocator.hpp"

namespace nurvel {
namespace {

struct large_block {
    unsigned char bytes[5000];
};

TEST(thread_kept_block_allocator, a_thread_reuses_the_block_it_freed_and_frees_it_when_it_ends) {
    thread_kept_block_allocator<large_block> allocator;
    large_block* const first = allocator.allocate(1);
    allocator.deallocate(first, 1);
    large_block* const again = allocator.allocate(1);
    EXPECT_EQ(again, first);
    // A block of another size is not the kept one.
    thread_kept_block_allocator<unsigned char> bytes;
    allocator.deallocate(again, 1);
    unsigned char* const other = bytes.allocate(300);
    EXPECT_NE(static_cast<void*>(other), static_cast<void*>(first));
    bytes.deallocate(other, 300);

    // Made here, freed on a thread that then ends: kept there, and freed.
    large_block* const moved = allocator.allocate(1);
    std::thread([&] {
        allocator.deallocate(moved, 1);
        std::vector<large_block*> many;
        for (int i = 0; i < 10; ++i) many.push_back(allocator.allocate(1));
        for (large_block* const block : many) allocator.deallocate(block, 1);
    }).join();

    // Shared objects made with it go back to the thread that drops them.
    auto shared = std::allocate_shared<large_block>(thread_kept_block_allocator<large_block>());
    void const* const where = shared.get();
    shared.reset();
    shared = std::allocate_shared<large_block>(thread_kept_block_allocator<large_block>());
    EXPECT_EQ(static_cast<void const*>(shared.get()), where);
}

}  // namespace
}  // namespace nurvel
