#include "formats/tiff/tiff_kept_blocks.hpp"

#include <iterator>
#include <utility>
#include <vector>

namespace nurvel::tiff {
namespace {

// The decoded pages of all readers take at most this: a page of 64 MiB read
// again is decoded once.
constexpr std::uint64_t process_kept_bytes = 64 * 1024 * 1024;

// Whether memory of the capacity serves a page of the size without holding
// far more than it needs.
bool fits(std::uint64_t capacity, std::uint64_t size) noexcept { return capacity >= size && capacity / 2 <= size; }

// The memory of the pages that readers gone left behind, for the pages of
// the next readers: as many pieces as a budget's bytes hold, so that the
// readers that a batch of one movie makes, each of a page or two, decode
// into memory touched before when the batch after it makes them again
// rather than into fresh memory that faults in, and the process holds no
// more of it than one budget's worth.
struct left_memory {
    // Pieces looked through for one that fits: a few readers' pages.
    static constexpr std::size_t largest_count = 32;

    std::mutex mutex;
    // The oldest first.
    std::vector<tiff_byte_buffer> pieces;
    std::uint64_t bytes = 0;
};

// Never destroyed: readers may go after the static objects do.
left_memory& get_left_memory() {
    static left_memory* const left = new left_memory;
    return *left;
}

tiff_byte_buffer take_left_memory(std::uint64_t size) {
    left_memory& left = get_left_memory();
    std::lock_guard<std::mutex> const lock(left.mutex);
    // The one left last first: it is the likeliest still in the cache.
    for (auto piece = left.pieces.rbegin(); piece != left.pieces.rend(); ++piece) {
        if (!fits(piece->capacity(), size)) continue;
        tiff_byte_buffer taken = std::move(*piece);
        left.bytes -= taken.capacity();
        left.pieces.erase(std::next(piece).base());
        return taken;
    }
    return {};
}

// Leaves the memory of pages given up, the most recently used first, as
// far as the bytes and pieces left may grow, the oldest left given up first;
// what is not left is freed after the lock.
void leave_memory(std::vector<tiff_byte_buffer>& memory) {
    std::vector<tiff_byte_buffer> dropped;
    left_memory& left = get_left_memory();
    dropped.reserve(memory.size() + left_memory::largest_count);
    std::lock_guard<std::mutex> const lock(left.mutex);
    left.pieces.reserve(left_memory::largest_count + 1);
    // The least recently used first, so that the most recent stays.
    for (auto bytes = memory.rbegin(); bytes != memory.rend(); ++bytes) {
        if (bytes->capacity() == 0 || bytes->capacity() > process_kept_bytes) continue;
        while (!left.pieces.empty() && (left.pieces.size() >= left_memory::largest_count ||
                                        left.bytes + bytes->capacity() > process_kept_bytes)) {
            left.bytes -= left.pieces.front().capacity();
            dropped.push_back(std::move(left.pieces.front()));
            left.pieces.erase(left.pieces.begin());
        }
        left.bytes += bytes->capacity();
        left.pieces.push_back(std::move(*bytes));
    }
}

}  // namespace

tiff_kept_page_budget& tiff_kept_page_budget::get_process_budget() noexcept {
    // Never destroyed: readers may go after the static objects do.
    static tiff_kept_page_budget* const budget = new tiff_kept_page_budget(process_kept_bytes);
    return *budget;
}

std::uint64_t tiff_kept_page_budget::get_bytes() const {
    std::lock_guard const lock(mutex_);
    return bytes_;
}

tiff_kept_blocks::~tiff_kept_blocks() {
    std::list<tiff_kept_page_budget::kept_page> given;
    {
        std::lock_guard const lock(budget_.mutex_);
        // The most recently used first, as the budget holds them.
        for (auto page = budget_.pages_.begin(); page != budget_.pages_.end() && !index_.empty();) {
            auto const next = std::next(page);
            if (page->owner == this) give_up(page, given);
            page = next;
        }
    }
    if (given.empty()) return;
    try {
        std::vector<tiff_byte_buffer> memory;
        memory.reserve(given.size());
        for (auto& page : given) memory.push_back(std::move(page.blocks.bytes_));
        leave_memory(memory);
    } catch (...) {
        // Memory that can not be left is freed with the pages.
    }
}

void tiff_kept_blocks::give_up(entry given, std::list<tiff_kept_page_budget::kept_page>& into) noexcept {
    tiff_kept_blocks& owner = *given->owner;
    budget_.bytes_ -= given->size;
    if (owner.has_read_once_ && owner.read_once_ == given) owner.has_read_once_ = false;
    owner.index_.erase(given->page);
    into.splice(into.end(), budget_.pages_, given);
}

bool tiff_kept_blocks::give_up_least_recently_used(std::list<tiff_kept_page_budget::kept_page>& into) noexcept {
    for (auto page = budget_.pages_.end(); page != budget_.pages_.begin();) {
        --page;
        if (page->in_use) continue;
        give_up(page, into);
        return true;
    }
    return false;
}

void tiff_kept_blocks::release_page() noexcept {
    if (!has_in_use_) return;
    std::lock_guard const lock(budget_.mutex_);
    release_in_use();
}

void tiff_kept_blocks::release_in_use() noexcept {
    if (!has_in_use_) return;
    in_use_->in_use = false;
    has_in_use_ = false;
}

tiff_kept_blocks::page_blocks* tiff_kept_blocks::get_page(std::uint64_t page, std::uint64_t block_count,
                                                          std::uint64_t block_bytes, bool was_read_before) {
    std::uint64_t size = 0;
    bool const can_keep =
        !__builtin_mul_overflow(block_count, block_bytes, &size) && size <= budget_.get_largest_bytes();
    // Pages given up here, and the entry made for the page: their memory is
    // had and freed outside the lock.
    std::list<tiff_kept_page_budget::kept_page> given;
    std::list<tiff_kept_page_budget::kept_page> made;
    entry kept;
    {
        std::lock_guard const lock(budget_.mutex_);
        release_in_use();
        if (auto const found = index_.find(page); found != index_.end()) {
            kept = found->second;
            if (kept->blocks.rows_.size() == block_count && kept->blocks.block_bytes_ == block_bytes) {
                if (has_read_once_ && read_once_ == kept) has_read_once_ = false;
                budget_.pages_.splice(budget_.pages_.begin(), budget_.pages_, kept);
                kept->in_use = true;
                in_use_ = kept;
                has_in_use_ = true;
                return &kept->blocks;
            }
            give_up(kept, given);
        }
        if (!can_keep) return nullptr;
        // A page read once gives way to the next read for the first time.
        if (!was_read_before && has_read_once_) give_up(read_once_, given);
        while (budget_.bytes_ + size > budget_.largest_bytes_ && give_up_least_recently_used(given)) {
        }
        // The pages in use leave no room.
        if (budget_.bytes_ + size > budget_.largest_bytes_) return nullptr;
        made.emplace_back();
        index_.reserve(index_.size() + 1);
        kept = made.begin();
        kept->owner = this;
        kept->page = page;
        kept->size = size;
        kept->in_use = true;
        kept->blocks.block_bytes_ = block_bytes;
        index_.emplace(page, kept);
        budget_.pages_.splice(budget_.pages_.begin(), made, kept);
        budget_.bytes_ += size;
        in_use_ = kept;
        has_in_use_ = true;
        if (!was_read_before) {
            read_once_ = kept;
            has_read_once_ = true;
        }
    }
    // The entry is in use: no other reader touches it. The memory of a
    // page given up serves it where it fits (the larger one: a movie's
    // pages all have the same size), else the memory a reader gone left,
    // before fresh memory.
    page_blocks& blocks = kept->blocks;
    try {
        for (auto& other : given)
            if (other.blocks.bytes_.capacity() > blocks.bytes_.capacity()) {
                blocks.bytes_ = std::move(other.blocks.bytes_);
                blocks.rows_ = std::move(other.blocks.rows_);
            }
        if (!fits(blocks.bytes_.capacity(), size)) blocks.bytes_ = take_left_memory(size);
        blocks.bytes_.resize(size);
        blocks.rows_.assign(block_count, 0);
    } catch (...) {
        std::list<tiff_kept_page_budget::kept_page> failed;
        {
            std::lock_guard const lock(budget_.mutex_);
            kept->in_use = false;
            has_in_use_ = false;
            give_up(kept, failed);
        }
        throw;
    }
    return &blocks;
}

std::uint64_t tiff_kept_blocks::get_bytes() const {
    std::lock_guard const lock(budget_.mutex_);
    std::uint64_t bytes = 0;
    for (auto const& [page, kept] : index_) bytes += kept->size;
    return bytes;
}

std::vector<std::uint64_t> tiff_kept_blocks::get_pages() const {
    std::vector<std::uint64_t> pages;
    std::lock_guard const lock(budget_.mutex_);
    for (auto const& kept : budget_.pages_)
        if (kept.owner == this) pages.push_back(kept.page);
    return pages;
}

}  // namespace nurvel::tiff
