// Region offsets, the loop nest of axes and the whole-image region check.

#include "transfer/image_region_traversal.hpp"

#include <nurvel/image_descriptor.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "transfer/call_outcome.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;
using strides_t = std::vector<std::int64_t>;

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t uint64_max = std::numeric_limits<std::uint64_t>::max();

// The text names image_region_offsets even when the call was a traversal or
// validate_image_regions; the tests below expect the identical message from those too.
constexpr char const* does_not_fit = "image_region_offsets: A region does not fit where it is placed.";

struct region {
    extents_t file_offset;
    extents_t array_offset;
};

// The ranks are passed apart from the shape because either side may have more axes than the
// region: shape {3} in a file of rank 3 is a row segment.
image_transfer_plan make_plan(extents_t shape, std::uint64_t file_rank, std::uint64_t array_rank,
                              std::vector<region> const& regions) {
    image_transfer_plan plan(image_transfer_shape(std::move(shape), file_rank, array_rank));
    for (auto const& r : regions) plan.add(r.file_offset, r.array_offset);
    return plan;
}

// One level, as plain values that compare and print.
struct level {
    // The number of steps at this level. The strides beside it count elements and may be zero or
    // negative.
    std::uint64_t extent;
    std::int64_t destination_stride;
    std::int64_t source_stride;

    friend bool operator==(level const&, level const&) = default;
    friend std::ostream& operator<<(std::ostream& stream, level const& l) {
        return stream << '{' << l.extent << ", " << l.destination_stride << ", " << l.source_stride << '}';
    }
};

// The result is innermost level first, the order in which get_axis numbers them.
std::vector<level> levels_of(image_region_axes const& axes) {
    std::vector<level> result;
    for (std::uint64_t i = 0; i < axes.get_count(); ++i) {
        auto const& axis = axes.get_axis(i);
        result.push_back({axis.get_extent(), axis.get_destination_stride(), axis.get_source_stride()});
    }
    return result;
}

// Builds levels in an arbitrary starting order for the sort, which make_image_region_axes could
// not provide because it sorts and merges them itself.
std::vector<image_region_axis> axes_from(std::vector<level> const& levels) {
    std::vector<image_region_axis> result;
    for (auto const& l : levels) result.emplace_back(l.extent, l.destination_stride, l.source_stride);
    return result;
}

// The overload for a bare vector, the form that sort_image_region_axes works on.
std::vector<level> levels_of(std::vector<image_region_axis> const& axes) {
    std::vector<level> result;
    for (auto const& axis : axes)
        result.push_back({axis.get_extent(), axis.get_destination_stride(), axis.get_source_stride()});
    return result;
}

// std::span has no operator ==, so the values are copied into a vector, which compares and prints.
strides_t values_of(std::span<std::int64_t const> view) { return strides_t(view.begin(), view.end()); }

// Extents [3, 4, 5] give [20, 5, 1]. The products are not checked for overflow, so the extents
// must be small; the test on huge images states its expectations without this helper.
strides_t row_major_strides(extents_t const& extents) {
    strides_t strides(extents.size());
    std::int64_t product = 1;
    // The decrement sits in the condition because an unsigned index counting down never gets below
    // 0. With no extents the body does not run.
    for (std::size_t i = extents.size(); i-- > 0;) {
        strides[i] = product;
        product *= static_cast<std::int64_t>(extents[i]);
    }
    return strides;
}

using transfer_test::outcome;
using transfer_test::outcome_of;

// A refusal is compared by exception kind and message together, so a rank error cannot pass for a
// misfit.
outcome refused_as_misfit() { return {"out_of_range", does_not_fit}; }

// Offsets of a plan against two sides, with the side's strides spelled out.
struct sides {
    extents_t file_extents;
    strides_t file_strides;
    extents_t array_extents;
    strides_t array_strides;
    // An element offset added to the array offset of each region; the file side has no
    // counterpart.
    std::int64_t array_offset = 0;
};

image_region_offsets make_offsets(image_transfer_plan const& plan, sides const& s) {
    return image_region_offsets(plan, s.file_extents, s.file_strides, s.array_extents, s.array_strides,
                                s.array_offset);
}

// Takes the same arguments as make_offsets, so that one sides value can be tried against the
// offsets, the read and the write.
image_region_traversal make_read(image_transfer_plan const& plan, sides const& s) {
    return make_image_region_read_traversal(plan, s.file_extents, s.file_strides, s.array_extents, s.array_strides,
                                            s.array_offset);
}

image_region_traversal make_write(image_transfer_plan const& plan, sides const& s) {
    return make_image_region_write_traversal(plan, s.file_extents, s.file_strides, s.array_extents,
                                             s.array_strides, s.array_offset);
}

// A [2, 3] region in a row-major [4, 5] file, read into a row-major [2, 3] array.
sides const page_into_small_array{{4, 5}, {5, 1}, {2, 3}, {3, 1}};

// image_region_offsets

