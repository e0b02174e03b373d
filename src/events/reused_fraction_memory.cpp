#include "events/reused_fraction_memory.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <span>

#include "core/aligned_memory.hpp"
#include "core/array_memory.hpp"

namespace nurvel {
namespace {

// The blocks kept, all of one size.
struct kept_blocks {
    static constexpr std::size_t most = 16;
    std::mutex mutex;
    void* data[most] = {};
    std::size_t count = 0;
    std::uint64_t size = 0;
};

// The largest block kept: the image of 32-bit counts of a 4096 x 4096
// detector. Larger images are rarer than their clearing is dear, and a
// block kept for them would hold that much memory after every reader is
// gone.
constexpr std::uint64_t largest_kept_bytes = std::uint64_t{64} << 20;
// The most bytes kept in all: the fractions that a loader's workers render
// at once from one movie, and the counters of the threads that help them,
// reused from movie to movie, up to 16 images of byte counts of a 4096 x
// 4096 detector, or four of 32-bit counts.
constexpr std::uint64_t largest_kept_total = std::uint64_t{256} << 20;

// Never destroyed, so that a reader destroyed during the program's exit
// still finds it; the blocks it holds stay reachable from here.
constinit kept_blocks kept;

void* take_kept(std::uint64_t size) noexcept {
    void* stale[kept_blocks::most] = {};
    std::size_t stale_count = 0;
    void* taken = nullptr;
    try {
        std::lock_guard const lock(kept.mutex);
        if (kept.count != 0 && kept.size == size) {
            taken = kept.data[--kept.count];
        } else {
            for (std::size_t i = 0; i < kept.count; ++i) stale[stale_count++] = kept.data[i];
            kept.count = 0;
        }
    } catch (...) {
        return nullptr;
    }
    // Blocks of another size are not kept for a later reader as well: two
    // movies read in turn would keep both.
    for (std::size_t i = 0; i < stale_count; ++i) free_aligned(stale[i]);
    return taken;
}

void give_back(void* data, std::uint64_t size) noexcept {
    void* stale = data;
    if (size > largest_kept_bytes) {
        free_aligned(stale);
        return;
    }
    try {
        std::lock_guard const lock(kept.mutex);
        if (kept.count == 0) kept.size = size;
        if (kept.size == size && kept.count < kept_blocks::most && (kept.count + 1) * size <= largest_kept_total) {
            kept.data[kept.count++] = data;
            stale = nullptr;
        }
    } catch (...) {
    }
    free_aligned(stale);
}

}  // namespace

array make_reused_fraction_array(array_descriptor const& layout) {
    std::uint64_t need = get_required_size(layout);
    if (need == 0) need = 1;
    // Images of huge pages get blocks on their boundaries, and whole ones.
    std::uint64_t const alignment = need >= huge_page_bytes ? huge_page_bytes : 64;
    if (need > std::numeric_limits<std::uint64_t>::max() - (alignment - 1)) throw std::bad_alloc();
    std::uint64_t const size = alignment * ((need - 1) / alignment + 1);
    void* data = take_kept(size);
    if (data == nullptr) data = allocate_aligned(size, alignment);
    if (data == nullptr) throw std::bad_alloc();
    // Should the owner's control block fail to allocate, shared_ptr hands the
    // block to the deleter before the error passes on.
    std::shared_ptr<void> owner(data, [size](void* block) { give_back(block, size); });
    return array(std::span<std::byte>(static_cast<std::byte*>(data), size), std::move(owner), layout);
}

}  // namespace nurvel
