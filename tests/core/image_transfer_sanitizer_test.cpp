/*
 * Tests two ways of fitting the regions of a transfer plan to given file and array extents. The
 * strict sanitizer returns the plan as its single answer or throws for the first region that
 * reaches outside, while the clipping one cuts regions down, drops those with nothing left and
 * returns one plan for each distinct size that remains. Both first compare the ranks of the
 * extents with those of the plan. The tests turn plans into plain values so that whole answers can
 * be compared at once.
 */
#include <nurvel/image_transfer_sanitizer.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace nurvel {
namespace {

using extents = std::vector<std::uint64_t>;
constexpr std::uint64_t most = ~std::uint64_t{0};

// A plan whose regions have equal file and array offsets.
image_transfer_plan make_plan(extents shape, std::uint64_t file_rank, std::uint64_t array_rank,
                              std::vector<extents> const& offsets) {
    image_transfer_plan plan(image_transfer_shape(std::move(shape), file_rank, array_rank));
    // Each offset serves both sides, so the two ranks must be equal as soon as there is an offset,
    // or add throws; unequal ranks work just with an empty list.
    for (extents const& offset : offsets) plan.add(offset, offset);
    return plan;
}

// The plan as values: its shape's extents and the offsets of its regions.
struct plan_values {
    extents shape;
    std::vector<extents> file_offsets;
    std::vector<extents> array_offsets;
    // Compares the vectors in order, so the tests pin the order of regions too.
    bool operator==(plan_values const&) const = default;
};

plan_values values_of(image_transfer_plan const& plan) {
    plan_values values{extents(plan.get_shape().get_extents().begin(), plan.get_shape().get_extents().end()), {},
                       {}};
    for (std::uint64_t i = 0; i < plan.get_region_count(); ++i) {
        values.file_offsets.emplace_back(plan.get_file_offset(i).begin(), plan.get_file_offset(i).end());
        values.array_offsets.emplace_back(plan.get_array_offset(i).begin(), plan.get_array_offset(i).end());
    }
    return values;
}

// Failures come back as text, so one comparison at the call covers both type and message: a wrong
// type or no exception at all gives a string that matches no expected message.
template <class error_type>
std::string message_of(image_transfer_sanitizer const& sanitizer, image_transfer_plan const& plan,
                       extents const& file, extents const& array) {
    try {
        (void)sanitizer.sanitize(plan, file, array);
    } catch (error_type const& error) {
        return error.what();
    } catch (...) {
        return "a different exception";
    }
    return "nothing";
}

TEST(image_transfer_sanitizer, shared_instances_are_made_once) {
    EXPECT_NE(strict_image_transfer_sanitizer::get_shared(), nullptr);
    EXPECT_EQ(&strict_image_transfer_sanitizer::get_shared(), &strict_image_transfer_sanitizer::get_shared());
    EXPECT_NE(clipping_image_transfer_sanitizer::get_shared(), nullptr);
    EXPECT_EQ(clipping_image_transfer_sanitizer::get_shared().get(),
              clipping_image_transfer_sanitizer::get_shared().get());
}

TEST(image_transfer_sanitizer, both_check_the_ranks_of_the_extents_file_first) {
    // The plan has no regions, so these errors must come from the rank check itself and not from
    // visiting a region.
    image_transfer_plan const plan = make_plan({2}, 2, 3, {});
    struct case_ {
        image_transfer_sanitizer const* sanitizer;
        extents file;
        extents array;
        std::string message;
    };
    auto const& strict = *strict_image_transfer_sanitizer::get_shared();
    auto const& clipping = *clipping_image_transfer_sanitizer::get_shared();
    // In the first and third cases both extents have the wrong rank, and the file's is reported.
    for (case_ const& c : {
             case_{&strict,
                   {4},
                   {4},
                   "strict_image_transfer_sanitizer: The file extents do not have the file rank of the regions: The "
                   "file has 1 extent, and the regions' file rank is 2."},
             case_{&strict,
                   {4, 4},
                   {4, 4},
                   "strict_image_transfer_sanitizer: The array extents do not have the array rank of the regions: "
                   "The array has 2 extents, and the regions' array rank is 3."},
             case_{&clipping,
                   {4, 4, 4},
                   {},
                   "clipping_image_transfer_sanitizer: The file extents do not have the file rank of the regions: "
                   "The file has 3 extents, and the regions' file rank is 2."},
             case_{&clipping,
                   {4, 4},
                   {4, 4, 4, 4},
                   "clipping_image_transfer_sanitizer: The array extents do not have the array rank of the regions: "
                   "The array has 4 extents, and the regions' array rank is 3."},
         }) {
        EXPECT_EQ(message_of<std::invalid_argument>(*c.sanitizer, plan, c.file, c.array), c.message);
    }
}

TEST(strict_image_transfer_sanitizer, answers_the_plan_unchanged_when_it_fits) {
    auto const& strict = *strict_image_transfer_sanitizer::get_shared();
    // The last region is empty along its trailing axis and may start at the
    // border; a leading offset must stay below its extent.
    image_transfer_plan plan(image_transfer_shape({3, 0}, 3, 2));
    plan.add(extents{1, 0, 4}, extents{0, 0});
    plan.add(extents{1, 7, 5}, extents{7, 6});
    // Both trailing ends lie exactly at the border, 7 + 3 = 10 and 6 + 0 = 6, and an end equal to
    // the extent still fits.
    plan.add(extents{1, 7, 6}, extents{7, 6});
    std::vector<image_transfer_plan> const answer = strict.sanitize(plan, extents{2, 10, 6}, extents{10, 6});
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(values_of(answer[0]), values_of(plan));

    // The shape's extent 5 exceeds both extents of 1, yet nothing throws, because regions are what
    // is measured and there are none. The answer still holds one plan.
    std::vector<image_transfer_plan> const empty = strict.sanitize(make_plan({5}, 1, 1, {}), extents{1}, extents{1});
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].get_region_count(), 0u);
    EXPECT_EQ(empty[0].get_shape().get_extents()[0], 5u);
}

