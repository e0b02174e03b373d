/*
 * Checks the size, name and numeric value of each numerical type against a table written out by
 * hand, and then what values outside the enumeration give. Names are read both through to_string
 * and through the stream operator, which must agree.
 */
#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace nurvel {
namespace {

struct type_row {
    numerical_type type;
    std::uint64_t size;
    char const* name;
};

// The position of a row is the numeric value its enumerator must have, so rows cannot be
// reordered. A complex type takes twice the size of its component: 4 bytes for two float16.
constexpr type_row type_table[] = {
    {numerical_type::boolean, 1, "boolean"},
    {numerical_type::int8, 1, "int8"},
    {numerical_type::uint8, 1, "uint8"},
    {numerical_type::int16, 2, "int16"},
    {numerical_type::uint16, 2, "uint16"},
    {numerical_type::int32, 4, "int32"},
    {numerical_type::uint32, 4, "uint32"},
    {numerical_type::int64, 8, "int64"},
    {numerical_type::uint64, 8, "uint64"},
    {numerical_type::float16, 2, "float16"},
    {numerical_type::float32, 4, "float32"},
    {numerical_type::float64, 8, "float64"},
    {numerical_type::complex_float16, 4, "complex_float16"},
    {numerical_type::complex_float32, 8, "complex_float32"},
    {numerical_type::complex_float64, 16, "complex_float64"},
};

TEST(numerical_type, enumerators_have_their_sizes_and_names_in_order) {
    // 15 is the number of rows; a new type needs a row, this bound, and another first value in the
    // test below.
    for (std::int32_t value = 0; value < 15; ++value) {
        auto const& row = type_table[value];
        EXPECT_EQ(static_cast<std::int32_t>(row.type), value);
        EXPECT_EQ(get_size(row.type), row.size) << row.name;
        EXPECT_STREQ(to_string(row.type), row.name);
        std::ostringstream stream;
        stream << row.type;
        EXPECT_EQ(stream.str(), row.name);
    }
}

TEST(numerical_type, values_outside_the_enumeration_have_no_size_and_an_empty_name) {
    // 15 is the first value past the last enumerator; the negative ones would index before a table
    // if just the upper end were checked.
    for (std::int32_t value : {15, 255, -1, -15, 0x7fffffff}) {
        auto const type = static_cast<numerical_type>(value);
        EXPECT_EQ(get_size(type), 0u) << value;
        ASSERT_NE(to_string(type), nullptr);
        EXPECT_STREQ(to_string(type), "");
        std::ostringstream stream;
        stream << type;
        EXPECT_EQ(stream.str(), "");
        // Writing the empty name must leave the stream usable for what follows.
        EXPECT_TRUE(stream.good());
    }
}

}  // namespace
}  // namespace nurvel
