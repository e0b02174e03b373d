#include <nurvel/image_scratch.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "core/aligned_memory.hpp"
#include "support/scratch_test_support.hpp"

// The test asks for blocks that no allocator can give: the sanitizers'
// allocators must then answer null, as the system's does, rather than end
// the program.
extern "C" char const* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" char const* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace nurvel {
namespace {

TEST(host_image_scratch_storage, is_whole_pages_aligned_to_a_page_reporting_the_size_asked_for) {
    std::uint64_t const page = get_page_size();
    for (std::uint64_t const size : {std::uint64_t{1}, page, page + 1, 3 * page - 5}) {
        auto const storage = create_host_image_scratch_storage(size);
        image_scratch_storage const& view = *storage;
        EXPECT_EQ(storage->get_size(), size);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(storage->get_data()) % page, 0u);
        EXPECT_EQ(storage->get_data(), view.get_data());
        // Every byte of the rounded allocation is there to write.
        std::uint64_t const rounded = (size + page - 1) / page * page;
        std::memset(storage->get_data(), 0x5a, rounded);
    }
}

TEST(host_image_scratch_storage, refuses_no_bytes_and_what_can_not_be_allocated) {
    EXPECT_EQ(testing::message_of<std::invalid_argument>([] { create_host_image_scratch_storage(0); }),
              "create_host_image_scratch_storage: The size must not be zero.");
    EXPECT_THROW(create_host_image_scratch_storage(~std::uint64_t{0}), std::bad_alloc);
    EXPECT_THROW(create_host_image_scratch_storage(std::uint64_t{1} << 62), std::bad_alloc);
}

}  // namespace
}  // namespace nurvel
