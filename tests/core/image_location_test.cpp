/*
 * Checks that the text form of an image location, its parser and its hash agree on one rule:
 * indices count from zero in memory and from one in text, and an all-ones value means that there
 * is no index. Parsing fills a location passed by reference and answers whether it succeeded, so
 * several tests start it at key "old" and index 3 to tell a write from a refusal. The round-trip
 * test ties writer and parser together and pins keys for which they are not inverses.
 */
#include <nurvel/image_location.hpp>

#include <gtest/gtest.h>

#include <boost/container_hash/hash.hpp>

#include <cstdint>
#include <locale>
#include <string>
#include <vector>

#include "core/hash_combine.hpp"

namespace nurvel {
namespace {

constexpr std::uint64_t none = image_location::no_stack_index;
// The one-based form of this index is 18446744073709551615, the largest 64-bit value, so adding
// one for the text still fits.
constexpr std::uint64_t largest_index = none - 1;

TEST(image_location, no_stack_index_is_all_ones_and_the_default_location_names_a_whole_file) {
    static_assert(image_location::no_stack_index == 0xffffffffffffffffu);
    image_location const location;
    EXPECT_EQ(location.get_key(), "");
    EXPECT_EQ(location.get_index_in_stack(), none);
    EXPECT_FALSE(location.has_index_in_stack());
}

TEST(image_location, stores_the_index_unchanged) {
    for (std::uint64_t index : {std::uint64_t{0}, std::uint64_t{7}, largest_index, none}) {
        image_location const location("data/stack", index);
        EXPECT_EQ(location.get_key(), "data/stack");
        EXPECT_EQ(location.get_index_in_stack(), index);
        // Passing the all-ones value explicitly counts as having no index.
        EXPECT_EQ(location.has_index_in_stack(), index != none) << index;
    }
}

TEST(image_location, parses_the_key_alone_or_a_one_based_index_before_the_first_at) {
    struct row {
        std::string text;
        std::string key;
        std::uint64_t index;
    };
    // The first at sign separates, so "2@a@b" keeps "a@b" as its key. Overflow is judged by value
    // and not by digit count, as the zero-padded row shows. The last row gives its lengths because
    // a plain literal would end at the embedded null character.
    std::vector<row> const rows{
        {"1@a", "a", 0},
        {"0010@a", "a", 9},
        {"2@a@b", "a@b", 1},
        {"5@data/stack", "data/stack", 4},
        {"data/img", "data/img", none},
        {"12", "12", none},
        {"a b", "a b", none},
        {"1@@", "@", 0},
        {"18446744073709551615@k", "k", largest_index},
        {"000000000000000000000018446744073709551615@k", "k", largest_index},
        {std::string("2@a\0b", 5), std::string("a\0b", 3), 1},
    };
    for (row const& row : rows) {
        // A stale index must not survive: the rows without an index have to replace 3 by the
        // all-ones value.
        image_location location("old", 3);
        ASSERT_TRUE(parse_image_location(row.text, location)) << row.text;
        EXPECT_EQ(location.get_key(), row.key) << row.text;
        EXPECT_EQ(location.get_index_in_stack(), row.index) << row.text;
    }
}

TEST(image_location, refused_text_leaves_the_target_untouched) {
    // With an at sign, the text needs a nonempty key after it and nothing but digits before it,
    // with a value from 1 to 18446744073709551615. A number that wrapped would look valid:
    // 18446744073709551620 modulo 2^64 is 4, which would become index 3.
    std::vector<std::string> const texts{
        "",     "@",     "@a",  "3@",  "0@a", "00@a", "-1@a", "+1@a", " 1@a", "1 @a", "1x@a", "x1@a", "0x1@a",
        "1.0@a", "18446744073709551616@a", "18446744073709551620@a", "99999999999999999999@a",
        "100000000000000000000@a",
    };
    for (std::string const& text : texts) {
        image_location location("old", 3);
        EXPECT_FALSE(parse_image_location(text, location)) << text;
        EXPECT_EQ(location.get_key(), "old") << text;
        EXPECT_EQ(location.get_index_in_stack(), 3u) << text;
    }
}

TEST(image_location, to_string_writes_the_one_based_index_and_the_key) {
    struct row {
        std::string key;
        std::uint64_t index;
        std::string text;
    };
    // Keys are written without escaping, so "x@y" without an index comes out as it is, although
    // the parser refuses that text.
    std::vector<row> const rows{
        {"a", 0, "1@a"},
        {"a", none, "a"},
        {"", none, ""},
        {"", 0, "1@"},
        {"data/stack", 4, "5@data/stack"},
        {"x@y", none, "x@y"},
        {"k", largest_index, "18446744073709551615@k"},
    };
    for (row const& row : rows) EXPECT_EQ(to_string(image_location(row.key, row.index)), row.text) << row.text;
}

// A locale that groups digits; the text form must not pick it up.
struct grouping_punctuation : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(image_location, to_string_ignores_the_global_locale) {
    // The new locale takes ownership of the facet, so nothing here deletes it.
    std::locale const previous = std::locale::global(std::locale(std::locale::classic(), new grouping_punctuation));
    // Index 1233 is written as 1234, which has enough digits for grouping to show as "1,234@a".
    std::string const text = to_string(image_location("a", 1233));
    // Restored before the expectation, because the global locale is shared by the whole process
    // and would reach later tests.
    std::locale::global(previous);
    EXPECT_EQ(text, "1234@a");
}

TEST(image_location, text_round_trips_unless_the_key_is_empty_or_looks_indexed) {
    struct row {
        std::string key;
        std::uint64_t index;
    };
    for (row const& row : std::vector<row>{{"a", 0}, {"a", none}, {"a@b", 2}, {"@", 0}, {"12", none},
                                          {"data/stack", largest_index}, {"x y", none}}) {
        image_location back;
        ASSERT_TRUE(parse_image_location(to_string(image_location(row.key, row.index)), back)) << row.key;
        EXPECT_EQ(back.get_key(), row.key);
        EXPECT_EQ(back.get_index_in_stack(), row.index);
    }

    image_location back("old", 3);
    EXPECT_FALSE(parse_image_location(to_string(image_location("x@y", none)), back));
    EXPECT_FALSE(parse_image_location(to_string(image_location("", none)), back));
    EXPECT_FALSE(parse_image_location(to_string(image_location("", 4)), back));
    // A key that looks indexed is read back as a different location: "3@y" without an index
    // returns as key "y" with index 2.
    ASSERT_TRUE(parse_image_location(to_string(image_location("3@y", none)), back));
    EXPECT_EQ(back.get_key(), "y");
    EXPECT_EQ(back.get_index_in_stack(), 2u);
}

TEST(image_location, hash_seeds_with_the_key_hash_and_combines_the_index) {
    for (std::uint64_t index : {std::uint64_t{0}, std::uint64_t{41}, none}) {
        // The key's hash is the seed, and an absent index is combined like any other value instead
        // of being skipped.
        std::uint64_t expected = boost::hash<std::string>()("data/stack");
        hash_combine(expected, index);
        EXPECT_EQ(image_location("data/stack", index).hash(), expected) << index;
        EXPECT_EQ(image_location("data/stack", index).hash(), image_location("data/stack", index).hash());
    }
    EXPECT_NE(image_location("a", 0).hash(), image_location("a", 1).hash());
    EXPECT_NE(image_location("a", 0).hash(), image_location("b", 0).hash());
}

}  // namespace
}  // namespace nurvel
