/*
 * Builds DM files in memory and checks how the parser reads them, from the header through the tag
 * tree to single values. The accepting tests compare names, places, sizes and integers with what
 * was written. The refusing tests break one thing at a time, often by overwriting a byte at an
 * offset worked out from the writer's layout, so a change to that layout must be followed here.
 * Errors are compared by kind and full message text, so a reworded message in the parser fails
 * these tests. Tag nodes carry offsets, so reading a value needs the same bytes that were parsed.
 */
#include "formats/dm/dm_tag_tree.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "formats/dm/dm_test_file.hpp"
#include "formats/file_test_support.hpp"

namespace nurvel::dm {
namespace {

using dm_test::bytes_t;
using dm_test::datum;
using dm_test::dm_file_writer;
using dm_test::entry;
using dm_test::group;
using dm_test::words_t;
using file_test::raised;
using file_test::raised_by;

// Serves as a count, length or type code that no file can satisfy, to show that such words are
// refused rather than wrapped around in size arithmetic.
constexpr std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();

// The pointer leads into the vector's own storage, so the vector must outlive each use and must
// not grow meanwhile.
std::byte const* data_of(bytes_t const& bytes) { return reinterpret_cast<std::byte const*>(bytes.data()); }

// The header is parsed first because the tag parser needs what it states. A test that expects a
// message from the tag parser must therefore supply a valid header.
tag_node parse(bytes_t const& bytes) {
    return parse_tags(data_of(bytes), bytes.size(), parse_header(data_of(bytes), bytes.size()));
}

raised format_error(std::string message) { return {"image_file_format_error", std::move(message)}; }

// Shared by the truncation cases: a count, name, encoding or value that needs more bytes than
// remain gives this one message.
std::string const past_end = "dm::parse_tags: The tags of the file run past its end.";

TEST(dm_header, gives_version_byte_order_and_word_sizes) {
    for (std::uint32_t version : {3u, 4u}) {
        for (bool little : {true, false}) {
            bytes_t const bytes = dm_file_writer(version, little).write({});
            dm_header const header = parse_header(data_of(bytes), bytes.size());
            EXPECT_EQ(header.get_version(), static_cast<std::int32_t>(version));
            EXPECT_EQ(header.get_byte_order(), little ? byte_order::little_endian : byte_order::big_endian);
            EXPECT_EQ(header.get_word_size(), version == 3 ? 4u : 8u);
            // Version 3 has three 4-byte fields, 4 + 4 + 4 = 12. Version 4 widens the middle one
            // to 8 bytes, 4 + 8 + 4 = 16.
            EXPECT_EQ(header.get_header_size(), version == 3 ? 12u : 16u);
        }
    }
}

TEST(dm_header, refuses_short_files_other_versions_and_byte_orders) {
    std::string const too_short = "dm::parse_header: The file is too short to hold a header.";
    bytes_t const version_3 = dm_file_writer(3, true).write({});
    bytes_t const version_4 = dm_file_writer(4, true).write({});
    bytes_t version_5 = version_3;
    // The version is stored big-endian in bytes 0 to 3, so byte 3 is the lowest and the word
    // becomes 5.
    version_5[3] = 5;
    bytes_t huge_version = version_3;
    // Byte 0 is the highest, so the word becomes 0xFF000003 = 4278190083. The message must print
    // it unsigned, not as a negative number.
    huge_version[0] = 0xFF;
    bytes_t order_2 = version_3;
    // The byte order fills bytes 8 to 11 of a version 3 header, so this states the value 2.
    order_2[11] = 2;
    bytes_t order_high = version_4;
    // In version 4 the byte order fills bytes 12 to 15. The low byte stays 1, so the word is
    // 0x01000001: a check of the low byte alone would accept it as little endian.
    order_high[12] = 1;
    struct case_t {
        bytes_t bytes;
        // Passed to the parser instead of the vector's length, so a short file is a smaller stated
        // size over the same bytes. 11 and 15 are each one byte less than the header of their
        // version, and 3 cannot even hold the version word.
        std::uint64_t size;
        std::string message;
    } const cases[] = {
        {version_3, 0, too_short},
        {version_3, 3, too_short},
        {version_3, 11, too_short},
        {version_4, 15, too_short},
        {version_5, version_5.size(), "dm::parse_header: The file is of version 5, where only 3 and 4 are read."},
        {huge_version, huge_version.size(),
         "dm::parse_header: The file is of version 4278190083, where only 3 and 4 are read."},
        {order_2, order_2.size(), "dm::parse_header: The file states a byte order that is neither big nor little endian."},
        {order_high, order_high.size(),
         "dm::parse_header: The file states a byte order that is neither big nor little endian."},
    };
    for (auto const& c : cases)
        EXPECT_EQ(raised_by([&] { parse_header(data_of(c.bytes), c.size); }), format_error(c.message)) << c.size;
}

TEST(dm_tag_tree, keeps_names_order_encodings_and_value_places) {
    for (std::uint32_t version : {3u, 4u}) {
        dm_file_writer const writer(version, true);
        // The array's encoding {20, 7, 3} means three elements of type 7 at 8 bytes each, which is
        // why it carries 24 bytes. One group is left empty and two entries have no name, as both
        // are legal.
        bytes_t const bytes = writer.write({
            group("First", {datum("x", {2}, {0x01, 0x02}), group("", {})}),
            datum("", {20, 7, 3}, bytes_t(24, 0x33)),
            datum("Last", {18, 3}, {'a', 'b', 'c'}),
        });
        tag_node const root = parse(bytes);
        ASSERT_TRUE(root.is_group());
        EXPECT_EQ(root.get_name(), "");
        ASSERT_EQ(root.get_child_count(), 3u);
        tag_node const& first = root.get_child(0);
        EXPECT_TRUE(first.is_group());
        EXPECT_EQ(first.get_name(), "First");
        ASSERT_EQ(first.get_child_count(), 2u);
        EXPECT_FALSE(first.get_child(0).is_group());
        EXPECT_TRUE(first.get_child(1).is_group());
        EXPECT_EQ(first.get_child(0).get_data_size(), 2u);
        // The offset counts from the start of the file, not from the entry or its group, so it
        // indexes the bytes directly.
        EXPECT_EQ(bytes[first.get_child(0).get_data_offset()], 0x01);

        tag_node const& array = root.get_child(1);
        EXPECT_EQ(array.get_name(), "");
        EXPECT_EQ(words_t(array.get_encoding().begin(), array.get_encoding().end()), (words_t{20, 7, 3}));
        EXPECT_EQ(array.get_data_size(), 24u);
        tag_node const& last = root.get_child(2);
        // The last value has 3 bytes and nothing follows it, so its end must be exactly the end of
        // the file.
        EXPECT_EQ(last.get_data_offset() + 3, bytes.size());
        EXPECT_EQ(bytes[last.get_data_offset()], 'a');

        EXPECT_EQ(root.find_child("Last"), &last);
        // The search covers direct children. The nameless group inside First comes earlier in the
        // file, but the nameless array of the root is what must be found.
        EXPECT_EQ(root.find_child(""), &array);
        // Names are matched with case, and a miss gives a null pointer rather than an error.
        EXPECT_EQ(root.find_child("last"), nullptr);
    }
}

TEST(dm_tag_tree, ignores_bytes_after_the_root_group) {
    bytes_t bytes = dm_file_writer(3, true).write({datum("a", {10}, {7})});
    // The root's count of 1 ends the parse before these bytes. Read as an entry, the first would
    // be of kind 255, which is refused.
    bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(parse(bytes).get_child_count(), 1u);
}

// A file whose root holds one entry: a chain of groups that many deep below
// the root.
bytes_t write_nested_groups(std::uint32_t version, std::uint64_t depth) {
    entry inner = group("leaf");
    // The root counts as a level and the leaf as another. Depth 64 makes 62 wrappers here, so 63
    // groups lie below the root and 64 are nested in all.
    for (std::uint64_t level = 2; level < depth; ++level) inner = group("g", {std::move(inner)});
    return dm_file_writer(version, true).write({std::move(inner)});
}

TEST(dm_tag_tree, reads_groups_64_deep_and_refuses_65) {
    for (std::uint32_t version : {3u, 4u}) {
        // The file's bytes are a temporary that is gone after this statement, so the names read
        // below must be held by the tree itself.
        tag_node const root = parse(write_nested_groups(version, 64));
        tag_node const* node = &root;
        // Starts at 1 for the root; the childless leaf ends the loop.
        std::uint64_t depth = 1;
        while (node->get_child_count() == 1) {
            node = &node->get_child(0);
            ++depth;
        }
        EXPECT_EQ(depth, 64u);
        EXPECT_EQ(node->get_name(), "leaf");
        EXPECT_EQ(raised_by([&] { parse(write_nested_groups(version, 65)); }),
                  format_error("dm::parse_tags: The groups of the file are nested too deep."));
    }
}

TEST(dm_tag_tree, refuses_structures_that_break_the_format) {
    for (std::uint32_t version : {3u, 4u}) {
        dm_file_writer const writer(version, true);
        std::uint64_t const word = writer.get_word_size();
        std::uint64_t const header = version == 3 ? 12 : 16;
        struct case_t {
            std::string label;
            bytes_t bytes;
            std::string message;
        };
        std::vector<case_t> cases;
        bytes_t const empty = writer.write({});
        // The file stops right after the header, before the two flag bytes of the root group.
        cases.push_back({"no root flags", bytes_t(empty.begin(), empty.begin() + static_cast<long>(header)), past_end});
        bytes_t one_entry = empty;
        // The root's count is a big-endian word after the two flags, so its last byte is the
        // lowest and the count becomes 1. The two bytes added next give a kind and half of a name
        // length.
        one_entry[header + 2 + word - 1] = 1;
        one_entry.insert(one_entry.end(), {21, 0});
        cases.push_back({"count 1, 2 bytes left", one_entry, past_end});
        bytes_t huge_count(empty.begin(), empty.begin() + static_cast<long>(header + 2));
        dm_file_writer::put(huge_count, version == 3 ? 0xFFFFFFFFu : all_ones, word);
        // The zeros would read as entries of kind 0 and give the unknown-kind message. Expecting
        // the past-the-end message shows that the count is checked against the remaining bytes
        // first.
        huge_count.resize(huge_count.size() + 300, 0);
        cases.push_back({"count of all ones", huge_count, past_end});

        bytes_t const with_datum = writer.write({datum("abc", {2}, {1, 2})});
        // The word count of the datum: after kind, name, padding, delimiter.
        std::uint64_t const word_count_at = header + 2 + word + 3 + 3 + (version == 4 ? 8 : 0) + 4;
        // The offset above comes to 12 + 2 + 4 + 3 + 3 + 4 = 28 in version 3 and, with 8 bytes of
        // padding, to 44 in version 4.
        bytes_t huge_words = with_datum;
        for (std::uint64_t i = 0; i < word; ++i) huge_words[word_count_at + i] = 0xFF;
        cases.push_back({"word count of all ones", huge_words, past_end});
        bytes_t long_name = with_datum;
        // This is the high byte of the two-byte name length, right after the kind byte. The length
        // 3 becomes 0xFF03 = 65283.
        long_name[header + 2 + word + 1] = 0xFF;
        cases.push_back({"name past the end", long_name, past_end});
        cases.push_back({"value past the end", bytes_t(with_datum.begin(), with_datum.end() - 1), past_end});
        // The encoding states 1000 elements of 2 bytes, 2000 in all, while 10 bytes are written.
        bytes_t long_value = writer.write({datum("big", {20, 2, 1000}, bytes_t(10, 0))});
        cases.push_back({"value longer than the file", long_value, past_end});

        // Each of the four bytes is spoiled in turn, so a check that compares part of the
        // delimiter fails here.
        for (int position = 0; position < 4; ++position) {
            entry bad = datum("d", {10}, {0});
            bad.delimiter[static_cast<std::size_t>(position)] = '$';
            cases.push_back({"delimiter byte " + std::to_string(position), writer.write({bad}),
                             "dm::parse_tags: A datum of the file lacks its delimiter."});
        }
        // 19 and 22 lie directly beside the two valid kinds, 20 and 21; 0 and 255 are the ends of
        // the byte's range.
        for (unsigned kind : {0u, 19u, 22u, 255u}) {
            entry odd;
            odd.kind = kind;
            odd.name = "odd";
            cases.push_back({"kind " + std::to_string(kind), writer.write({odd}),
                             "dm::parse_tags: An entry of the file is of a kind the format does not have: " +
                                 std::to_string(kind) + "."});
        }
        // The fault sits in a datum inside a group, and the error from the size computation must
        // reach the caller of the parser unchanged.
        cases.push_back({"encoding", writer.write({group("g", {datum("d", {13}, {})})}),
                         "dm::get_encoded_size: The encoding of a value names a type the format does not have: 13."});

        for (auto const& c : cases)
            EXPECT_EQ(raised_by([&] { parse(c.bytes); }), format_error(c.message)) << c.label << ", version " << version;
    }
}

TEST(dm_encoded_size, gives_the_bytes_of_every_kind_of_type) {
    struct case_t {
        // An array is 20, its element's encoding, then the count: {20, 18, 5, 4} is 4 times 5
        // bytes = 20. A struct is 15, a word, the field count, then a word and a type per field:
        // {20, 15, 0, 2, 0, 7, 0, 9, 3} is 3 times (8 + 1) = 27. The two longest cases nest seven
        // types around or including a struct, the deepest accepted.
        words_t words;
        std::int64_t size;
    } const cases[] = {
        {{2}, 2},  {{3}, 4},  {{4}, 2},  {{5}, 4},  {{6}, 4},           {{7}, 8},
        {{8}, 1},  {{9}, 1},  {{10}, 1}, {{11}, 8}, {{12}, 8},          {{18, 40}, 40},
        {{18, 0}, 0},         {{20, 2, 100}, 200},  {{20, 2, 0}, 0},    {{15, 0, 2, 0, 2, 0, 6}, 6},
        {{15, 0, 0}, 0},      {{20, 15, 0, 2, 0, 7, 0, 9, 3}, 27},     {{20, 18, 5, 4}, 20},
        {{20, 20, 20, 20, 20, 20, 20, 2, 1, 1, 1, 1, 1, 1, 1}, 2},
        {{20, 20, 20, 20, 20, 20, 15, 0, 1, 0, 12, 1, 1, 1, 1, 1, 1}, 8},
    };
    for (auto const& c : cases) EXPECT_EQ(get_encoded_size(c.words), c.size) << ::testing::PrintToString(c.words);
}

TEST(dm_encoded_size, refuses_encodings_that_break_the_format) {
    std::string const prefix = "dm::get_encoded_size: The encoding of a value ";
    std::string const ends_before = prefix + "ends before the type it names does.";
    std::string const too_large = prefix + "states a size too large to address.";
    std::string const too_deep = prefix + "nests its types too deep.";
    auto const unknown = [&](std::uint64_t code) {
        return prefix + "names a type the format does not have: " + std::to_string(code) + ".";
    };
    struct case_t {
        // Sizes must fit a signed 64-bit integer: {20, 7, 2^60} gives 8 * 2^60 = 2^63, one too
        // many. Structs take simple types as fields, so 15, 18 and 20 are unknown there. Eight
        // arrays are too deep even when the words end right after them, so depth is checked before
        // the missing element type.
        words_t words;
        std::string message;
    } const cases[] = {
        {{}, ends_before},
        {{20, 2}, ends_before},
        {{20}, ends_before},
        {{18}, ends_before},
        {{15, 0}, ends_before},
        {{15, 0, 2, 0, 2}, ends_before},
        {{15, 0, 2, 0, 2, 0}, ends_before},
        {{15, 0, all_ones, 0, 2}, ends_before},
        {{0}, unknown(0)},
        {{1}, unknown(1)},
        {{13}, unknown(13)},
        {{all_ones}, unknown(all_ones)},
        {{15, 0, 2, 0, 20, 0, 2}, unknown(20)},
        {{15, 0, 1, 0, 15}, unknown(15)},
        {{15, 0, 1, 0, 18}, unknown(18)},
        {{18, 1ull << 63}, too_large},
        {{18, all_ones}, too_large},
        {{20, 2, all_ones}, too_large},
        {{20, 7, 1ull << 60}, too_large},
        {{20, 20, 7, 1ull << 31, 1ull << 31}, too_large},
        {{20, 20, 20, 20, 20, 20, 20, 20, 2, 1, 1, 1, 1, 1, 1, 1, 1}, too_deep},
        {{20, 20, 20, 20, 20, 20, 20, 20}, too_deep},
        {{2, 2}, prefix + "holds words past the type it names."},
        {{15, 0, 0, 0}, prefix + "holds words past the type it names."},
    };
    for (auto const& c : cases)
        EXPECT_EQ(raised_by([&] { get_encoded_size(c.words); }), format_error(c.message))
            << ::testing::PrintToString(c.words);
}

TEST(dm_encoded_size, refuses_a_struct_whose_sum_overflows) {
    // Sizes of structs are at most 8 per field; the sum can overflow only
    // in an array of structs, which the product check catches first.
    words_t words{20, 15, 0, 2, 0, 12, 0, 12, 1ull << 59};
    // One struct is 8 + 8 = 16 bytes, and 16 * 2^59 = 2^63 is one more than a signed 64-bit size
    // can hold.
    EXPECT_EQ(raised_by([&] { get_encoded_size(words); }),
              format_error("dm::get_encoded_size: The encoding of a value states a size too large to address."));
}

TEST(dm_type_size, refuses_codes_outside_the_simple_types) {
    EXPECT_EQ(get_type_size(2), 2);
    EXPECT_EQ(get_type_size(12), 8);
    // An array has no fixed size of its own, so its code is refused here. The message names the
    // encoding function although the type function is called directly.
    EXPECT_EQ(raised_by([] { get_type_size(20); }),
              format_error("dm::get_encoded_size: The encoding of a value names a type the format does not have: 20."));
}

TEST(dm_read_integer, reads_every_integer_type_in_either_byte_order) {
    struct case_t {
        std::uint64_t code;
        // The stored bytes, written unchanged for both orders. {0x01, 0x02} is 1 + 2 * 256 = 513
        // little-endian and 256 + 2 = 258 big-endian. The last case reads the same from both ends,
        // so both orders give 0x7FFFFFFFFFFFFF7F.
        bytes_t value;
        std::int64_t little;
        std::int64_t big;
    } const cases[] = {
        {4, {0x01, 0x02}, 513, 258},
        {2, {0xFF, 0xFE}, -257, -2},
        {9, {0xFF}, -1, -1},
        {10, {0xFF}, 255, 255},
        {3, {0xFE, 0xFF, 0xFF, 0xFF}, -2, -16777217},
        {5, {0xFE, 0xFF, 0xFF, 0xFF}, 4294967294, 4278190079},
        {11, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1, -1},
        {12, {0x01, 0, 0, 0, 0, 0, 0, 0x02}, 144115188075855873, 72057594037927938},
        {12, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 9223372036854775679, 9223372036854775679},
    };
    for (auto const& c : cases) {
        for (bool little : {true, false}) {
            // One byte ahead of the value puts it at an odd offset.
            bytes_t const bytes = dm_file_writer(4, little).write({datum("a", {10}, {0}), datum("v", {c.code}, c.value)});
            tag_node const root = parse(bytes);
            EXPECT_EQ(read_integer(root.get_child(1), data_of(bytes), bytes.size(),
                                   little ? byte_order::little_endian : byte_order::big_endian),
                      little ? c.little : c.big)
                << "code " << c.code << (little ? " little" : " big");
        }
    }
}

TEST(dm_read_integer, refuses_what_is_no_single_integer_and_too_large_values) {
    // Several of these have the width of an integer type, so size alone must not decide: the float
    // has 4 bytes, and the array holds just one 2-byte element yet is still refused.
    bytes_t const bytes = dm_file_writer(3, false).write({
        datum("float", {6}, {0, 0, 0, 0}),
        datum("boolean", {8}, {1}),
        datum("array", {20, 2, 1}, {0, 1}),
        group("group"),
        datum("large", {12}, {0x80, 0, 0, 0, 0, 0, 0, 0}),
    });
    tag_node const root = parse(bytes);
    auto const read = [&](std::uint64_t index) {
        return raised_by([&] { read_integer(root.get_child(index), data_of(bytes), bytes.size(), byte_order::big_endian); });
    };
    // The first element spells out the pair type, and the braced ones after it take that type.
    for (auto const& [index, name] : {std::pair{0u, "float"}, {1u, "boolean"}, {2u, "array"}, {3u, "group"}})
        EXPECT_EQ(read(index), format_error(std::string("dm::read_integer: The entry ") + name +
                                            " does not hold a single integer."));
    // Read big-endian the value is 2^63, one above the largest signed 64-bit integer.
    EXPECT_EQ(read(4), format_error("dm::read_integer: The datum large holds an integer too large to read."));

    // A node that does not belong to these bytes is not read past them.
    tag_node const stray("stray", {5}, bytes.size() - 2, 4);
    // The node above starts 2 bytes before the end but claims 4, so it overruns by 2. This one
    // starts exactly at the end, where not even its single byte exists.
    tag_node const beyond("beyond", {10}, bytes.size(), 1);
    for (tag_node const* node : {&stray, &beyond})
        EXPECT_EQ(raised_by([&] { read_integer(*node, data_of(bytes), bytes.size(), byte_order::big_endian); }),
                  format_error("dm::read_integer: The entry " + node->get_name() + " does not hold a single integer."));
}

}  // namespace
}  // namespace nurvel::dm