TEST(image_region_offsets, places_a_region_at_the_sum_of_its_offsets_times_the_strides) {
    // The expected file offset is 1 * 5 + 1 * 1 = 6, from the file strides {5, 1}.
    auto const plan = make_plan({2, 3}, 2, 2, {{{1, 1}, {0, 0}}});
    auto const offsets = make_offsets(plan, page_into_small_array);
    EXPECT_EQ(offsets.get_region_count(), 1u);
    EXPECT_EQ(values_of(offsets.get_file_offsets()), (strides_t{6}));
    EXPECT_EQ(values_of(offsets.get_array_offsets()), (strides_t{0}));
}

TEST(image_region_offsets, refuses_a_region_that_leaves_either_side) {
    // The region's extent on an axis must fit between its offset and the
    // side's extent; an offset past the extent must not wrap around.
    struct row {
        char const* name;
        extents_t shape;
        extents_t file_offset;
        extents_t array_offset;
        bool fits;
    };
    // A plain sum or difference would go wrong here: uint64_max + 2 wraps to 1 and would pass as
    // within 4, and 4 - 5 wraps to a huge number that would hold any extent. An empty region may
    // sit exactly at the end, as 4 + 0 is not past 4, but offset 5 is refused even though it holds
    // no elements.
    std::vector<row> const rows{
        {"at the origin", {2, 3}, {0, 0}, {0, 0}, true},
        {"against the far corner", {2, 3}, {2, 2}, {0, 0}, true},
        {"one row too low", {2, 3}, {3, 0}, {0, 0}, false},
        {"one column too far", {2, 3}, {2, 3}, {0, 0}, false},
        {"row offset past the extent", {2, 3}, {5, 0}, {0, 0}, false},
        {"row offset near the top of the range", {2, 3}, {uint64_max, 0}, {0, 0}, false},
        {"array column too far", {2, 3}, {0, 0}, {0, 1}, false},
        {"array row too far", {2, 3}, {0, 0}, {1, 0}, false},
        {"empty rows at the file's end", {0, 3}, {4, 2}, {2, 0}, true},
        {"empty rows past the file's end", {0, 3}, {5, 2}, {0, 0}, false},
        {"empty rows past the array's end", {0, 3}, {0, 0}, {3, 0}, false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        auto const plan = make_plan(r.shape, 2, 2, {{r.file_offset, r.array_offset}});
        // The built value is dropped; what counts is whether the constructor throws.
        auto const result = outcome_of([&] { make_offsets(plan, page_into_small_array); });
        EXPECT_EQ(result, r.fits ? outcome{} : refused_as_misfit());
    }
}

TEST(image_region_offsets, gives_leading_axes_an_extent_of_one) {
    // A row segment of 3 in a [2, 4, 5] file and, on the array side, one row
    // of a [2, 3] array.
    sides const s{{2, 4, 5}, {20, 5, 1}, {2, 3}, {3, 1}};
    struct row {
        extents_t file_offset;
        extents_t array_offset;
        // Empty for a region that must be refused.
        std::optional<std::pair<std::int64_t, std::int64_t>> expected;  // file, array
    };
    // The first row is 1 * 20 + 3 * 5 + 2 = 37 in the file and 1 * 3 + 0 = 3 in the array. The
    // shape {3} lines up with the last axis, so the region takes a single index on a leading axis:
    // page 2 of 2 is out, and so is column 3, because 3 + 3 exceeds 5.
    std::vector<row> const rows{
        {{1, 3, 2}, {1, 0}, std::pair<std::int64_t, std::int64_t>{37, 3}},
        {{0, 0, 0}, {0, 0}, std::pair<std::int64_t, std::int64_t>{0, 0}},
        {{2, 0, 0}, {0, 0}, std::nullopt},  // a leading offset equal to its extent
        {{0, 4, 0}, {0, 0}, std::nullopt},
        {{0, 0, 3}, {0, 0}, std::nullopt},
        {{0, 0, 0}, {2, 0}, std::nullopt},  // the same on the array side
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.file_offset) + " " + ::testing::PrintToString(r.array_offset));
        auto const plan = make_plan({3}, 3, 2, {{r.file_offset, r.array_offset}});
        if (r.expected) {
            auto const offsets = make_offsets(plan, s);
            EXPECT_EQ(values_of(offsets.get_file_offsets()), (strides_t{r.expected->first}));
            EXPECT_EQ(values_of(offsets.get_array_offsets()), (strides_t{r.expected->second}));
        } else {
            EXPECT_EQ(outcome_of([&] { make_offsets(plan, s); }), refused_as_misfit());
        }
    }
}

