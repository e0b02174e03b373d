/*
 * Checks a list that stores each distinct string key once and records its entries as indices of
 * those keys. intern adds a key without an entry, append adds an entry by key or by key index, and
 * find looks a key up without adding it. The tests follow the two numberings, keys and entries,
 * through growth, clear, copies and moves, and through calls that throw, after which the list must
 * read as before.
 */
#include <nurvel/interned_key_list.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/allocation_failure.hpp"

namespace nurvel {
namespace {

// What find answers for a key that is not there. It also serves as a key index that is out of
// range and as a count too large to reserve.
constexpr std::uint64_t absent = std::numeric_limits<std::uint64_t>::max();

TEST(interned_key_list, appending_by_key_interns_new_keys_in_order) {
    interned_key_list list;
    EXPECT_EQ(list.append(std::string("b")), 0u);
    EXPECT_EQ(list.append(std::string("a")), 1u);
    // append answers the position of the entry, not of the key: the second "b" is entry 2 but
    // shares key 0.
    EXPECT_EQ(list.append(std::string("b")), 2u);
    ASSERT_EQ(list.get_key_count(), 2u);
    ASSERT_EQ(list.get_entry_count(), 3u);
    EXPECT_EQ(list.get_key(0), "b");
    EXPECT_EQ(list.get_key(1), "a");
    EXPECT_EQ(list.get_key_index(0), 0u);
    EXPECT_EQ(list.get_key_index(1), 1u);
    EXPECT_EQ(list.get_key_index(2), 0u);
    EXPECT_EQ(list.get(2), "b");
    // Equal addresses show that an entry refers to the stored key and holds no copy of it.
    EXPECT_EQ(&list.get(2), &list.get_key(0));
}

TEST(interned_key_list, interning_an_equal_key_answers_its_first_index) {
    interned_key_list list;
    // The empty string is a key like others and takes index 0 here, so it cannot stand for a
    // missing key.
    EXPECT_EQ(list.intern(""), 0u);
    EXPECT_EQ(list.intern("k"), 1u);
    EXPECT_EQ(list.intern(""), 0u);
    EXPECT_EQ(list.intern("k"), 1u);
    EXPECT_EQ(list.get_key_count(), 2u);
    EXPECT_EQ(list.get_entry_count(), 0u);
}

TEST(interned_key_list, find_compares_length_and_every_byte) {
    interned_key_list list;
    EXPECT_EQ(list.find(""), absent);
    EXPECT_EQ(list.find("a"), absent);
    // The length is passed because construction from the literal alone would stop at the null
    // character and give "a".
    std::string const with_null("a\0b", 3);
    list.intern("data/stack");
    list.intern(with_null);
    EXPECT_EQ(list.find("data/stack"), 0u);
    EXPECT_EQ(list.find(with_null), 1u);
    // Each of these nearly matches a stored key: one character short, one too many, another case,
    // the part before the null, or a difference only after the null.
    for (std::string const& other : {std::string("data/stac"), std::string("data/stack/"), std::string("Data/stack"),
                                     std::string("a"), std::string("a\0c", 3), std::string("")})
        EXPECT_EQ(list.find(other), absent) << other;
}

TEST(interned_key_list, many_distinct_keys_keep_their_order_and_indices) {
    interned_key_list list;
    std::uint64_t constexpr count = 5000;
    // Short keys stay within the string's own buffer, and so move whenever
    // the list's storage grows.
    for (std::uint64_t i = 0; i < count; ++i) ASSERT_EQ(list.intern(std::to_string(i)), i);
    // Runs after the storage has stopped growing, so a lookup that still referred to a key's
    // former place would fail here. Interning again must answer the old index, and the count below
    // shows that it added nothing.
    for (std::uint64_t i = 0; i < count; ++i) {
        ASSERT_EQ(list.find(std::to_string(i)), i);
        ASSERT_EQ(list.get_key(i), std::to_string(i));
        ASSERT_EQ(list.intern(std::to_string(i)), i);
    }
    EXPECT_EQ(list.get_key_count(), count);
}

TEST(interned_key_list, append_refuses_a_key_index_that_names_no_key) {
    interned_key_list list;
    // On an empty list even index 0 is out of range, as is the largest value.
    for (std::uint64_t key_index : {std::uint64_t{0}, absent}) {
        try {
            list.append(key_index);
            ADD_FAILURE() << key_index;
        } catch (std::out_of_range const& error) {
            EXPECT_STREQ(error.what(), "interned_key_list::append: The key index names no interned key.");
        }
    }
    list.intern("a");
    list.intern("b");
    // The answer is entry position 0, although the entry names key 1.
    EXPECT_EQ(list.append(std::uint64_t{1}), 0u);
    // 2 equals the number of keys, so it is the first index out of range.
    EXPECT_THROW(list.append(std::uint64_t{2}), std::out_of_range);
    EXPECT_EQ(list.get_entry_count(), 1u);
    EXPECT_EQ(list.get(0), "b");
}

TEST(interned_key_list, clear_removes_keys_entries_and_their_index) {
    interned_key_list list;
    list.append(std::string("a"));
    list.append(std::string("b"));
    list.clear();
    EXPECT_EQ(list.get_key_count(), 0u);
    EXPECT_EQ(list.get_entry_count(), 0u);
    EXPECT_EQ(list.find("a"), absent);
    EXPECT_THROW(list.append(std::uint64_t{0}), std::out_of_range);
    // "b" had index 1 before clear; numbering starts again at 0.
    EXPECT_EQ(list.intern("b"), 0u);
}

TEST(interned_key_list, reserve_changes_no_content_and_refuses_counts_beyond_the_largest_size) {
    interned_key_list list;
    list.append(std::string("a"));
    list.reserve(100, 200);
    EXPECT_EQ(list.get_key_count(), 1u);
    EXPECT_EQ(list.get_entry_count(), 1u);
    EXPECT_EQ(list.find("a"), 0u);
    // Either count alone is enough for a refusal, even with 0 for the other.
    EXPECT_THROW(list.reserve(absent, 0), std::length_error);
    EXPECT_THROW(list.reserve(0, absent), std::length_error);
    EXPECT_EQ(list.get(0), "a");
}

TEST(interned_key_list, copies_find_their_own_keys) {
    interned_key_list original;
    original.intern("a");
    original.intern("b");
    interned_key_list copy = original;
    original.clear();
    // Now "b" is key 0 in the original and still key 1 in the copy, so a lookup shared between the
    // two would give a wrong index for one of them.
    original.intern("b");
    EXPECT_EQ(copy.find("b"), 1u);
    EXPECT_EQ(copy.intern("c"), 2u);
    EXPECT_EQ(original.find("a"), absent);
    interned_key_list moved = std::move(copy);
    EXPECT_EQ(moved.find("c"), 2u);
    EXPECT_EQ(moved.get_key(0), "a");
}

TEST(interned_key_list, a_failed_intern_or_append_leaves_the_list_as_it_was) {
    interned_key_list list;
    list.append(std::string("a"));

    // The second function states what must hold while "b" is not yet in: one key, "b" not found
    // and "a" still found. A key stored without its lookup entry, or the reverse, would break one
    // of these.
    int const intern_failures = testing::fail_each_allocation([&](int) { list.intern("b"); }, [&] {
        ASSERT_EQ(list.get_key_count(), 1u);
        ASSERT_EQ(list.find("b"), absent);
        ASSERT_EQ(list.find("a"), 0u);
    });
    EXPECT_GE(intern_failures, 2);  // the key storage and the index
    // The last attempt went through and gave "b" the next index, so the failed ones used up none.
    EXPECT_EQ(list.find("b"), 1u);
    EXPECT_EQ(list.intern("b"), 1u);
    EXPECT_EQ(list.get_key_count(), 2u);

    int const append_failures =
        testing::fail_each_allocation([&](int) { list.append(std::uint64_t{1}); }, [&] {
            ASSERT_EQ(list.get_entry_count(), 1u);
        });
    EXPECT_GE(append_failures, 1);
    // One entry more than before, however many attempts failed on the way.
    ASSERT_EQ(list.get_entry_count(), 2u);
    EXPECT_EQ(list.get(1), "b");
}

}  // namespace
}  // namespace nurvel
