#pragma once
// Decoded blocks of TIFF pages that readers keep for their next reads, a
// page's blocks in one piece of memory, all readers' pages within one budget
// of bytes: the process's (64 MiB), however many readers are held, so that
// a cache of many readers of compressed files holds no more of their pages
// than one reader may. The blocks a page's read decodes are kept from that
// read on, so that a page read again by its reader, whole or region by
// region, is decoded once while it fits; but a page read only once is given
// up first, by its reader's next page read for the first time, so that a
// movie read frame by frame keeps one page, in memory that each next page
// takes over. Beyond that, pages give way the least recently used first,
// whichever reader keeps them, but for the one each reader is reading now.
// Finding a page, keeping one and giving one up each cost the same however
// many are kept; a block costs nothing more; no page's memory is had or
// freed under the budget's lock, which readers of many threads take. The
// memory of the pages of readers gone outlives them, as many pages as one
// budget's bytes hold, for the pages of the next: readers made for one read,
// as a batch of one movie makes on every worker, then decode into memory
// touched before, as they would into the thread's buffer, not into fresh
// memory that faults in.
// Internal.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "formats/tiff/tiff_byte_buffer.hpp"

namespace nurvel::tiff {

class tiff_kept_blocks;

// The bytes that the kept pages of readers may take together, and those
// pages, the most recently used first. Safe on several threads at once.
class tiff_kept_page_budget {
public:
    explicit tiff_kept_page_budget(std::uint64_t largest_bytes) noexcept : largest_bytes_(largest_bytes) {}
    tiff_kept_page_budget(tiff_kept_page_budget const&) = delete;
    tiff_kept_page_budget& operator=(tiff_kept_page_budget const&) = delete;

    // The process's, which every TIFF reader keeps its pages in: 64 MiB,
    // a page of 64 MiB read again is decoded once.
    static tiff_kept_page_budget& get_process_budget() noexcept;

    std::uint64_t get_largest_bytes() const noexcept { return largest_bytes_; }
    // Bytes of the pages kept now.
    std::uint64_t get_bytes() const;

private:
    friend class tiff_kept_blocks;
    struct kept_page;
    using entry = std::list<kept_page>::iterator;

    std::uint64_t const largest_bytes_;
    mutable std::mutex mutex_;
    std::uint64_t bytes_ = 0;
    // Every reader's, the most recently used first.
    std::list<kept_page> pages_;
};

// One reader's pages in a budget. Not safe for concurrent use itself: its
// reader calls it under its own lock; other readers give its pages up
// under the budget's.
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
        std::uint64_t block_bytes_ = 0;
        std::vector<std::uint64_t> rows_;
        tiff_byte_buffer bytes_;
    };

    explicit tiff_kept_blocks(tiff_kept_page_budget& budget = tiff_kept_page_budget::get_process_budget()) noexcept
        : budget_(budget) {}
    tiff_kept_blocks(tiff_kept_blocks const&) = delete;
    tiff_kept_blocks& operator=(tiff_kept_blocks const&) = delete;
    // Gives every page up, and leaves their memory to the next readers'
    // pages.
    ~tiff_kept_blocks();

    // The blocks kept of the page, for a read of it, as the most recently
    // used, and the page in use (given up by nobody) until release_page or
    // the next get_page; where none are, room for its block_count blocks
    // of block_bytes, none decoded, or null where they would take more than
    // the budget's bytes, or more than the pages in use leave. A page found
    // is read again from then on; one given room counts as read again where
    // the reader read it before (its blocks given up since). Raises the
    // standard allocation error when the memory can not be had; the pages
    // given up to make the room stay given up.
    page_blocks* get_page(std::uint64_t page, std::uint64_t block_count, std::uint64_t block_bytes,
                          bool was_read_before);
    // The page in use may be given up from now on.
    void release_page() noexcept;

    // Bytes of the blocks of this reader's pages, and their pages, the most
    // recently used first: for the tests.
    std::uint64_t get_bytes() const;
    std::vector<std::uint64_t> get_pages() const;

private:
    using entry = tiff_kept_page_budget::entry;

    // Under the budget's lock: takes the page out of the budget into the
    // list given, whose memory goes after the lock.
    void give_up(entry given, std::list<tiff_kept_page_budget::kept_page>& into) noexcept;
    // Under the budget's lock: gives up the least recently used page not
    // in use, of any reader, into the list given; false where none is.
    bool give_up_least_recently_used(std::list<tiff_kept_page_budget::kept_page>& into) noexcept;
    // Under the budget's lock: the page in use may be given up.
    void release_in_use() noexcept;

    tiff_kept_page_budget& budget_;
    // Under the budget's lock, as other readers give pages up.
    std::unordered_map<std::uint64_t, entry> index_;
    // The page read only once, if one is kept: there is at most one.
    entry read_once_{};
    bool has_read_once_ = false;
    // The page in use, if one is.
    entry in_use_{};
    bool has_in_use_ = false;
};

// What the budget holds of a page: whose it is, and its blocks.
struct tiff_kept_page_budget::kept_page {
    tiff_kept_blocks* owner = nullptr;
    std::uint64_t page = 0;
    std::uint64_t size = 0;
    bool in_use = false;
    tiff_kept_blocks::page_blocks blocks;
};

}  // namespace nurvel::tiff