// File and array offsets must be sorted as pairs: sorting the two lists apart would join the file
// place of one region to the array place of another. Repeats stay, so the count equals that of the
// plan.
TEST(image_region_offsets, sorts_regions_by_file_offset_then_array_offset_and_keeps_repeats) {
    struct row {
        char const* name;
        std::int64_t file_stride;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;  // file, array index offsets
        strides_t file_offsets;
        strides_t array_offsets;
    };
    // The first row in order is (0, 9), (2, 1), (2, 1), (2, 5), (7, 0), (7, 3); split into two
    // lists, these are the expected values. In the last row stride -1 turns index 7 into offset
    // -7, which comes first.
    std::vector<row> const rows{
        {"mixed order with ties and a repeat",
         1,
         {{7, 0}, {2, 5}, {7, 3}, {2, 1}, {2, 1}, {0, 9}},
         {0, 2, 2, 2, 7, 7},
         {9, 1, 1, 5, 0, 3}},
        {"decreasing file order", 1, {{9, 0}, {6, 1}, {3, 2}}, {3, 6, 9}, {2, 1, 0}},
        {"already in order", 1, {{1, 4}, {2, 3}, {3, 2}}, {1, 2, 3}, {4, 3, 2}},
        // Signed order: a negative file stride reverses the index order.
        {"negative file stride", -1, {{2, 0}, {7, 1}, {4, 2}}, {-7, -4, -2}, {1, 2, 0}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<region> regions;
        for (auto const& [file, array] : r.regions) regions.push_back({{file}, {array}});
        auto const plan = make_plan({1}, 1, 1, regions);
        // One array axis with stride 1 makes the element offset equal to the index, so the
        // expected array offsets can be read straight off the regions.
        auto const offsets = make_offsets(plan, {{10}, {r.file_stride}, {10}, {1}});
        EXPECT_EQ(offsets.get_region_count(), r.regions.size());
        EXPECT_EQ(values_of(offsets.get_file_offsets()), r.file_offsets);
        EXPECT_EQ(values_of(offsets.get_array_offsets()), r.array_offsets);
    }
}

TEST(image_region_offsets, adds_the_array_offset_to_the_array_side_only) {
    // The file offsets are 6, 0 and 12 before sorting. The array offsets are 0 before the
    // addition, so the 10 shows up unmixed.
    auto const plan = make_plan({2, 3}, 2, 2, {{{1, 1}, {0, 0}}, {{0, 0}, {0, 0}}, {{2, 2}, {0, 0}}});
    auto sides_with_offset = page_into_small_array;
    sides_with_offset.array_offset = 10;
    auto const offsets = make_offsets(plan, sides_with_offset);
    EXPECT_EQ(values_of(offsets.get_file_offsets()), (strides_t{0, 6, 12}));
    EXPECT_EQ(values_of(offsets.get_array_offsets()), (strides_t{10, 10, 10}));
}

TEST(image_region_offsets, gives_empty_offsets_for_a_plan_without_regions) {
    // A plan without regions is accepted and yields empty views, as long as the sides have the
    // right ranks.
    auto const offsets = make_offsets(make_plan({2, 3}, 2, 2, {}), page_into_small_array);
    EXPECT_EQ(offsets.get_region_count(), 0u);
    EXPECT_TRUE(offsets.get_file_offsets().empty());
    EXPECT_TRUE(offsets.get_array_offsets().empty());
}

TEST(image_region_offsets, checks_the_ranks_in_order_before_any_region) {
    // The plan is of file rank 3 and array rank 2; its region fits nowhere,
    // so a rank check that came later would be shadowed by the fit test.
    auto const plan = make_plan({2, 3}, 3, 2, {{{9, 9, 9}, {9, 9}}});
    // Without regions the fit test has nothing to refuse, so a rank error here must come from a
    // check that does not depend on them.
    auto const empty_plan = make_plan({2, 3}, 3, 2, {});
    constexpr char const* file_extents = "image_region_offsets: The file extents do not have the file rank of the batch.";
    constexpr char const* array_extents =
        "image_region_offsets: The array extents do not have the array rank of the batch.";
    constexpr char const* file_strides = "image_region_offsets: The file strides do not have the rank of its extents.";
    constexpr char const* array_strides =
        "image_region_offsets: The array strides do not have the rank of its extents.";
    struct row {
        std::size_t file_extent_count;
        std::size_t array_extent_count;
        std::size_t file_stride_count;
        std::size_t array_stride_count;
        char const* message;
    };
    // The counts are in field order. Where two are wrong, the message shows which check comes
    // first: {2, 3, 2, 3} has both extents wrong and names the file's, {3, 3, 2, 3} names the
    // array extents before the file strides, and {3, 2, 4, 3} the file strides before the array's.
    std::vector<row> const rows{
        {2, 2, 3, 2, file_extents},  {4, 2, 3, 2, file_extents},  {2, 3, 2, 3, file_extents},
        {3, 3, 3, 2, array_extents}, {3, 1, 3, 2, array_extents}, {3, 3, 2, 3, array_extents},
        {3, 2, 2, 2, file_strides},  {3, 2, 4, 3, file_strides},  {3, 2, 3, 3, array_strides},
        {3, 2, 3, 1, array_strides},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.file_extent_count << ' ' << r.array_extent_count << ' '
                                          << r.file_stride_count << ' ' << r.array_stride_count);
        // The parentheses matter: extents_t(3, 4) is three values of 4, while braces would list
        // the values 3 and 4.
        sides const s{extents_t(r.file_extent_count, 4), strides_t(r.file_stride_count, 1),
                      extents_t(r.array_extent_count, 4), strides_t(r.array_stride_count, 1)};
        outcome const expected{"invalid_argument", r.message};
        EXPECT_EQ(outcome_of([&] { make_offsets(plan, s); }), expected);
        EXPECT_EQ(outcome_of([&] { make_offsets(empty_plan, s); }), expected);
        EXPECT_EQ(outcome_of([&] { make_read(plan, s); }), expected);
        EXPECT_EQ(outcome_of([&] { make_write(plan, s); }), expected);
    }
}

