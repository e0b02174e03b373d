/*
 * Checks that image locations are grouped by key into a sorted list of groups, each either whole
 * or holding sorted, distinct stack indices. Most tests build a grouping from a list of locations
 * and hand it to expect_groups, which compares it with plain values. The result must not depend on
 * the input order, and a grouping must own its data so that copies outlive their source.
 */
#include <nurvel/image_location_grouping.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace nurvel {
namespace {

// A location with this index names no single stack entry and makes its group whole. It is the
// largest 64-bit value, as the out-of-range message below shows.
constexpr std::uint64_t none = image_location::no_stack_index;

// A group as plain values: its key, and its indices (empty when whole).
struct expected_group {
    std::string key;
    bool whole;
    std::vector<std::uint64_t> indices;
};

// The count is asserted first because get_group throws for an index past the end. A mismatch
// leaves only this helper, and the calling test carries on.
void expect_groups(image_location_grouping const& grouping, std::vector<expected_group> const& expected) {
    ASSERT_EQ(grouping.get_group_count(), expected.size());
    for (std::uint64_t i = 0; i < expected.size(); ++i) {
        image_location_grouping::group const group = grouping.get_group(i);
        EXPECT_EQ(group.get_key(), expected[i].key) << i;
        EXPECT_EQ(group.is_whole(), expected[i].whole) << i;
        std::vector<std::uint64_t> const indices(group.get_indices().begin(), group.get_indices().end());
        EXPECT_EQ(indices, expected[i].indices) << i;
    }
}

TEST(image_location_grouping, groups_by_key_whole_or_with_sorted_distinct_indices) {
    // Key a gets 1, 0, 1, which becomes {0, 1}. Key c has index 5 and also a location without one;
    // the whole group wins and the 5 is dropped.
    std::vector<image_location> const locations{{"b", none}, {"a", 1}, {"a", 0}, {"a", 1}, {"c", 5}, {"c", none}};
    expect_groups(image_location_grouping(locations), {{"a", false, {0, 1}}, {"b", true, {}}, {"c", true, {}}});
}

TEST(image_location_grouping, orders_keys_byte_wise) {
    std::vector<image_location> locations;
    // The order is that of unsigned bytes: B (0x42) comes before a (0x61), a prefix before its
    // extensions, and 0xff last. Comparing as signed char would put 0xff ahead of the letters.
    for (char const* key : {"ab", "a.tif", "\xff", "", "B", "a"}) locations.emplace_back(key, none);
    expect_groups(image_location_grouping(locations),
                  {{"", true, {}}, {"B", true, {}}, {"a", true, {}}, {"a.tif", true, {}}, {"ab", true, {}},
                   {"\xff", true, {}}});
}

TEST(image_location_grouping, the_order_of_the_locations_changes_nothing) {
    // The index none - 1 is the largest ordinary one and must not be mistaken for the marker.
    std::vector<image_location> locations{{"x", 7}, {"y", 3}, {"x", 2}, {"x", 7}, {"y", none},
                                          {"x", none - 1}, {"z", 0}, {"x", 0}};
    std::vector<expected_group> const expected{
        {"x", false, {0, 2, 7, none - 1}}, {"y", true, {}}, {"z", false, {0}}};
    // next_permutation visits every order only when it starts from the sorted one, and it needs
    // the same comparison as the sort.
    std::sort(locations.begin(), locations.end(), [](image_location const& a, image_location const& b) {
        return a.get_index_in_stack() < b.get_index_in_stack();
    });
    // Only the first four locations are permuted, with indices 0, 0, 2 and 3. The two zeros
    // compare equal, so the loop runs 4! / 2 = 12 times.
    do {
        expect_groups(image_location_grouping(locations), expected);
    } while (std::next_permutation(locations.begin(), locations.begin() + 4,
                                   [](image_location const& a, image_location const& b) {
                                       return a.get_index_in_stack() < b.get_index_in_stack();
                                   }));
    // In the loop the unindexed y always came after the indexed one. Reversing puts it first, so
    // both orders are covered.
    std::reverse(locations.begin(), locations.end());
    expect_groups(image_location_grouping(locations), expected);
}

TEST(image_location_grouping, refuses_a_group_index_out_of_range) {
    // No locations give no groups, so even index 0 is refused.
    image_location_grouping const empty(std::span<image_location const>{});
    EXPECT_EQ(empty.get_group_count(), 0u);
    std::vector<image_location> const locations{{"a", 0}, {"b", none}};
    image_location_grouping const two(locations);
    std::string const refused = "image_location_grouping: The index is not below the number of groups: It is ";
    // Index 2 of two groups is the first one past the end, and none is the largest possible.
    // Pointers keep the tuples from copying the groupings.
    for (auto [grouping, index, facts] :
         {std::tuple{&empty, std::uint64_t{0}, "0, and the grouping has 0 groups."},
          std::tuple{&two, std::uint64_t{2}, "2, and the grouping has 2 groups."},
          std::tuple{&two, none, "18446744073709551615, and the grouping has 2 groups."}}) {
        try {
            (void)grouping->get_group(index);
            ADD_FAILURE() << "group " << index << " was given";
        } catch (std::out_of_range const& error) {
            EXPECT_EQ(std::string(error.what()), refused + facts);
        }
    }
}

TEST(image_location_grouping, copies_stand_alone_and_a_moved_from_grouping_is_empty) {
    std::vector<image_location> const locations{{"k", 4}, {"k", 1}};
    // Held by pointer so that the original can be destroyed before the others are read. A copy
    // that still referred to its storage would be left dangling.
    auto original = std::make_unique<image_location_grouping>(locations);
    image_location_grouping const copy(*original);
    image_location_grouping const moved(std::move(*original));
    // The moved-from state has to be checked before the reset destroys the object.
    EXPECT_EQ(original->get_group_count(), 0u);
    original.reset();
    expect_groups(copy, {{"k", false, {1, 4}}});
    expect_groups(moved, {{"k", false, {1, 4}}});
}

}  // namespace
}  // namespace nurvel
