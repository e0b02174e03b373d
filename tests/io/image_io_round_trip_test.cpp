// A float32 stack written and read back end to end through the public
// interface alone; the raw test format stands in for a real one.

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/raw_test_format.hpp"
#include "support/temporary_directory.hpp"

namespace {

using extents_t = std::vector<std::uint64_t>;
// Given as the type of a write or a read, this value keeps the type the values already have: the
// float32 source below becomes a float32 file, and the whole read comes back as float32.
constexpr auto own_type = static_cast<nurvel::numerical_type>(-1);

// Compares as integers because a NaN equals nothing, itself included, and -0.0f equals 0.0f: a
// comparison of floats would fail on the one and miss a lost sign on the other. The copy takes the
// elements to be 4 bytes wide and contiguous.
std::vector<std::uint32_t> bits_of(nurvel::array const& values) {
    std::uint64_t count = 1;
    for (std::uint64_t const extent : values.get_descriptor().get_extents()) count *= extent;
    std::vector<std::uint32_t> bits(count);
    std::memcpy(bits.data(), values.get_data(), count * sizeof(std::uint32_t));
    return bits;
}

TEST(image_io_round_trip, a_float32_stack_reads_back_whole_and_by_index_with_the_same_bits) {
    nurvel::testing::temporary_directory const folder;
    std::string const path = folder.path_of("stack.rawtest");
    extents_t const extents{5, 16, 8};
    std::uint64_t const image_size = 16 * 8;

    // Values whose bits a conversion would change: signed zero, a NaN with a
    // payload, infinities, denormals and ordinary numbers.
    std::vector<std::uint32_t> bits(5 * image_size);
    // Fills 5 * 128 = 640 values, from -11.0 upwards, before the special patterns overwrite a few
    // of them.
    for (std::size_t i = 0; i < bits.size(); ++i)
        bits[i] = std::bit_cast<std::uint32_t>(static_cast<float>(i) * 0.37f - 11.0f);
    bits[1] = 0x80000000u;
    bits[2] = 0x7fc12345u;
    bits[3] = 0x7f800000u;
    bits[4] = 0xff800000u;
    bits[5] = 0x00000001u;
    // Element 3 * 128 + 7 = 391 lies in the fourth image, so a special value is checked away from
    // the start of the file too. It is the negative denormal of greatest magnitude.
    bits[3 * image_size + 7] = 0x807fffffu;

    nurvel::array source =
        nurvel::make_array(nurvel::make_contiguous_array_descriptor(extents, nurvel::numerical_type::float32));
    std::memcpy(source.get_data(), bits.data(), bits.size() * sizeof(std::uint32_t));

    auto const write_selector = nurvel::testing::make_raw_test_write_selector();
    nurvel::write_stack(source, path, *write_selector, own_type, nurvel::image_metadata());
    ASSERT_TRUE(std::filesystem::exists(path));

    auto const backing =
        std::make_shared<nurvel::file_image_reader_provider>(nurvel::testing::make_raw_test_read_selector());
    nurvel::caching_image_reader_provider provider(backing, 2);

    nurvel::image_descriptor const descriptor = nurvel::query_descriptor(provider, path);
    EXPECT_EQ(extents_t(descriptor.get_extents().begin(), descriptor.get_extents().end()), extents);
    EXPECT_EQ(descriptor.get_core_rank(), 2u);
    EXPECT_EQ(descriptor.get_data_type(), nurvel::numerical_type::float32);

    nurvel::array const whole = nurvel::read(path, provider, own_type);
    EXPECT_EQ(whole.get_descriptor().get_data_type(), nurvel::numerical_type::float32);
    EXPECT_EQ(bits_of(whole), bits);

    nurvel::image_location location;
    // The text form counts from 1: 3@ is index 2, the elements 256 to 383 that the comparison
    // below cuts out of bits.
    ASSERT_TRUE(nurvel::parse_image_location("3@" + path, location));
    nurvel::array const third = nurvel::read(location, provider, nurvel::numerical_type::float32);
    EXPECT_EQ(extents_t(third.get_descriptor().get_extents().begin(), third.get_descriptor().get_extents().end()),
              (extents_t{16, 8}));
    EXPECT_EQ(bits_of(third),
              std::vector<std::uint32_t>(bits.begin() + 2 * image_size, bits.begin() + 3 * image_size));

    // The stack ends at 5@. Parsing does not look at the file and accepts 6@; it is the read that
    // finds index 5 out of range.
    ASSERT_TRUE(nurvel::parse_image_location("6@" + path, location));
    EXPECT_THROW(nurvel::read(location, provider, own_type), std::out_of_range);
}

}  // namespace
