#include "formats/tiff/tiff_kept_blocks.hpp"

#include <iterator>
#include <mutex>
#include <utility>

namespace nurvel::tiff {
namespace {

// Whether memory of the capacity serves a page of the size without holding
// far more than it needs.
bool fits(std::uint64_t capacity, std::uint64_t size) noexcept { return capacity >= size && capacity / 2 <= size; }

// The memory of a page that a reader gone left behind: one piece, the last
// left, so that the process holds no more than one page's worth of it.
struct left_memory {
    std::mutex mutex;
    tiff_byte_buffer bytes;
};

// Never destroyed: readers may go after the static objects do.
left_memory& get_left_memory() {
    static left_memory* const left = new left_memory;
    return *left;
}

tiff_byte_buffer take_left_memory(std::uint64_t size) {
    left_memory& left = get_left_memory();
    std::lock_guard<std::mutex> const lock(left.mutex);
    if (!fits(left.bytes.capacity(), size)) return {};
    return std::move(left.bytes);
}

}  // namespace

tiff_kept_blocks::~tiff_kept_blocks() {
    if (pages_.empty()) return;
    try {
        left_memory& left = get_left_memory();
        std::lock_guard<std::mutex> const lock(left.mutex);
        left.bytes = std::move(pages_.front().bytes_);
    } catch (...) {
        // Memory that can not be left is freed with the pages.
    }
}

void tiff_kept_blocks::give_up(entry given, page_blocks& lent) noexcept {
    bytes_ -= given->rows_.size() * given->block_bytes_;
    // The larger memory is lent: a movie's pages all have the same size.
    if (given->bytes_.capacity() > lent.bytes_.capacity()) {
        lent.bytes_ = std::move(given->bytes_);
        lent.rows_ = std::move(given->rows_);
    }
    if (given == read_once_) read_once_ = pages_.end();
    index_.erase(given->page_);
    pages_.erase(given);
}

tiff_kept_blocks::page_blocks* tiff_kept_blocks::get_page(std::uint64_t page, std::uint64_t block_count,
                                                          std::uint64_t block_bytes, bool was_read_before) {
    page_blocks lent;
    if (auto const found = index_.find(page); found != index_.end()) {
        entry const kept = found->second;
        if (kept->rows_.size() == block_count && kept->block_bytes_ == block_bytes) {
            if (kept == read_once_) read_once_ = pages_.end();
            pages_.splice(pages_.begin(), pages_, kept);
            return &*kept;
        }
        give_up(kept, lent);
    }
    std::uint64_t size = 0;
    if (__builtin_mul_overflow(block_count, block_bytes, &size) || size > largest_bytes_) return nullptr;
    // A page read once gives way to the next read for the first time.
    if (!was_read_before && read_once_ != pages_.end()) give_up(read_once_, lent);
    while (!pages_.empty() && bytes_ + size > largest_bytes_) give_up(std::prev(pages_.end()), lent);
    // Memory lent that is too small, or far larger than needed, is given
    // back; the memory a reader gone left serves before fresh memory.
    if (!fits(lent.bytes_.capacity(), size)) lent.bytes_ = take_left_memory(size);
    lent.bytes_.resize(size);
    lent.rows_.assign(block_count, 0);
    lent.page_ = page;
    lent.block_bytes_ = block_bytes;
    pages_.push_front(std::move(lent));
    try {
        index_.emplace(page, pages_.begin());
    } catch (...) {
        pages_.pop_front();
        throw;
    }
    bytes_ += size;
    if (!was_read_before) read_once_ = pages_.begin();
    return &pages_.front();
}

std::vector<std::uint64_t> tiff_kept_blocks::get_pages() const {
    std::vector<std::uint64_t> pages;
    pages.reserve(pages_.size());
    for (page_blocks const& kept : pages_) pages.push_back(kept.page_);
    return pages;
}

}  // namespace nurvel::tiff
