/*
 * Checks the two functions that turn a batch request into an image_transaction_plan:
 * make_batch_plan, which gives each location one whole element, and make_patch_plan, which places
 * patches of one location around given centres. Each function has a table of accepted inputs,
 * whose plans go through expect_plan, and a table of refused inputs, whose exact message shows
 * which check fired first. Offsets are unsigned 64-bit numbers, so negative centres appear as
 * wrapped values and the expected offsets are worked out from their signed reading. Only the plans
 * are compared; nothing here runs one.
 */
#include "async/batch_plans.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loader_test_support.hpp"

namespace nurvel {
namespace {

using testing::extents_t;
using testing::message_of;
using testing::to_vector;

// Stands for a location without an index in a stack; such a location adds no leading axis to the
// file rank.
constexpr std::uint64_t whole = image_location::no_stack_index;
constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
// One more than this is the bit pattern of the least signed value, -2^63, which the far-out
// centres below build on: int64_most + 3 reads as -2^63 + 2.
constexpr std::uint64_t int64_most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// A negative centre as the table holds it.
constexpr std::uint64_t minus(std::uint64_t value) { return std::uint64_t{0} - value; }

// The last three lists run in parallel with one entry per region, and region_files holds positions
// in files. The shape leaves out the batch axis; file_rank is one more than its length when the
// locations carry a stack index.
struct expected_plan {
    extents_t shape;
    std::uint64_t file_rank;
    std::vector<std::string> files;
    extents_t region_files;
    std::vector<extents_t> file_offsets;
    std::vector<extents_t> array_offsets;
};

// The array rank comes separately because expected_plan does not hold it; callers pass the number
// of extents, batch axis included. Files and regions are compared as ordered lists, so a plan with
// the right regions in another order fails.
void expect_plan(image_transaction_plan const& plan, expected_plan const& expected, std::uint64_t array_rank) {
    EXPECT_EQ(to_vector(plan.get_shape().get_extents()), expected.shape);
    EXPECT_EQ(plan.get_shape().get_file_rank(), expected.file_rank);
    EXPECT_EQ(plan.get_shape().get_array_rank(), array_rank);
    std::vector<std::string> files;
    for (std::uint64_t f = 0; f < plan.get_file_count(); ++f) files.push_back(plan.get_file(f));
    EXPECT_EQ(files, expected.files);
    extents_t region_files;
    std::vector<extents_t> file_offsets;
    std::vector<extents_t> array_offsets;
    for (std::uint64_t i = 0; i < plan.get_region_count(); ++i) {
        region_files.push_back(plan.get_region_file(i));
        file_offsets.push_back(to_vector(plan.get_file_offset(i)));
        array_offsets.push_back(to_vector(plan.get_array_offset(i)));
    }
    EXPECT_EQ(region_files, expected.region_files);
    EXPECT_EQ(file_offsets, expected.file_offsets);
    EXPECT_EQ(array_offsets, expected.array_offsets);
}

TEST(make_batch_plan, gives_every_location_a_region_at_its_own_element) {
    struct case_ {
        char const* name;
        extents_t extents;
        std::vector<image_location> locations;
        expected_plan plan;
    };
    // A stack index becomes the leading file offset: {"s", 5} and {"s", 2} share file 0 at file
    // rank 3 and start at {5, 0, 0} and {2, 0, 0}, while their array offsets lead with 0 and 1,
    // their places in the batch. With extents {2} an element has no axis left, so the index alone
    // makes up the file offset, {7} or {1}.
    case_ const cases[] = {
        {"three whole files",
         {3, 64, 32},
         {{"a", whole}, {"b", whole}, {"c", whole}},
         {{64, 32}, 2, {"a", "b", "c"}, {0, 1, 2}, {{0, 0}, {0, 0}, {0, 0}}, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}}},
        {"two images of one stack",
         {2, 64, 32},
         {{"s", 5}, {"s", 2}},
         {{64, 32}, 3, {"s"}, {0, 0}, {{5, 0, 0}, {2, 0, 0}}, {{0, 0, 0}, {1, 0, 0}}}},
        {"a file named twice keeps its number",
         {3, 4},
         {{"a", whole}, {"b", whole}, {"a", whole}},
         {{4}, 1, {"a", "b"}, {0, 1, 0}, {{0}, {0}, {0}}, {{0, 0}, {1, 0}, {2, 0}}}},
        {"an empty batch", {0, 64, 32}, {}, {{64, 32}, 2, {}, {}, {}, {}}},
        {"elements of no axis", {2}, {{"a", 7}, {"b", 1}}, {{}, 1, {"a", "b"}, {0, 1}, {{7}, {1}}, {{0}, {1}}}},
    };
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.name);
        expect_plan(make_batch_plan(c.extents, c.locations), c.plan, c.extents.size());
    }
}