TEST(image_region_offsets, refuses_offsets_that_overflow_64_bits) {
    // Twice this is 2^63, one past the highest signed value, while minus twice this is exactly the
    // lowest.
    constexpr std::int64_t quarter = std::int64_t{1} << 62;  // 2^62
    struct row {
        char const* name;
        sides s;
        extents_t file_offset;
        extents_t array_offset;
        std::optional<std::pair<std::int64_t, std::int64_t>> expected;  // file, array
    };
    // A check on the running sum would refuse int64_max + 1 - 1, whose total fits. The rows beyond
    // 64 bits catch a sum that wraps back into range: 2 * int64_max + int64_max is 3 * 2^63 - 3,
    // which modulo 2^64 is 2^63 - 3 and looks valid, and twice int64_min wraps to 0.
    std::vector<row> const rows{
        {"file product fits", {{4, 5}, {quarter, 1}, {1, 1}, {1, 1}}, {1, 4}, {0, 0},
         std::pair<std::int64_t, std::int64_t>{quarter + 4, 0}},
        {"file product overflows", {{4, 5}, {quarter, 1}, {1, 1}, {1, 1}}, {2, 0}, {0, 0}, std::nullopt},
        {"file sum overflows", {{4, 4}, {quarter, quarter}, {1, 1}, {1, 1}}, {1, 1}, {0, 0}, std::nullopt},
        {"negative file sum reaches the lowest value", {{4, 4}, {-quarter, -quarter}, {1, 1}, {1, 1}}, {1, 1},
         {0, 0}, std::pair<std::int64_t, std::int64_t>{int64_min, 0}},
        {"negative file sum overflows", {{4, 4}, {-quarter, -quarter}, {1, 1}, {1, 1}}, {2, 1}, {0, 0},
         std::nullopt},
        {"file index offset at the highest signed value", {{uint64_max, 1}, {1, 1}, {1, 1}, {1, 1}},
         {static_cast<std::uint64_t>(int64_max), 0}, {0, 0}, std::pair<std::int64_t, std::int64_t>{int64_max, 0}},
        {"file index offset past the highest signed value", {{uint64_max, 1}, {1, 1}, {1, 1}, {1, 1}},
         {static_cast<std::uint64_t>(int64_max) + 1, 0}, {0, 0}, std::nullopt},
        {"lowest file stride once", {{4, 1}, {int64_min, 1}, {1, 1}, {1, 1}}, {1, 0}, {0, 0},
         std::pair<std::int64_t, std::int64_t>{int64_min, 0}},
        {"lowest file stride twice", {{4, 1}, {int64_min, 1}, {1, 1}, {1, 1}}, {2, 0}, {0, 0}, std::nullopt},
        // Only the total has to fit, whatever the order of the terms' signs.
        {"running sum leaves the range, total fits", {{2, 2, 2}, {int64_max, 1, -1}, {1, 1}, {1, 1}}, {1, 1, 1},
         {0, 0}, std::pair<std::int64_t, std::int64_t>{int64_max, 0}},
        {"running sum falls below the range, total fits", {{2, 2, 2}, {int64_min, -1, 1}, {1, 1}, {1, 1}},
         {1, 1, 1}, {0, 0}, std::pair<std::int64_t, std::int64_t>{int64_min, 0}},
        {"total of mixed signs overflows", {{2, 2, 2}, {int64_max, 1, -1}, {1, 1}, {1, 1}}, {1, 1, 0}, {0, 0},
         std::nullopt},
        {"positive terms beyond 64 bits", {{4, 4}, {int64_max, int64_max}, {1, 1}, {1, 1}}, {2, 1}, {0, 0},
         std::nullopt},
        {"negative terms beyond 64 bits", {{4, 4}, {int64_min, int64_min}, {1, 1}, {1, 1}}, {1, 1}, {0, 0},
         std::nullopt},
        // A zero stride makes any index offset an element offset of 0.
        {"index offset past the signed range on a zero stride", {{uint64_max, 1}, {0, 1}, {1, 1}, {1, 1}},
         {std::uint64_t{1} << 63, 0}, {0, 0}, std::pair<std::int64_t, std::int64_t>{0, 0}},
        {"array product overflows", {{1, 1}, {1, 1}, {4, 1}, {quarter, 1}}, {0, 0}, {2, 0}, std::nullopt},
        {"array sum overflows", {{1, 1}, {1, 1}, {4, 4}, {quarter, quarter}}, {0, 0}, {1, 1}, std::nullopt},
        {"array offset added up to the highest value", {{1, 1}, {1, 1}, {4, 1}, {1, 1}, int64_max - 3}, {0, 0},
         {3, 0}, std::pair<std::int64_t, std::int64_t>{0, int64_max}},
        {"array offset overflows when added", {{1, 1}, {1, 1}, {4, 1}, {1, 1}, int64_max - 2}, {0, 0}, {3, 0},
         std::nullopt},
        {"negative array offset overflows when added", {{1, 1}, {1, 1}, {4, 1}, {-1, 1}, int64_min}, {0, 0},
         {1, 0}, std::nullopt},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // The ranks come from the row's own sides, so a row may have two or three file axes. The
        // shape {1} makes the region a single element, so that its offset alone decides.
        auto const plan =
            make_plan({1}, r.s.file_extents.size(), r.s.array_extents.size(), {{r.file_offset, r.array_offset}});
        if (r.expected) {
            auto const offsets = make_offsets(plan, r.s);
            EXPECT_EQ(values_of(offsets.get_file_offsets()), (strides_t{r.expected->first}));
            EXPECT_EQ(values_of(offsets.get_array_offsets()), (strides_t{r.expected->second}));
        } else {
            // An overflow is reported as a misfit, and both traversals must refuse with the same
            // kind and message as the offsets.
            EXPECT_EQ(outcome_of([&] { make_offsets(plan, r.s); }), refused_as_misfit());
            EXPECT_EQ(outcome_of([&] { make_read(plan, r.s); }), refused_as_misfit());
            EXPECT_EQ(outcome_of([&] { make_write(plan, r.s); }), refused_as_misfit());
        }
    }
}