TEST(strict_image_transfer_sanitizer, the_first_region_that_does_not_fit_decides) {
    auto const& strict = *strict_image_transfer_sanitizer::get_shared();
    std::string const past_file = "strict_image_transfer_sanitizer: A region reaches past the file.";
    std::string const past_array = "strict_image_transfer_sanitizer: A region reaches past the array.";
    struct case_ {
        char const* name;
        extents file_offset;
        extents array_offset;
        std::string const& message;
    };
    // Shape (4) on file rank 2 and array rank 2; file extents (3, 10),
    // array extents (2, 8).
    for (case_ const& c : {
             // Passing the border by one is enough to fail: 7 + 4 = 11 against 10, or 5 + 4 = 9
             // against 8. The huge offsets rule out a plain sum, since 2^64 - 2 plus 4 wraps to 2,
             // which would seem to fit.
             case_{"leading offset at the file's extent", {3, 0}, {0, 0}, past_file},
             case_{"leading offset at the array's extent", {0, 0}, {2, 0}, past_array},
             case_{"trailing end past the file", {0, 7}, {0, 0}, past_file},
             case_{"trailing end past the array", {0, 0}, {0, 5}, past_array},
             case_{"past both", {0, 9}, {0, 9}, past_file},
             case_{"an offset beyond the extent", {0, 11}, {0, 0}, past_file},
             case_{"an offset that would wrap if added to", {0, most - 1}, {0, 0}, past_file},
             case_{"a leading offset that would wrap", {0, 0}, {most, 0}, past_array},
         }) {
        image_transfer_plan plan(image_transfer_shape({4}, 2, 2));
        plan.add(extents{0, 0}, extents{0, 0});
        plan.add(c.file_offset, c.array_offset);
        EXPECT_EQ(message_of<std::out_of_range>(strict, plan, {3, 10}, {2, 8}), c.message) << c.name;
    }
    image_transfer_plan plan(image_transfer_shape({4}, 2, 2));
    // This region ends at 9 in an array of 8, and the next one ends at 11 in a file of 10. The
    // array message wins, so file-first holds within one region and not across the plan.
    plan.add(extents{0, 0}, extents{0, 5});
    plan.add(extents{0, 7}, extents{0, 0});
    EXPECT_EQ(message_of<std::out_of_range>(strict, plan, {3, 10}, {2, 8}), past_array);
}