TEST(make_batch_plan, refuses_arrays_and_locations_that_do_not_fit_in_the_order_of_its_checks) {
    struct case_ {
        extents_t extents;
        std::vector<image_location> locations;
        std::string message;
    };
    std::string const no_extents =
        "make_batch_plan: The array has no extents, where its leading one is the batch size and the rest are the "
        "shape of one element.";
    // Both numbers follow: the array's extents and the count of locations.
    auto const wrong_count = [](std::string const& facts) {
        return "make_batch_plan: The leading extent of the array is not the number of locations: " + facts;
    };
    std::string const mixed =
        "make_batch_plan: The batch mixes locations carrying an index in a stack with locations carrying none.";
    // Some rows break two rules at once to pin the order: missing extents win over mixed
    // locations, and a wrong count wins over them too, as with {4, 8} and three mixed locations.
    // Mixing is refused whichever kind comes first, and an index of 0 counts as an index. The row
    // with one location also fixes the singular wording.
    case_ const cases[] = {
        {{}, {}, no_extents},
        {{}, {{"a", 1}, {"b", whole}}, no_extents},
        {{4},
         {{"a", whole}, {"b", whole}, {"c", whole}},
         wrong_count("The array's extents are 4, and there are 3 locations.")},
        {{0, 8}, {{"a", whole}}, wrong_count("The array's extents are 0 by 8, and there is 1 location.")},
        {{4, 8},
         {{"a", 1}, {"b", whole}, {"c", whole}},
         wrong_count("The array's extents are 4 by 8, and there are 3 locations.")},
        {{2, 8}, {{"a", 1}, {"b", whole}}, mixed},
        {{3, 8}, {{"a", whole}, {"b", whole}, {"c", 0}}, mixed},
    };
    for (case_ const& c : cases)
        EXPECT_EQ(message_of<std::invalid_argument>([&] { make_batch_plan(c.extents, c.locations); }), c.message);
}

TEST(make_patch_plan, starts_each_patch_half_its_extent_before_its_centre) {
    struct case_ {
        char const* name;
        extents_t extents;
        image_location location;
        std::vector<extents_t> centres;
        expected_plan plan;
    };
    // A patch starts at its centre minus half its extent, rounded down: centre 50 with extent 5
    // starts at 48, centre 10 with extent 4 at 8. A start before the file becomes file offset 0,
    // and the distance moves into the array offset: centre {1, 0} would start at {-1, -2}, giving
    // {1, 1, 2} behind the batch index. An array offset may reach or pass the extent, as centre -3
    // does with 5, and such a region still keeps its place in the plan.
    case_ const cases[] = {
        {"inside and at the near corner",
         {2, 5, 5},
         {"f", whole},
         {{50, 50}, {1, 0}},
         {{5, 5}, 2, {"f"}, {0, 0}, {{48, 48}, {0, 0}}, {{0, 0, 0}, {1, 1, 2}}}},
        {"even extent", {1, 4}, {"f", whole}, {{10}}, {{4}, 1, {"f"}, {0}, {{8}}, {{0, 0}}}},
        {"one image of a stack",
         {1, 5, 3},
         {"s", 3},
         {{7, 0}},
         {{5, 3}, 3, {"s"}, {0}, {{3, 5, 0}}, {{0, 0, 1}}}},
        {"no centres", {0, 5, 5}, {"f", whole}, {}, {{5, 5}, 2, {"f"}, {}, {}, {}}},
        // Centres are signed: -1 still reaches the file; far-out centres
        // start far out, exactly, and are cut away when the plan runs.
        {"signed and far-out centres",
         {6, 5},
         {"f", whole},
         {{minus(1)}, {int64_most}, {int64_most + 1}, {minus(3)}, {2}, {int64_most + 3}},
         {{5},
          1,
          {"f"},
          {0, 0, 0, 0, 0, 0},
          {{0}, {int64_most - 2}, {0}, {0}, {0}, {0}},
          {{0, 3}, {1, 0}, {2, 2 + int64_most + 1}, {3, 5}, {4, 0}, {5, int64_most + 1}}}},
        // The largest half extent against the least centre reaches the top
        // of the unsigned range without wrapping.
        {"largest reach",
         {1, most},
         {"f", whole},
         {{int64_most + 1}},
         {{most}, 1, {"f"}, {0}, {{0}}, {{0, most}}}},
    };
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.name);
        // Centres have one coordinate per patch axis, so the batch axis is taken off; this needs
        // extents that are not empty, which holds for each case above.
        index_table centres(c.extents.size() - 1);
        for (extents_t const& centre : c.centres) centres.add(centre);
        expect_plan(make_patch_plan(c.extents, c.location, centres), c.plan, c.extents.size());
    }
}

TEST(make_patch_plan, refuses_arrays_and_centres_that_do_not_fit_in_the_order_of_its_checks) {
    struct case_ {
        extents_t extents;
        std::uint64_t centre_rank;
        std::uint64_t centre_count;
        std::string message;
    };
    std::string const no_extents =
        "make_patch_plan: The array has no extents, where its leading one is the batch size and the rest are the "
        "shape of one patch.";
    std::string const wrong_count =
        "make_patch_plan: The leading extent of the array is not the number of centres: The array's extents are 4 by "
        "5 by 5, and there are 3 centres.";
    std::string const wrong_rank =
        "make_patch_plan: The centres do not have the rank of one patch, which is one less than that of the array.";
    // The second {4, 5, 5} row has both a wrong count and a wrong rank and must report the count.
    // The last row shows that the rank is checked even when there are no centres at all.
    case_ const cases[] = {
        {{}, 0, 0, no_extents},
        {{}, 1, 2, no_extents},
        {{4, 5, 5}, 2, 3, wrong_count},
        {{4, 5, 5}, 1, 3, wrong_count},
        {{3, 5, 5}, 1, 3, wrong_rank},
        {{3, 5, 5}, 3, 3, wrong_rank},
        {{0, 5, 5}, 1, 0, wrong_rank},
    };
    for (case_ const& c : cases) {
        index_table centres(c.centre_rank);
        // The coordinate 9 is arbitrary, since the expected messages depend only on the count and
        // rank of the centres.
        for (std::uint64_t i = 0; i < c.centre_count; ++i) centres.add(extents_t(c.centre_rank, 9));
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { make_patch_plan(c.extents, image_location("f", whole), centres); }),
                  c.message);
    }
}

}  // namespace
}  // namespace nurvel
