#pragma once
// Decoded blocks of TIFF pages that a reader keeps for its next reads, a
// page's blocks in one piece of memory, up to a number of bytes in all. The
// blocks a page's read decodes are kept from that read on, so that a page
// read again, whole or region by region, is decoded once; but a page read
// only once is given up first, by the next page read for the first time, so
// that a movie read frame by frame keeps one page, in memory that each next
// page takes over. Pages read more than once give way the least recently
// used first. Finding a page, keeping one and giving one up each cost the
// same however many are kept; a block costs nothing more. The memory of one
// page outlives its reader, for the pages of the next: a reader made for one
// read then decodes into memory touched before, as it would into the
// thread's buffer, not into fresh memory that faults in. Internal.

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "formats/tiff/tiff_byte_buffer.hpp"

namespace nurvel::tiff {

class tiff_kept_blocks {
public:
    // The decoded blocks of one page, each of the same number of bytes (the
    // last strip's room is a whole strip's), one after another.
    class page_blocks {
    public:
        std::byte* get_block(std::uint64_t block) noexcept { return bytes_.data() + block * block_bytes_; }
        // Rows decoded from the block's first; 0 for a block not decoded.
        std::uint64_t get_rows(std::uint64_t block) const noexcept { return rows_[block]; }
        void set_rows(std::uint64_t block, std::uint64_t rows) noexcept { rows_[block] = rows; }

    private:
        friend class tiff_kept_blocks;
        std::uint64_t page_ = 0;
        std::uint64_t block_bytes_ = 0;
        std::vector<std::uint64_t> rows_;
        tiff_byte_buffer bytes_;
    };

    explicit tiff_kept_blocks(std::uint64_t largest_bytes) noexcept : largest_bytes_(largest_bytes) {}
    tiff_kept_blocks(tiff_kept_blocks const&) = delete;
    tiff_kept_blocks& operator=(tiff_kept_blocks const&) = delete;
    // Leaves the memory of the page used last to the next reader's pages.
    ~tiff_kept_blocks();

    // The blocks kept of the page, for a read of it, as the most recently
    // used; where none are, room for its block_count blocks of block_bytes,
    // none decoded, or null where they would take more than all the bytes
    // kept. A page found is read again from then on; one given room counts
    // as read again where the reader read it before (its blocks given up
    // since). Raises the standard allocation error when the memory can not
    // be had; the pages given up to make the room stay given up.
    page_blocks* get_page(std::uint64_t page, std::uint64_t block_count, std::uint64_t block_bytes,
                          bool was_read_before);

    // Bytes of the blocks of the pages kept, and their pages, the most
    // recently used first: for the tests.
    std::uint64_t get_bytes() const noexcept { return bytes_; }
    std::vector<std::uint64_t> get_pages() const;

private:
    using entry = std::list<page_blocks>::iterator;
    // Gives the page up, lending its memory to the page made room for.
    void give_up(entry given, page_blocks& lent) noexcept;

    std::uint64_t largest_bytes_;
    std::uint64_t bytes_ = 0;
    // The most recently used first.
    std::list<page_blocks> pages_;
    std::unordered_map<std::uint64_t, entry> index_;
    // The page read only once, if one is kept: there is at most one.
    entry read_once_ = pages_.end();
};

}  // namespace nurvel::tiff