TEST(clipping_image_transfer_sanitizer, clips_into_one_plan_per_clipped_shape_in_first_occurrence_order) {
    // Offset 8 of 10 leaves 2 of 4 elements on its axis, which gives the sizes {2, 4}, {4, 2} and
    // {2, 2}. {0, 1, 1} keeps the full size and joins the first plan, although other sizes came
    // between. {2, 0, 0} is past the file's leading extent of 2 and {0, 10, 0} starts at the
    // border, so both vanish.
    image_transfer_plan const plan = make_plan(
        {4, 4}, 3, 3, {{0, 0, 0}, {0, 8, 0}, {1, 0, 8}, {0, 8, 8}, {0, 1, 1}, {2, 0, 0}, {0, 10, 0}});
    std::vector<image_transfer_plan> const answer =
        clipping_image_transfer_sanitizer::get_shared()->sanitize(plan, extents{2, 10, 10}, extents{5, 10, 10});
    std::vector<plan_values> values;
    for (image_transfer_plan const& clipped : answer) {
        EXPECT_EQ(clipped.get_shape().get_file_rank(), 3u);
        EXPECT_EQ(clipped.get_shape().get_array_rank(), 3u);
        values.push_back(values_of(clipped));
    }
    EXPECT_EQ(values, (std::vector<plan_values>{
                          {{4, 4}, {{0, 0, 0}, {0, 1, 1}}, {{0, 0, 0}, {0, 1, 1}}},
                          {{2, 4}, {{0, 8, 0}}, {{0, 8, 0}}},
                          {{4, 2}, {{1, 0, 8}}, {{1, 0, 8}}},
                          {{2, 2}, {{0, 8, 8}}, {{0, 8, 8}}},
                      }));
}

TEST(clipping_image_transfer_sanitizer, clips_against_the_array_and_keeps_the_offsets_of_each_side) {
    // File rank 3 and array rank 2: the image at stack index 1 goes into a
    // single-image array that is smaller than the file's images.
    image_transfer_plan plan(image_transfer_shape({6, 6}, 3, 2));
    // The array decides here: 5 - 2 = 3 and 4 - 1 = 3 elements remain, while the file has room for
    // all 6. The offsets stay as they are, since the cut is at the far end.
    plan.add(extents{1, 0, 0}, extents{2, 1});
    plan.add(extents{1, 0, 0}, extents{0, 4});  // the array's trailing border
    // An offset past the extent must be caught before subtracting: 5 minus this value wraps to 6,
    // as if the whole region fitted.
    plan.add(extents{1, 0, 0}, extents{most, 0});
    plan.add(extents{1, most, 0}, extents{0, 0});
    plan.add(extents{3, 0, 0}, extents{0, 0});  // the file's leading border
    std::vector<image_transfer_plan> const answer =
        clipping_image_transfer_sanitizer::get_shared()->sanitize(plan, extents{3, 8, 8}, extents{5, 4});
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(values_of(answer[0]), (plan_values{{3, 3}, {{1, 0, 0}}, {{2, 1}}}));
}

TEST(clipping_image_transfer_sanitizer, empty_shapes_and_shapes_without_extents) {
    auto const& clipping = *clipping_image_transfer_sanitizer::get_shared();
    // A region with a zero extent has nothing to transfer and is dropped, so the answer holds no
    // plan at all; a plan without regions gives the same.
    EXPECT_TRUE(clipping.sanitize(make_plan({3, 0}, 2, 2, {{0, 0}, {1, 1}}), extents{4, 4}, extents{4, 4}).empty());
    EXPECT_TRUE(clipping.sanitize(make_plan({3}, 1, 1, {}), extents{4}, extents{4}).empty());

    // Without extents every region is a single element position.
    std::vector<image_transfer_plan> const points =
        clipping.sanitize(make_plan({}, 2, 2, {{0, 0}, {2, 1}, {1, 3}, {1, 2}}), extents{2, 3}, extents{3, 3});
    // Both axes are leading ones here, where an offset must be below the extent: {2, 1} fails at
    // the file's 2 and {1, 3} at its 3, and the other two share one plan.
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(values_of(points[0]), (plan_values{{}, {{0, 0}, {1, 2}}, {{0, 0}, {1, 2}}}));
}

TEST(image_transfer_sanitizer, neither_changes_the_given_plan) {
    image_transfer_plan const plan = make_plan({4}, 1, 1, {{0}, {2}});
    // Clipping to 3 elements cuts the regions to 3 and 1, so a change made in place would show
    // against these copied values. With 8 elements the strict sanitizer finds both ends, 4 and 6,
    // inside and does not throw.
    plan_values const before = values_of(plan);
    (void)clipping_image_transfer_sanitizer::get_shared()->sanitize(plan, extents{3}, extents{3});
    (void)strict_image_transfer_sanitizer::get_shared()->sanitize(plan, extents{8}, extents{8});
    EXPECT_EQ(values_of(plan), before);
}

}  // namespace
}  // namespace nurvel
