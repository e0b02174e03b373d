/*
 * Checks that the reader provider refuses a null selector at construction, and that each acquire
 * of a path opens it again, so a second call gives a second reader and a path with no file raises
 * an error that starts with the path.
 */
#include <nurvel/exceptions.hpp>
#include <nurvel/file_image_reader_provider.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/raw_test_format.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

TEST(file_image_reader_provider, refuses_a_null_selector) {
    try {
        file_image_reader_provider provider(nullptr);
        ADD_FAILURE() << "nothing was raised";
    } catch (std::invalid_argument const& error) {
        EXPECT_STREQ(error.what(), "file_image_reader_provider: The format selector must not be null.");
    }
}

TEST(file_image_reader_provider, opens_the_path_anew_on_every_acquire) {
    testing::temporary_directory const folder;
    std::string const path = folder.path_of("image.bin");
    std::vector<std::uint64_t> const extents{2, 3};
    // Six values for the 2 by 3 extents, 24 bytes in all.
    std::vector<std::byte> const values(6 * sizeof(float), std::byte{0});
    testing::write_raw_test_file(path, image_descriptor(extents, 2, numerical_type::float32), values);

    file_image_reader_provider provider(testing::make_raw_test_read_selector());
    auto const first = provider.acquire(path);
    auto const second = provider.acquire(path);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both readers are still held here, so different addresses do mean two objects; had the first
    // been released, the second could have been given its address.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->get_descriptor().get_data_type(), numerical_type::float32);

    std::string const missing = folder.path_of("missing.bin");
    try {
        provider.acquire(missing);
        ADD_FAILURE() << "nothing was raised";
    } catch (image_file_error const& error) {
        EXPECT_EQ(error.what(), missing +
                                    ": image_file_read_format_selector::open: No registered format claims the path, "
                                    "and no readable file exists there: No such file or directory");
    }
}

}  // namespace
}  // namespace nurvel
