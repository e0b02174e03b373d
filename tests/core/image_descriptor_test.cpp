/*
 * Checks the validation, copying, moving and hashing of image descriptors, and that image metadata
 * is an empty value type. A descriptor owns its extents, and its core rank says how many of the
 * trailing ones belong to a single image. Validation looks at the core rank before the data type,
 * and a moved-from descriptor must still be usable by get_core_extents.
 */
#include <nurvel/image_descriptor.hpp>
#include <nurvel/image_metadata.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/hash_combine.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;

// Casting a raw number lets the tables hold type values that have no enumerator.
numerical_type type_of(std::int32_t value) { return static_cast<numerical_type>(value); }

TEST(image_descriptor, keeps_its_fields_and_views_the_extents_of_one_image) {
    extents_t source{4, 512, 512};
    image_descriptor const descriptor(source, 2, numerical_type::float32);
    source[1] = 7;  // the descriptor holds a copy

    EXPECT_EQ(extents_t(descriptor.get_extents().begin(), descriptor.get_extents().end()), (extents_t{4, 512, 512}));
    EXPECT_EQ(descriptor.get_core_rank(), 2u);
    EXPECT_EQ(descriptor.get_data_type(), numerical_type::float32);

    auto const core = get_core_extents(descriptor);
    // The core extents are the last core-rank entries: 3 - 2 = 1 is skipped. They point into the
    // descriptor's own storage, so they are valid only as long as it is.
    EXPECT_EQ(extents_t(core.begin(), core.end()), (extents_t{512, 512}));
    EXPECT_EQ(core.data(), descriptor.get_extents().data() + 1);
}

TEST(image_descriptor, accepts_zero_extents_a_full_core_rank_and_types_it_does_not_know) {
    struct row {
        extents_t extents;
        std::uint64_t core_rank;
        std::int32_t type;
    };
    // Types 15 and -2 are accepted and kept as given, unlike in array_descriptor, which refuses
    // 15. A zero extent is no error, and a core rank equal to the full rank leaves nothing to
    // skip.
    for (row const& row : std::vector<row>{{{0, 5}, 2, 10}, {{3}, 1, 1}, {{2, 3, 4}, 3, 0}, {{1}, 1, 15}, {{1}, 1, -2}}) {
        image_descriptor const descriptor(row.extents, row.core_rank, type_of(row.type));
        EXPECT_EQ(descriptor.get_core_rank(), row.core_rank);
        EXPECT_EQ(static_cast<std::int32_t>(descriptor.get_data_type()), row.type);
        EXPECT_EQ(get_core_extents(descriptor).size(), row.core_rank);
    }
}

TEST(image_descriptor, refuses_invalid_fields_in_the_order_of_its_checks) {
    struct row {
        extents_t extents;
        std::uint64_t core_rank;
        std::int32_t type;
        char const* message;
    };
    char const* const zero = "image_descriptor: The core rank must not be zero.";
    char const* const exceeds = "image_descriptor: The core rank must not exceed the rank of the extents.";
    char const* const unknown = "image_descriptor: The data type must be known.";
    // Rows with several faults fix the order. No extents with core rank 0 and type -1 report the
    // zero rank, and core rank 4 over one extent with type -1 reports the excess, so the type
    // comes last.
    std::vector<row> const rows{
        {{}, 1, 10, exceeds}, {{3}, 0, 10, zero},    {{3}, 2, 10, exceeds}, {{3}, 1, -1, unknown},
        {{}, 0, -1, zero},    {{3}, 4, -1, exceeds},
    };
    for (row const& row : rows) {
        try {
            image_descriptor const descriptor(row.extents, row.core_rank, type_of(row.type));
            ADD_FAILURE() << "expected " << row.message;
        } catch (std::invalid_argument const& error) {
            EXPECT_STREQ(error.what(), row.message);
        }
    }
}

TEST(image_descriptor, a_moved_from_descriptor_has_no_extents_and_keeps_rank_and_type) {
    image_descriptor source(extents_t{4, 8}, 2, numerical_type::uint16);
    image_descriptor const target(std::move(source));
    EXPECT_EQ(target.get_extents().size(), 2u);
    EXPECT_TRUE(source.get_extents().empty());
    EXPECT_EQ(source.get_core_rank(), 2u);
    EXPECT_EQ(source.get_data_type(), numerical_type::uint16);
    // The source now has core rank 2 but no extents. Computing 0 - 2 in unsigned arithmetic would
    // wrap, so this case has to yield an empty span.
    EXPECT_TRUE(get_core_extents(source).empty());
}

TEST(image_descriptor, hash_combines_extents_core_rank_and_the_sign_extended_type) {
    // A literal pins the hash itself, so a change to the mixing fails here even if the recomputed
    // value below changes along with it.
    EXPECT_EQ(image_descriptor(extents_t{1}, 1, numerical_type::int8).hash(), 0xc9cf79c55e260298u);

    // The order is the extents, the core rank, then the type, starting from 0. Type -2 enters as
    // 64 bits with its sign extended; zero extension from 32 bits would give 0xfffffffe and
    // another hash.
    std::uint64_t expected = 0;
    hash_combine(expected, 3);
    hash_combine(expected, 1);
    hash_combine(expected, 0xfffffffffffffffeu);
    EXPECT_EQ(image_descriptor(extents_t{3}, 1, type_of(-2)).hash(), expected);

    EXPECT_EQ(image_descriptor(extents_t{4, 5}, 1, numerical_type::float32).hash(),
              image_descriptor(extents_t{4, 5}, 1, numerical_type::float32).hash());
    // Each later entry differs from the first in one respect: extent order, core rank, type, or an
    // added extent. The loops compare all ten pairs.
    std::vector<image_descriptor> const distinct{
        {extents_t{4, 5}, 1, numerical_type::float32}, {extents_t{5, 4}, 1, numerical_type::float32},
        {extents_t{4, 5}, 2, numerical_type::float32}, {extents_t{4, 5}, 1, numerical_type::float64},
        {extents_t{4, 5, 1}, 1, numerical_type::float32},
    };
    for (std::size_t i = 0; i < distinct.size(); ++i)
        for (std::size_t j = i + 1; j < distinct.size(); ++j)
            EXPECT_NE(distinct[i].hash(), distinct[j].hash()) << i << " " << j;
}

TEST(image_metadata, is_an_empty_value) {
    // These conditions are checked at compile time, so giving the type an ordinary data member
    // stops the build.
    static_assert(std::is_empty_v<image_metadata>);
    static_assert(std::is_nothrow_copy_constructible_v<image_metadata>);
    static_assert(std::is_nothrow_move_assignable_v<image_metadata>);
    image_metadata const metadata;
    image_metadata copy = metadata;
    copy = image_metadata();
    (void)copy;
}

}  // namespace
}  // namespace nurvel
