/*
 * Checks a renderer that turns detector events into an image of counts. Each coordinate is divided
 * by the subdivision of its axis times the binning factor, and the events of all groups that fall
 * in a pixel are summed. The tests build a descriptor, a timeline and a destination filled with a
 * known byte, render, and read pixels back, so that both a pixel left unwritten and a write that
 * should not happen show. Refusals are compared by message, which also fixes their order: binning
 * first, then the rank of the events, then the destination.
 */
#include <nurvel/counting_detector_event_renderer.hpp>

#include <nurvel/array.hpp>
#include <nurvel/array_descriptor.hpp>
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/detector_event_timeline_descriptor.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/expect_error.hpp"

namespace nurvel {
namespace {

using testing::expect_error;

// The last two arguments stay 1 and 0, as the tests vary just the extents and subdivisions.
detector_event_timeline_descriptor make_descriptor(std::vector<std::uint64_t> const& extents,
                                                   std::vector<std::uint64_t> const& subdivisions) {
    return detector_event_timeline_descriptor(extents, subdivisions, 1, 0);
}

// Events of rank 2, one group per list.
detector_event_timeline make_timeline(std::vector<std::vector<std::uint32_t>> const& groups) {
    // The groups get the stamps 0, 1, 2 in order, and an empty list still becomes a group, one
    // without events.
    detector_event_timeline timeline(2);
    std::uint64_t stamp = 0;
    for (auto const& group : groups)
        timeline.add_group(stamp++, detector_event_position_view(group.data(), group.size(), 2));
    return timeline;
}

// Sets each byte of a contiguous array, so the fill 0x5A reads as 0x5A5A5A5A in a uint32 pixel.
// The size in bytes is the product of the extents times the size of one value.
array make_filled(std::vector<std::uint64_t> const& extents, numerical_type type, unsigned char fill) {
    array made = make_array(make_contiguous_array_descriptor(extents, type));
    std::uint64_t bytes = get_size(type);
    for (std::uint64_t const extent : extents) bytes *= extent;
    std::memset(made.get_data(), fill, bytes);
    return made;
}

// Copies the bytes out instead of casting the pointer, which keeps clear of alignment and aliasing
// rules. The index counts values from the start, so this suits contiguous arrays and not strided
// ones.
template <typename Value>
Value value_at(array const& image, std::uint64_t index) {
    Value value;
    std::memcpy(&value, image.get_data() + index * sizeof(Value), sizeof(Value));
    return value;
}

std::string const outside = "counting_detector_event_renderer::render: An event lies outside the grid.";
std::string const wrong_extents =
    "counting_detector_event_renderer::render: The destination does not have the extents of an image";

TEST(counting_detector_event_renderer, draws_images_of_the_binned_pixels) {
    auto const descriptor = make_descriptor({16384, 16384}, {4, 4});
    // A pixel spans subdivision times factor positions: 16384 / (4 * 1) is 4096, and with factor 2
    // below 16384 / (4 * 2) is 2048.
    EXPECT_EQ(counting_detector_event_renderer(detector_event_binning(1)).get_image_extents(descriptor),
              (std::vector<std::uint64_t>{4096, 4096}));
    EXPECT_EQ(counting_detector_event_renderer(detector_event_binning(2)).get_image_extents(descriptor),
              (std::vector<std::uint64_t>{2048, 2048}));
    expect_error<std::invalid_argument>(
        [&] { counting_detector_event_renderer(detector_event_binning(3)).get_image_extents(descriptor); },
        "detector_event_binning::resolve: The factor does not divide the pixels of the detector: A factor of "
        "3 for 4096 by 4096 pixels.");
    // 5 does not divide 4096 either, but making the renderer accepts it: the factor can be judged
    // only once a descriptor is given.
    counting_detector_event_renderer const renderer(detector_event_binning(5));
    EXPECT_EQ(renderer.get_data_type(), numerical_type::uint32);
    EXPECT_EQ(renderer.get_binning().get_factor(), 5u);
}

TEST(counting_detector_event_renderer, counts_every_event_of_every_group_in_its_pixel) {
    auto const descriptor = make_descriptor({16384, 16384}, {4, 4});
    counting_detector_event_renderer const renderer(detector_event_binning(1));
    array image = make_filled({4096, 4096}, numerical_type::uint32, 0xAB);
    // (16383, 5) lies in pixel (4095, 1); (0, 0) and (3, 3) share pixel (0, 0).
    renderer.render(descriptor, make_timeline({{16383, 5, 0, 0}, {}, {3, 3}}), image);
    EXPECT_EQ(value_at<std::uint32_t>(image, 4095 * 4096 + 1), 1u);
    EXPECT_EQ(value_at<std::uint32_t>(image, 0), 2u);
    std::uint64_t total = 0;
    // With the three events found above, a total of 3 leaves 0 for the other pixels, so the fill
    // was cleared everywhere and the empty group added nothing.
    for (std::uint64_t i = 0; i < 4096 * 4096; ++i) total += value_at<std::uint32_t>(image, i);
    EXPECT_EQ(total, 3u);

    // A timeline without groups must still clear the image; the counts of the previous call are in
    // it now.
    renderer.render(descriptor, make_timeline({}), image);
    // Steps of 4097 walk the diagonal, pixel (i, i), which is enough of a sample and includes
    // pixel (0, 0), which held 2. Pixel (4095, 1) is off the diagonal and is read separately.
    for (std::uint64_t i = 0; i < 4096 * 4096; i += 4097) ASSERT_EQ(value_at<std::uint32_t>(image, i), 0u);
    EXPECT_EQ(value_at<std::uint32_t>(image, 4095 * 4096 + 1), 0u);
}

// Divisors that are not powers of two take another path than shifts; axes
// beyond two another loop. Both must count where plain division says.
TEST(counting_detector_event_renderer, bins_by_any_factor_and_on_any_rank) {
    struct layout {
        std::vector<std::uint64_t> extents;
        std::vector<std::uint64_t> subdivisions;
        std::uint64_t factor;
    };
    // The divisors are 1431655765 on one axis giving 3 pixels, 6 and 3 giving 4 by 6, then 4, 4
    // and 2 giving 2 by 3 by 3, and 6 giving 6 pixels. The first has the largest extent whose last
    // coordinate and size both fit in 32 bits.
    for (auto const& [extents, subdivisions, factor] :
         std::vector<layout>{{{4294967295u}, {1}, 1431655765u}, {{24, 18}, {2, 1}, 3}, {{8, 12, 6}, {2, 2, 1}, 2}, {{36}, {2}, 3}}) {
        auto const descriptor = detector_event_timeline_descriptor(extents, subdivisions, 1, 0);
        counting_detector_event_renderer const renderer{detector_event_binning(factor)};
        std::vector<std::uint64_t> const image_extents = renderer.get_image_extents(descriptor);
        std::uint64_t const rank = extents.size();
        std::vector<std::uint32_t> coordinates;
        std::vector<std::uint32_t> expected_index;
        std::uint64_t pixels = 1;
        for (std::uint64_t const extent : image_extents) pixels *= extent;
        std::vector<std::uint32_t> expected(pixels, 0);
        // The first four events sit at the end of each axis, which needs extents of at least 4;
        // the rest are scattered by a fixed formula, so each run sees the same events.
        for (std::uint64_t e = 0; e < 200; ++e) {
            std::uint64_t index = 0;
            for (std::uint64_t d = 0; d < rank; ++d) {
                // The last coordinates of the axis, where a reciprocal goes wrong first.
                std::uint64_t const x = e < 4 ? extents[d] - 1 - e : (e * 2654435761u + d * 40503u) % extents[d];
                coordinates.push_back(static_cast<std::uint32_t>(x));
                // Builds the row-major index one axis at a time. For extents 24 by 18 the event
                // (23, 17) gives 23 / 6 = 3, then 3 * 6 + 17 / 3 = 23, the last of the 24 pixels.
                index = index * image_extents[d] + x / (factor * subdivisions[d]);
            }
            ++expected[index];
        }
        detector_event_timeline timeline(rank);
        timeline.add_group(0, detector_event_position_view(coordinates.data(), coordinates.size(), rank));
        // The fill makes a pixel that is not cleared read 4294967295 instead of 0.
        array image = make_filled(image_extents, numerical_type::uint32, 0xFF);
        renderer.render(descriptor, timeline, image);
        for (std::uint64_t i = 0; i < pixels; ++i) ASSERT_EQ(value_at<std::uint32_t>(image, i), expected[i]) << i;
    }
}

TEST(counting_detector_event_renderer, refuses_an_event_outside_the_grid_and_keeps_the_destination) {
    auto const descriptor = make_descriptor({16384, 16384}, {4, 4});
    counting_detector_event_renderer const renderer(detector_event_binning(1));
    array image = make_filled({4096, 4096}, numerical_type::uint32, 0x5A);
    // 16384 is the first coordinate past either axis. (0, 16384) would become row 0, column 4096,
    // which has the same index as pixel (1, 0), so a check of the final index alone would let it
    // pass; each axis needs its own.
    for (auto const& event : std::vector<std::vector<std::uint32_t>>{{16384, 0}, {0, 16384}, {4294967295u, 1}}) {
        expect_error<std::out_of_range>(
            [&] { renderer.render(descriptor, make_timeline({{1, 1}, event}), image); }, outside);
        // The valid event (1, 1) of the first group belongs to this pixel. The fill is still
        // there, so the destination was neither cleared nor counted into before the refusal.
        EXPECT_EQ(value_at<std::uint32_t>(image, 0), 0x5A5A5A5Au);
    }
    // On any rank.
    auto const flat = detector_event_timeline_descriptor(std::vector<std::uint64_t>{6}, std::vector<std::uint64_t>{3}, 1, 0);
    detector_event_timeline line(1);
    // 6 positions at 3 to a pixel make 2 pixels; 0 is inside and 6 is the first position outside.
    std::uint32_t const beyond[2] = {0, 6};
    line.add_group(0, detector_event_position_view(beyond, 2, 1));
    array strip = make_filled({2}, numerical_type::uint32, 0x5A);
    expect_error<std::out_of_range>([&] { renderer.render(flat, line, strip); }, outside);
    EXPECT_EQ(value_at<std::uint32_t>(strip, 0), 0x5A5A5A5Au);
}

TEST(counting_detector_event_renderer, converts_the_counts_into_the_destination_type) {
    auto const descriptor = make_descriptor({4, 8}, {2, 2});
    counting_detector_event_renderer const renderer(detector_event_binning(1));
    // With 2 by 2 positions to a pixel, (0, 0), (1, 1) and (0, 1) share pixel (0, 0) across two
    // groups, which makes 3. (3, 7) falls in pixel (1, 3), index 1 * 4 + 3 = 7.
    auto const timeline = make_timeline({{0, 0, 1, 1, 3, 7}, {0, 1}});
    // Bytes of 0xFF make a float that is not a number and equals nothing, so an unwritten pixel
    // fails the comparison.
    array as_float = make_filled({2, 4}, numerical_type::float32, 0xFF);
    renderer.render(descriptor, timeline, as_float);
    std::array<float, 8> const expected_float = {3, 0, 0, 0, 0, 0, 0, 1};
    for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(value_at<float>(as_float, i), expected_float[i]) << i;
    array as_uint16 = make_filled({2, 4}, numerical_type::uint16, 0xFF);
    renderer.render(descriptor, timeline, as_uint16);
    EXPECT_EQ(value_at<std::uint16_t>(as_uint16, 0), 3u);
    EXPECT_EQ(value_at<std::uint16_t>(as_uint16, 7), 1u);

    // A strided destination: every other column of a wider array.
    std::vector<std::byte> memory(2 * 8 * sizeof(std::uint32_t), std::byte{0xEE});
    // The strides and the offset 1 count values, not bytes: pixel (r, c) is at word 1 + 8 * r + 2
    // * c, so (1, 3) is word 15, the last of the 16.
    array_descriptor const every_other({2, 4}, {8, 2}, 1, numerical_type::uint32);
    renderer.render(descriptor, timeline, array_ref(memory, every_other));
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t between;
    std::memcpy(&first, memory.data() + 1 * 4, 4);
    std::memcpy(&last, memory.data() + (1 + 8 + 6) * 4, 4);
    // Word 2 lies between columns 0 and 1 of the image, at words 1 and 3, and must keep its fill.
    std::memcpy(&between, memory.data() + 2 * 4, 4);
    EXPECT_EQ(first, 3u);
    EXPECT_EQ(last, 1u);
    EXPECT_EQ(between, 0xEEEEEEEEu);
}

TEST(counting_detector_event_renderer, refuses_destinations_and_timelines_that_do_not_fit) {
    auto const descriptor = make_descriptor({4096, 8192}, {2, 2});
    counting_detector_event_renderer const renderer(detector_event_binning(1));
    auto const timeline = make_timeline({{1, 1}});
    // Both sets of extents follow the refusal.
    for (auto const& [extents, text] : {std::pair{std::vector<std::uint64_t>{4096, 2048}, "4096 by 2048"},
                                        std::pair{std::vector<std::uint64_t>{1, 2048, 4096}, "1 by 2048 by 4096"},
                                        std::pair{std::vector<std::uint64_t>{2048}, "2048"}}) {
        // The first case has the right number of pixels with its axes swapped, the second an extra
        // axis of 1, and the third lacks an axis. Comparing pixel counts would accept the first
        // two.
        array wrong = make_filled(extents, numerical_type::uint8, 0);
        expect_error<std::invalid_argument>(
            [&] { renderer.render(descriptor, timeline, wrong); },
            wrong_extents + ": The destination's extents are " + text + ", and an image's 2048 by 4096.");
    }
    expect_error<std::invalid_argument>(
        [&] { renderer.render(descriptor, timeline, array_ref()); },
        "counting_detector_event_renderer::render: The destination is not initialized.");
    // The rank is looked at before the destination.
    detector_event_timeline const deep(3);
    // The destination is uninitialized here as well, so the message shows which of the two is
    // looked at first.
    expect_error<std::invalid_argument>(
        [&] { renderer.render(descriptor, deep, array_ref()); },
        "counting_detector_event_renderer::render: The events do not have the rank of the descriptor: The events have "
        "rank 3, and the descriptor 2.");
    // And the binning before the rank.
    expect_error<std::invalid_argument>(
        [&] { counting_detector_event_renderer(detector_event_binning(3)).render(descriptor, deep, array_ref()); },
        "detector_event_binning::resolve: The factor does not divide the pixels of the detector: A factor of "
        "3 for 2048 by 4096 pixels.");
}

// Two axes of 2^32 pixels hold 2^64 of them, a product that wraps to 0 in 64
// bits; the count must be refused before any event is placed.
TEST(counting_detector_event_renderer, refuses_images_of_more_pixels_than_can_be_held) {
    std::uint64_t const most = std::uint64_t{1} << 32;
    auto const descriptor = make_descriptor({most, most}, {1, 1});
    counting_detector_event_renderer const renderer(detector_event_binning(1));
    std::vector<std::byte> memory(64, std::byte{0x11});
    // Strides of 0 put all the pixels on the same word, so the destination has the right extents
    // yet needs just 4 of the 64 bytes. It passes the comparison of extents, and the pixel count
    // is left as the reason to refuse.
    array_descriptor const broadcast({most, most}, {0, 0}, 0, numerical_type::uint32);
    // Both events lie inside the grid, one at the far corner and one at the origin, so they give
    // no cause for std::out_of_range.
    auto const timeline = make_timeline({{4294967295u, 4294967295u, 0, 0}});
    EXPECT_THROW(renderer.render(descriptor, timeline, array_ref(memory, broadcast)), std::length_error);
    EXPECT_EQ(memory[0], std::byte{0x11});

    // Three axes of 2^32 make 2^96 pixels, which also wrap to 0, here on the loop for other ranks.
    // The timeline is empty, so the refusal cannot depend on an event.
    auto const deep = detector_event_timeline_descriptor(std::vector<std::uint64_t>{most, most, most},
                                                         std::vector<std::uint64_t>{1, 1, 1}, 1, 0);
    array_descriptor const deep_broadcast({most, most, most}, {0, 0, 0}, 0, numerical_type::uint32);
    EXPECT_THROW(renderer.render(deep, detector_event_timeline(3), array_ref(memory, deep_broadcast)), std::length_error);
}

// A divisor of 2^32 is a shift by 32, which a 32-bit coordinate cannot take:
// the coordinate must be widened first, or the shift wraps (in release builds
// to a shift by 0) and the count lands far outside the destination. The
// destination is one word inside a run of guard words reaching past where
// such a count would land. Rank 1 and a divisor of 3 on the second axis both
// take the general counting path.
TEST(counting_detector_event_renderer, divides_by_2_to_the_32_without_writing_outside_the_destination) {
    std::uint64_t const most = std::uint64_t{1} << 32;
    struct case_t {
        std::vector<std::uint64_t> extents;
        std::vector<std::uint64_t> subdivisions;
        std::uint64_t factor;
        std::vector<std::uint32_t> event;
    };
    // Both cases have a single pixel. In the first the factor is 2^32; in the second the
    // subdivisions are 2^32 and 3 with factor 1. 100000 / 2^32 and 2 / 3 are both 0, so the count
    // belongs at index 0.
    std::vector<case_t> const cases = {
        {{most}, {1}, most, {100000}},
        {{most, 3}, {most, 3}, 1, {100000, 2}},
    };
    constexpr std::uint64_t guard = 8;
    constexpr std::uint32_t guard_value = 0x5a5a5a5a;
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.extents.size());
        auto const descriptor = make_descriptor(c.extents, c.subdivisions);
        counting_detector_event_renderer const renderer{detector_event_binning(c.factor)};
        detector_event_timeline timeline(c.extents.size());
        timeline.add_group(0, detector_event_position_view(c.event.data(), c.event.size(), c.extents.size()));
        // The pixel is word 8. A shift by 0 would leave 100000 as the index and put the count at
        // word 100008, well inside these 200009 words, where the loop below finds it.
        std::vector<std::uint32_t> words(guard + 1 + 200000, guard_value);
        std::vector<std::uint64_t> const image_extents(c.extents.size(), 1);
        std::vector<std::int64_t> const strides(c.extents.size(), 1);
        // The offset equals guard, so the pixel has 8 guard words before it and 200000 after it.
        array_descriptor const one_pixel(image_extents, strides, guard, numerical_type::uint32);
        std::span<std::byte> const memory(reinterpret_cast<std::byte*>(words.data()), words.size() * 4);
        renderer.render(descriptor, timeline, array_ref(memory, one_pixel));
        // The word started as the guard value, so 1 shows that it was cleared first and then
        // counted once.
        EXPECT_EQ(words[guard], 1u);
        for (std::uint64_t i = 0; i < words.size(); ++i) {
            if (i == guard) continue;
            ASSERT_EQ(words[i], guard_value) << "overwritten at " << i;
        }
    }
}

}  // namespace
}  // namespace nurvel
