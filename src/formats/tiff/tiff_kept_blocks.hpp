#pragma once
// Decoded blocks of TIFF pages that a reader keeps for its next reads, up to
// a number of bytes, the least recently used given up first. Finding a
// block, keeping one and giving one up each cost the same however many are
// kept. Internal.

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "formats/tiff/tiff_byte_buffer.hpp"

namespace nurvel::tiff {

class tiff_kept_blocks {
public:
    explicit tiff_kept_blocks(std::uint64_t largest_bytes) noexcept : largest_bytes_(largest_bytes) {}

    // The samples of at least the first rows of the block of the key, or
    // null; the block found becomes the most recently used.
    std::byte const* find(std::uint64_t key, std::uint64_t rows);
    // Room for size bytes of the block of the key to be decoded into, as the
    // most recently used; null where the block would take more than all the
    // bytes kept. The least recently used blocks make room, the last of them
    // lending its buffer. The block is found only once it is kept whole.
    std::byte* make_room(std::uint64_t key, std::uint64_t size);
    // The block the room was made for now holds the samples of its first rows.
    void keep(std::uint64_t key, std::uint64_t rows);

    // Bytes of the blocks kept, and their keys, the most recently used first:
    // for the tests.
    std::uint64_t get_bytes() const noexcept { return bytes_; }
    std::vector<std::uint64_t> get_keys() const;

private:
    struct block {
        std::uint64_t key;
        // Rows decoded from the block's first; 0 while it is being decoded.
        std::uint64_t rows;
        tiff_byte_buffer bytes;
    };

    std::uint64_t largest_bytes_;
    std::uint64_t bytes_ = 0;
    // The most recently used first.
    std::list<block> blocks_;
    std::unordered_map<std::uint64_t, std::list<block>::iterator> index_;
};

}  // namespace nurvel::tiff