// The axes

TEST(image_region_axes, sort_follows_the_insertion_procedure) {
    struct row {
        char const* name;
        // Index 0 is the innermost level, here and in the sorted list.
        std::vector<level> built;
        std::vector<level> sorted;
    };
    // Strides are compared by magnitude, the destination's before the source's, and extents settle
    // equal strides; a zero stride decides nothing. A tie does not end the walk. In the first row
    // {2, 1, 3} trades places with {1, 6, 6} while the tied {2, 0, 0} between them stays put. Such
    // a comparison is no strict weak ordering, so std::sort or std::stable_sort could not replace
    // the procedure.
    std::vector<row> const rows{
        // The third level ties with the second (zero strides, equal
        // extents), so it is compared with the first and moves past both.
        {"tie walked past", {{1, 6, 6}, {2, 0, 0}, {2, 1, 3}}, {{2, 1, 3}, {2, 0, 0}, {1, 6, 6}}},
        {"walk stops at a level that comes before", {{2, 1, 1}, {2, 0, 0}, {2, 3, 3}},
         {{2, 1, 1}, {2, 0, 0}, {2, 3, 3}}},
        {"destination stride magnitude first", {{2, 100, 1}, {2, 10, 1}, {2, 1, 1}},
         {{2, 1, 1}, {2, 10, 1}, {2, 100, 1}}},
        {"negative destination stride by magnitude", {{2, 2, 1}, {2, -1, 1}}, {{2, -1, 1}, {2, 2, 1}}},
        {"magnitude of the lowest stride", {{2, int64_min, 1}, {2, int64_max, 1}},
         {{2, int64_max, 1}, {2, int64_min, 1}}},
        {"source stride when destination magnitudes are equal", {{2, 3, 5}, {2, -3, 1}}, {{2, -3, 1}, {2, 3, 5}}},
        {"source stride when a destination stride is zero", {{2, 0, 4}, {2, 1, 2}}, {{2, 1, 2}, {2, 0, 4}}},
        {"extent when both strides are equal", {{5, 1, 1}, {3, 1, 1}}, {{3, 1, 1}, {5, 1, 1}}},
        {"tied levels keep their order", {{2, 0, 5}, {2, 0, 0}}, {{2, 0, 5}, {2, 0, 0}}},
        {"a single level", {{4, 9, 9}}, {{4, 9, 9}}},
        {"no levels", {}, {}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        auto levels = axes_from(r.built);
        // Sorts in place, which is why the levels are held in a mutable vector.
        sort_image_region_axes(levels);
        EXPECT_EQ(levels_of(levels), r.sorted);
    }
}

TEST(image_region_axes, are_built_sorted_and_merged) {
    constexpr std::int64_t two_31 = std::int64_t{1} << 31;
    constexpr std::int64_t two_32 = std::int64_t{1} << 32;
    constexpr std::int64_t two_33 = std::int64_t{1} << 33;
    struct row {
        char const* name;
        extents_t extents;  // outermost first, as in a shape
        // May be longer than the extents. The last strides then belong to the extents and the
        // leading ones are left out, as with {100, 3, 1} for two extents.
        strides_t destination_strides;
        strides_t source_strides;
        std::vector<level> axes;
    };
    // Neighbouring levels merge when the inner stride times the inner extent equals the outer
    // stride on both sides. With extents {2, 3}, destination strides {3, 1} and source strides {5,
    // 1}, 1 * 3 matches the destination's 3 but not the source's 5, so two levels remain. A level
    // of extent 1 can go because its stride is never stepped, but one is kept when nothing else is
    // left.
    std::vector<row> const rows{
        {"gap on the source side", {2, 3}, {3, 1}, {5, 1}, {{3, 1, 1}, {2, 3, 5}}},
        {"contiguous levels become one", {2, 3, 4}, {12, 4, 1}, {12, 4, 1}, {{24, 1, 1}}},
        {"negative strides continue too", {2, 3}, {-3, -1}, {3, 1}, {{6, -1, 1}}},
        {"trailing strides of a side with leading axes", {2, 3}, {100, 3, 1}, {3, 1}, {{6, 1, 1}}},
        {"level of extent 1 between is dropped", {2, 1, 3}, {3, 2, 1}, {3, 2, 1}, {{6, 1, 1}}},
        {"level of extent 1 innermost is replaced", {4, 1}, {2, 1}, {2, 1}, {{4, 2, 2}}},
        {"extents all 1 keep one level", {1, 1, 1}, {6, 3, 1}, {6, 3, 1}, {{1, 6, 6}}},
        {"one level of extent 1", {1}, {1}, {1}, {{1, 1, 1}}},
        {"no extents give no axes", {}, {}, {}, {}},
        {"zero extent outside is kept", {0, 3}, {3, 1}, {5, 1}, {{3, 1, 1}, {0, 3, 5}}},
        {"zero extent inside is kept", {3, 0}, {3, 1}, {5, 1}, {{0, 1, 1}, {3, 3, 5}}},
        {"zero extent alone", {0}, {1}, {1}, {{0, 1, 1}}},
        {"broadcast level", {3, 4}, {0, 1}, {4, 1}, {{4, 1, 1}, {3, 0, 4}}},
        {"transposed array", {2, 3}, {1, 2}, {3, 1}, {{2, 1, 3}, {3, 2, 1}}},
        // The product of the extents does not fit 64 bits: no merge.
        {"extent product overflows", {std::uint64_t{1} << 33, std::uint64_t{1} << 32}, {two_32, 1}, {two_32, 1},
         {{std::uint64_t{1} << 32, 1, 1}, {std::uint64_t{1} << 33, two_32, two_32}}},
        // 2^33 times (2^31 + 1) wraps to 2^33, the outer stride: only an
        // unchecked product would merge these.
        {"destination stride product overflows", {2, std::uint64_t{1} << 33}, {two_33, two_31 + 1}, {two_33, 1},
         {{std::uint64_t{1} << 33, two_31 + 1, 1}, {2, two_33, two_33}}},
        {"source stride product overflows", {2, std::uint64_t{1} << 33}, {two_33, 1}, {two_33, two_31 + 1},
         {{std::uint64_t{1} << 33, 1, two_31 + 1}, {2, two_33, two_33}}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // Destination strides go before source strides, in the same order as the fields of the
        // expected levels.
        EXPECT_EQ(levels_of(make_image_region_axes(r.extents, r.destination_strides, r.source_strides)), r.axes);
    }
}

// Traversals

TEST(image_region_traversal, read_axes_take_the_array_as_destination) {
    auto const plan = make_plan({2, 3}, 2, 2, {{{1, 1}, {0, 0}}});
    auto const traversal = make_read(plan, page_into_small_array);
    EXPECT_EQ(values_of(traversal.get_offsets().get_file_offsets()), (strides_t{6}));
    EXPECT_EQ(values_of(traversal.get_offsets().get_array_offsets()), (strides_t{0}));
    // 5 is not 3 times 1: the rows stay apart.
    EXPECT_EQ(levels_of(traversal.get_axes()), (std::vector<level>{{3, 1, 1}, {2, 3, 5}}));
}

TEST(image_region_traversal, whole_rows_merge_into_one_level) {
    auto const plan = make_plan({2, 3}, 2, 2, {{{0, 0}, {0, 0}}});
    // The file is exactly as wide as the region, so 1 * 3 equals the outer stride 3 on both sides
    // and the merge holds in either direction of transfer.
    sides const s{{2, 3}, {3, 1}, {2, 3}, {3, 1}};
    EXPECT_EQ(levels_of(make_read(plan, s).get_axes()), (std::vector<level>{{6, 1, 1}}));
    EXPECT_EQ(levels_of(make_write(plan, s).get_axes()), (std::vector<level>{{6, 1, 1}}));
}

TEST(image_region_traversal, a_contiguous_whole_stack_is_one_run) {
    constexpr std::uint64_t n = 7;
    constexpr std::uint64_t h = 64;
    constexpr std::uint64_t w = 48;
    extents_t const stack{n, h, w};
    auto const plan = make_plan(stack, 3, 3, {{{0, 0, 0}, {0, 0, 0}}});
    // The strides are [3072, 48, 1]: 48 * 1 joins the columns to the rows, then 3072 * 1 joins
    // those to the pages, which leaves 7 * 64 * 48 = 21504 elements at stride 1.
    sides const s{stack, row_major_strides(stack), stack, row_major_strides(stack)};
    std::vector<level> const one_run{{n * h * w, 1, 1}};
    EXPECT_EQ(levels_of(make_read(plan, s).get_axes()), one_run);
    EXPECT_EQ(levels_of(make_write(plan, s).get_axes()), one_run);
}

TEST(image_region_traversal, write_has_the_read_offsets_and_swaps_the_roles_of_the_strides) {
    // A row-major [4, 6] file and a column-major [2, 3] array: reading walks
    // the array's unit stride innermost, writing the file's.
    auto const plan = make_plan({2, 3}, 2, 2, {{{2, 3}, {0, 0}}, {{0, 0}, {0, 0}}, {{1, 2}, {0, 0}}});
    // With these strides the file offsets are 2 * 6 + 3 = 15, 0 and 1 * 6 + 2 = 8 in plan order.
    sides s{{4, 6}, {6, 1}, {2, 3}, {1, 2}};
    s.array_offset = 5;
    auto const read = make_read(plan, s);
    auto const write = make_write(plan, s);
    EXPECT_EQ(values_of(read.get_offsets().get_file_offsets()), (strides_t{0, 8, 15}));
    EXPECT_EQ(values_of(read.get_offsets().get_array_offsets()), (strides_t{5, 5, 5}));
    EXPECT_EQ(values_of(write.get_offsets().get_file_offsets()), values_of(read.get_offsets().get_file_offsets()));
    EXPECT_EQ(values_of(write.get_offsets().get_array_offsets()), values_of(read.get_offsets().get_array_offsets()));
    // Extent 2 has stride 1 in the array and 6 in the file; extent 3 has 2 and 1. Reading orders
    // by the array strides and writing by the file strides, so the two nests are reversed. The
    // read levels do not merge: 2 * 1 matches the array's outer stride 2, but 2 * 6 is not the
    // file's 1.
    EXPECT_EQ(levels_of(read.get_axes()), (std::vector<level>{{2, 1, 6}, {3, 2, 1}}));
    EXPECT_EQ(levels_of(write.get_axes()), (std::vector<level>{{3, 1, 2}, {2, 6, 1}}));
}

TEST(image_region_traversal, a_shape_without_extents_moves_single_elements) {
    auto const plan = make_plan({}, 2, 1, {{{3, 4}, {2}}, {{1, 0}, {0}}});
    // The file offsets are 3 * 5 + 4 = 19 and 1 * 5 + 0 = 5, so sorting puts the second region
    // first, together with its array offset 0.
    auto const traversal = make_read(plan, {{4, 5}, {5, 1}, {3}, {1}});
    // No axes still means one element per region, as the product over no extents is 1; code that
    // walks the axes must not take this for an empty transfer.
    EXPECT_EQ(traversal.get_axes().get_count(), 0u);
    EXPECT_EQ(values_of(traversal.get_offsets().get_file_offsets()), (strides_t{5, 19}));
    EXPECT_EQ(values_of(traversal.get_offsets().get_array_offsets()), (strides_t{0, 2}));
}

// validate_image_regions

TEST(validate_image_regions, throws_what_the_offsets_throw_against_the_row_major_image) {
    // The row-major strides of this image are [20, 5, 1]. validate_image_regions is given no file
    // strides, yet has to reach the same outcome as the offsets built with them.
    extents_t const image_extents{3, 4, 5};
    image_descriptor const image(image_extents, 2, numerical_type::uint16);
    struct row {
        char const* name;
        extents_t shape;
        std::uint64_t file_rank;
        std::uint64_t array_rank;
        std::vector<region> regions;
        extents_t array_extents;
        strides_t array_strides;
        std::int64_t array_offset;
        std::string kind;  // of the exception expected, empty for none
    };
    std::vector<row> const rows{
        {"fits", {4, 5}, 3, 2, {{{2, 0, 0}, {0, 0}}}, {4, 5}, {5, 1}, 0, ""},
        {"no regions", {4, 5}, 3, 2, {}, {4, 5}, {5, 1}, 0, ""},
        {"past the last page", {4, 5}, 3, 2, {{{0, 0, 0}, {0, 0}}, {{3, 0, 0}, {0, 0}}}, {4, 5}, {5, 1}, 0,
         "out_of_range"},
        {"past the last column", {2}, 3, 1, {{{0, 3, 4}, {0}}}, {2}, {1}, 0, "out_of_range"},
        {"past the array's end", {4, 5}, 3, 2, {{{0, 0, 0}, {0, 1}}}, {4, 5}, {5, 1}, 0, "out_of_range"},
        {"array offset overflows", {1}, 3, 1, {{{0, 0, 0}, {1}}}, {2}, {1}, int64_max, "out_of_range"},
        {"wrong file rank", {4, 5}, 2, 2, {{{0, 0}, {0, 0}}}, {4, 5}, {5, 1}, 0, "invalid_argument"},
        {"wrong array rank", {4, 5}, 3, 2, {{{0, 0, 0}, {0, 0}}}, {4, 5, 1}, {5, 1, 1}, 0, "invalid_argument"},
        {"wrong array stride rank", {4, 5}, 3, 2, {{{0, 0, 0}, {0, 0}}}, {4, 5}, {5}, 0, "invalid_argument"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        auto const plan = make_plan(r.shape, r.file_rank, r.array_rank, r.regions);
        auto const validated = outcome_of(
            [&] { validate_image_regions(plan, image, r.array_extents, r.array_strides, r.array_offset); });
        // The same regions placed by image_region_offsets, with the file strides spelled out,
        // serve as the yardstick.
        auto const built = outcome_of([&] {
            make_offsets(plan, {image_extents, row_major_strides(image_extents), r.array_extents, r.array_strides,
                                r.array_offset});
        });
        // Checked apart from the comparison below, which would also hold if both calls went wrong
        // in the same way.
        EXPECT_EQ(validated.kind, r.kind);
        EXPECT_EQ(validated, built);
    }
}

TEST(validate_image_regions, refuses_offsets_that_overflow_on_huge_images) {
    constexpr std::uint64_t two_40 = std::uint64_t{1} << 40;
    constexpr std::uint64_t two_22 = std::uint64_t{1} << 22;
    struct row {
        char const* name;
        extents_t image_extents;
        extents_t file_offset;
        bool fits;
        // A single element unless a row says otherwise; the last row uses an empty region.
        extents_t shape = {1};
    };
    // The first row reaches the limit: (2^22 - 1) * 2^41 + (2^40 - 1) * 2 + 1 = 2^63 - 1. The
    // second, 2^22 * 2^41, is 2^63 and overflows. In the rank 4 rows the strides are [2^81, 2^41,
    // 2, 1], so an offset of 0 on the first axis contributes nothing and the rest repeats the rank
    // 3 case.
    std::vector<row> const rows{
        // Strides [2^41, 2, 1]: the offsets reach the highest signed value
        // exactly, and one page further they overflow.
        {"rank 3, last element", {two_40, two_40, 2}, {two_22 - 1, two_40 - 1, 1}, true},
        {"rank 3, page offset overflows", {two_40, two_40, 2}, {two_22, 0, 0}, false},
        {"rank 3, inner axes", {two_40, two_40, 2}, {0, two_40 - 1, 1}, true},
        // The stride of the first axis, 2^81, does not fit 64 bits: only
        // offset 0 addresses anything there.
        {"rank 4, offset 0 on the unaddressable axis", {two_40, two_40, two_40, 2}, {0, two_22 - 1, two_40 - 1, 1},
         true},
        {"rank 4, offset 1 on the unaddressable axis", {two_40, two_40, two_40, 2}, {1, 0, 0, 0}, false},
        {"rank 4, the last page", {two_40, two_40, two_40, 2}, {two_40 - 1, 0, 0, 0}, false},
        {"rank 4, inner offset overflows", {two_40, two_40, two_40, 2}, {0, two_22, 0, 0}, false},
        // A last extent beyond the signed range: its own stride is 1, the
        // one before it is unaddressable.
        {"huge last extent, small column", {2, uint64_max}, {0, 5}, true},
        {"huge last extent, column past the signed range", {2, uint64_max}, {0, std::uint64_t{1} << 63}, false},
        {"huge last extent, second row", {2, uint64_max}, {1, 0}, false},
        // Row-major strides over an empty last axis are [0, 1]: any page
        // index is element offset 0.
        {"empty last axis, page index past the signed range", {uint64_max, 0}, {std::uint64_t{1} << 63, 0}, true,
         {0}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        image_descriptor const image(r.image_extents, 2, numerical_type::float32);
        // The file rank follows the image, and the array side is one element at offset 0, so a
        // refusal can come from the file side alone.
        auto const plan = make_plan(r.shape, r.image_extents.size(), 1, {{r.file_offset, {0}}});
        auto const result =
            outcome_of([&] { validate_image_regions(plan, image, extents_t{1}, strides_t{1}, 0); });
        EXPECT_EQ(result, r.fits ? outcome{} : refused_as_misfit());
    }
}

TEST(validate_image_regions, accepts_a_region_spanning_an_unaddressable_axis_from_offset_zero) {
    constexpr std::uint64_t two_40 = std::uint64_t{1} << 40;
    extents_t const image_extents{two_40, two_40, two_40, 2};
    image_descriptor const image(image_extents, 2, numerical_type::float32);
    // The region covers indices 0 and 1 of the axis whose stride is 2^81, and is still accepted:
    // it fits the extents, and the offset of its first element, 3 * 2^41 + 7 * 2, fits 64 bits.
    auto const plan = make_plan({2, 1, 1, 2}, 4, 4, {{{0, 3, 7, 0}, {0, 0, 0, 0}}});
    EXPECT_NO_THROW(validate_image_regions(plan, image, extents_t{2, 1, 1, 2}, strides_t{2, 2, 2, 1}, 0));
}

}  // namespace
}  // namespace nurvel
