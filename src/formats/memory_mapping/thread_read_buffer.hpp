#pragma once
// The buffer every reader of a file's bytes reads or decodes them into on
// the calling thread: one per thread, made on its first read and kept, so
// that its memory is touched once and then stays in the cache; grown for a
// read that needs more (a large tile or strip decoded whole) and given back
// after it when it grew large. Internal.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "core/aligned_memory.hpp"

namespace nurvel {

// A growable block of bytes that is never cleared: sized from what a file
// states, it must not commit memory that the file turns out not to fill, and
// every byte of it is read or decoded before it is used.
class read_buffer {
public:
    read_buffer() noexcept = default;
    read_buffer(read_buffer const&) = delete;
    read_buffer& operator=(read_buffer const&) = delete;
    // The buffer moved from holds nothing.
    read_buffer(read_buffer&& other) noexcept
        : block_(std::move(other.block_)), capacity_(std::exchange(other.capacity_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    read_buffer& operator=(read_buffer&& other) noexcept {
        block_ = std::move(other.block_);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    ~read_buffer() = default;

    // Keeps the block when it is large enough; otherwise replaces it by an
    // uncleared one of the new size, so the contents are kept only when the
    // buffer does not grow. Raises the standard allocation error when the
    // memory can not be had, and then holds nothing. A buffer that grows
    // again takes a quarter more than asked, so that one reused for blocks of
    // slightly varying sizes soon stops being replaced; the bytes past the
    // size are never touched. A large block begins at a huge page and is
    // advised to be backed by them, as arrays are: its first touch then
    // takes a few page faults instead of one every 4 KiB.
    void resize(std::uint64_t size) {
        if (size > capacity_) {
            std::uint64_t const grown = capacity_ == 0 || size > max_size - size / 4 ? size : size + size / 4;
            block_.reset();
            capacity_ = 0;
            size_ = 0;
            bool const is_large = grown >= huge_page_bytes;
            void* const block = allocate_aligned(grown, is_large ? huge_page_bytes : alignment);
            if (block == nullptr) throw std::bad_alloc();
            if (is_large) advise_huge_pages(block, grown);
            block_.reset(static_cast<std::byte*>(block));
            capacity_ = grown;
        }
        size_ = size;
    }

    std::byte* data() noexcept { return block_.get(); }
    std::byte const* data() const noexcept { return block_.get(); }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    // Enough for every sample type, and for the vector loads of the kernels.
    static constexpr std::uint64_t alignment = 64;
    static constexpr std::uint64_t max_size = ~std::uint64_t{0};

    struct aligned_deleter {
        void operator()(std::byte* block) const noexcept { free_aligned(block); }
    };

    std::unique_ptr<std::byte[], aligned_deleter> block_;
    std::uint64_t capacity_ = 0;
    std::uint64_t size_ = 0;
};

// Bytes read or converted at a time through the thread's buffer: a window
// of the file, or a band of rows of a block. A pread costs about as much as
// copying a few KiB, and this much stays in the cache while it is converted.
inline constexpr std::uint64_t read_window_bytes = 262144;

// The calling thread's buffer.
read_buffer& get_thread_read_buffer();

// Gives the thread's buffer back, however the read ends, when the read grew
// it past what is worth keeping.
struct thread_read_buffer_trim {
    thread_read_buffer_trim() = default;
    thread_read_buffer_trim(thread_read_buffer_trim const&) = delete;
    thread_read_buffer_trim& operator=(thread_read_buffer_trim const&) = delete;
    ~thread_read_buffer_trim();
};

}  // namespace nurvel
