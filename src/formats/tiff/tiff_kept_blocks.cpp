#include "formats/tiff/tiff_kept_blocks.hpp"

#include <utility>

namespace nurvel::tiff {

std::byte const* tiff_kept_blocks::find(std::uint64_t key, std::uint64_t rows) {
    auto const found = index_.find(key);
    if (found == index_.end() || found->second->rows < rows) return nullptr;
    blocks_.splice(blocks_.begin(), blocks_, found->second);
    return found->second->bytes.data();
}

std::byte* tiff_kept_blocks::make_room(std::uint64_t key, std::uint64_t size) {
    if (size > largest_bytes_) return nullptr;
    tiff_byte_buffer lent;
    // By value: the iterator handed in may live in the index node erased here.
    auto const give_up = [&](std::list<block>::iterator const given) {
        bytes_ -= given->bytes.size();
        lent = std::move(given->bytes);
        index_.erase(given->key);
        blocks_.erase(given);
    };
    if (auto const found = index_.find(key); found != index_.end()) give_up(found->second);
    while (!blocks_.empty() && bytes_ + size > largest_bytes_) give_up(std::prev(blocks_.end()));
    blocks_.push_front({key, 0, std::move(lent)});
    try {
        index_.emplace(key, blocks_.begin());
        blocks_.front().bytes.resize(size);
    } catch (...) {
        index_.erase(key);
        blocks_.pop_front();
        throw;
    }
    bytes_ += size;
    return blocks_.front().bytes.data();
}

void tiff_kept_blocks::keep(std::uint64_t key, std::uint64_t rows) {
    auto const found = index_.find(key);
    if (found != index_.end()) found->second->rows = rows;
}

std::vector<std::uint64_t> tiff_kept_blocks::get_keys() const {
    std::vector<std::uint64_t> keys;
    keys.reserve(blocks_.size());
    for (block const& kept : blocks_) keys.push_back(kept.key);
    return keys;
}

}  // namespace nurvel::tiff
