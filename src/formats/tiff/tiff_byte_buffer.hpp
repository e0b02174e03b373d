#pragma once
// A growable block of bytes that is never cleared: sized from what a TIFF
// file states, it must not commit memory that the file turns out not to fill,
// and every byte of it is decoded or read before it is used. Internal.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "core/aligned_memory.hpp"

namespace nurvel::tiff {

class tiff_byte_buffer {
public:
    tiff_byte_buffer() noexcept = default;
    tiff_byte_buffer(tiff_byte_buffer const&) = delete;
    tiff_byte_buffer& operator=(tiff_byte_buffer const&) = delete;
    tiff_byte_buffer(tiff_byte_buffer&&) noexcept = default;
    tiff_byte_buffer& operator=(tiff_byte_buffer&&) noexcept = default;
    ~tiff_byte_buffer() = default;

    // Keeps the block when it is large enough; otherwise replaces it by an
    // uncleared one of the new size, so the contents are kept only when the
    // buffer does not grow. Raises the standard allocation error when the
    // memory can not be had, and then holds nothing. A buffer that grows
    // again takes a quarter more than asked, so that one reused for blocks of
    // slightly varying sizes soon stops being replaced; the bytes past the
    // size are never touched.
    void resize(std::uint64_t size) {
        if (size > capacity_) {
            std::uint64_t const grown = capacity_ == 0 || size > max_size - size / 4 ? size : size + size / 4;
            block_.reset();
            capacity_ = 0;
            size_ = 0;
            void* const block = allocate_aligned(grown, alignment);
            if (block == nullptr) throw std::bad_alloc();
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

}  // namespace nurvel::tiff
