// Scratch storage in page-aligned heap memory.

#include <nurvel/image_scratch.hpp>

#include <memory>
#include <new>
#include <stdexcept>

#include "core/aligned_memory.hpp"

namespace nurvel {
namespace {

class host_image_scratch_storage final : public image_scratch_storage {
public:
    // Takes the block over.
    host_image_scratch_storage(void* data, std::uint64_t size) noexcept
        : data_(static_cast<unsigned char*>(data)), size_(size) {}
    host_image_scratch_storage(host_image_scratch_storage const&) = delete;
    host_image_scratch_storage& operator=(host_image_scratch_storage const&) = delete;
    ~host_image_scratch_storage() override { free_aligned(data_); }

    unsigned char* get_data() override { return data_; }
    unsigned char const* get_data() const override { return data_; }
    std::uint64_t get_size() const override { return size_; }

private:
    unsigned char* data_;
    // As asked, not the whole pages allocated.
    std::uint64_t size_;
};

struct aligned_block_deleter {
    void operator()(void* block) const noexcept { free_aligned(block); }
};

}  // namespace

std::shared_ptr<image_scratch_storage> create_host_image_scratch_storage(std::uint64_t size) {
    if (size == 0) throw std::invalid_argument("create_host_image_scratch_storage: The size must not be zero.");
    std::uint64_t const page = get_page_size();
    std::uint64_t rounded;
    if (__builtin_add_overflow(size, page - 1, &rounded)) throw std::bad_alloc();
    rounded -= rounded % page;
    std::unique_ptr<void, aligned_block_deleter> block(allocate_aligned(rounded, page));
    if (block == nullptr) throw std::bad_alloc();
    auto storage = std::make_shared<host_image_scratch_storage>(block.get(), size);
    (void)block.release();
    return storage;
}

}  // namespace nurvel
