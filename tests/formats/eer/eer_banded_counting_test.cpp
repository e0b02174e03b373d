// Fractions of EER files wide enough that their frames are counted in many
// bands of rows, and dense enough that a fraction is read in several chunks
// of frames, give the counts and the errors of reading the fraction's
// timeline and rendering it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/counting_detector_event_renderer.hpp>
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_fractionation.hpp>
#include <nurvel/detector_event_image_reader.hpp>
#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/detector_event_timeline_file_read_format_selector.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include "formats/eer/eer_detector_event_timeline_reader.hpp"
#include "formats/eer/eer_test_writer.hpp"
#include "formats/file_test_support.hpp"
#include "support/sanitizer_detection.hpp"

namespace nurvel {
namespace {

class eer_banded_counting_test : public file_test::temporary_folder_test {};

// A reader as the format opens it, which counts a fraction of these files in
// one chunk, and one that counts it a few frames at a time.
struct chunking_case {
    char const* name;
    eer::eer_chunk_limits limits;
};
std::vector<chunking_case> const chunkings = {{"whole fractions", {}}, {"a few frames a chunk", {0, 1 << 16}}};

std::shared_ptr<detector_event_timeline_reader const> open_events(std::string const& path,
                                                                  chunking_case const& chunking) {
    return std::make_shared<eer::eer_detector_event_timeline_reader const>(path, chunking.limits);
}

// 8192 pixels a row make bands of 16 rows at binning 1 and of 64 at binning
// 2; 0.1 events a pixel make frames of about 200 KB, a few to a chunk of
// frames counted a few at a time.
constexpr std::uint32_t width = 8192;
constexpr std::uint32_t height = 192;
constexpr std::uint64_t frame_count = 9;

std::vector<std::uint32_t> counts_of(array const& image) {
    std::vector<std::uint32_t> counts(image.get_descriptor().get_extents()[0] * image.get_descriptor().get_extents()[1]);
    std::memcpy(counts.data(), image.get_data(), counts.size() * 4);
    return counts;
}

image_transfer_plan whole_fraction(std::uint64_t fraction, std::uint64_t fractions,
                                   std::vector<std::uint64_t> const& shape) {
    if (fractions == 1) {
        image_transfer_plan plan(image_transfer_shape(shape, 2, 2));
        plan.add(std::vector<std::uint64_t>{0, 0}, std::vector<std::uint64_t>{0, 0});
        return plan;
    }
    image_transfer_plan plan(image_transfer_shape(shape, 3, 2));
    plan.add(std::vector<std::uint64_t>{fraction, 0, 0}, std::vector<std::uint64_t>{0, 0});
    return plan;
}

// The fraction as the timeline reader reads it and the renderer renders it.
std::vector<std::uint32_t> rendered_from_timeline(detector_event_timeline_reader const& events,
                                                  detector_event_fractionation const& cut, std::uint64_t fraction,
                                                  counting_detector_event_renderer const& renderer,
                                                  std::vector<std::uint64_t> const& shape) {
    std::uint64_t const frames = events.get_descriptor().get_time_extent();
    detector_event_timeline timeline(2);
    events.read(cut.get_fraction_begin(fraction, frames), cut.get_fraction_begin(fraction + 1, frames), timeline);
    array image = make_array(make_contiguous_array_descriptor(shape, numerical_type::uint32));
    renderer.render(events.get_descriptor(), timeline, array_ref(image));
    return counts_of(image);
}

TEST_F(eer_banded_counting_test, every_fraction_counts_what_its_timeline_renders) {
    struct file_case {
        char const* name;
        eer_test::widths widths;
        std::uint16_t compression;
        // Strips shorter than a band, across bands, and one a frame.
        std::uint32_t rows_per_strip;
    };
    std::uint32_t seed = 40;
    for (file_case const& c : {file_case{"65001 strips of 5 rows", eer_test::widths_65001, 65001, 5},
                               file_case{"65000 strips of 40 rows", eer_test::widths_65000, 65000, 40},
                               file_case{"65002 of 9, 3, 1 bits, one strip", {9, 3, 1}, 65002, height}}) {
        SCOPED_TRACE(c.name);
        eer_test::movie const m = eer_test::make_movie(width, height, c.widths, frame_count, 0.1, seed++, {2, 3, 7});
        std::string const path = path_of("wide" + std::to_string(seed) + ".eer");
        file_test::write_file(path, eer_test::build_tiff(eer_test::make_pages(m, c.rows_per_strip, c.compression)));
        for (chunking_case const& chunking : chunkings) {
            SCOPED_TRACE(chunking.name);
            auto const events = open_events(path, chunking);
            for (std::uint64_t binning : {1, 2, 4}) {
                auto const renderer =
                    std::make_shared<counting_detector_event_renderer const>(detector_event_binning(binning));
                std::vector<std::uint64_t> const shape = {height / binning, width / binning};
                // Fractions of all frames, in two chunks when a few frames make a
                // chunk, and of one or two frames.
                for (std::uint64_t fractions : {std::uint64_t{1}, std::uint64_t{6}}) {
                    detector_event_fractionation const cut(fractions);
                    detector_event_image_reader const reader(events, cut, renderer);
                    array image = make_array(make_contiguous_array_descriptor(shape, numerical_type::uint32));
                    for (std::uint64_t f = 0; f < fractions; ++f) {
                        reader.read(array_ref(image), whole_fraction(f, fractions, shape));
                        EXPECT_EQ(counts_of(image), rendered_from_timeline(*events, cut, f, *renderer, shape))
                            << "binning " << binning << " fraction " << f << " of " << fractions;
                    }
                }
            }
        }
    }
}

// The memory of a reader's counts may be handed on to the next reader of the
// same size with the counts still in it: a recording of empty frames, or of
// few events, read after a dense one, counts from zero in every band.
TEST_F(eer_banded_counting_test, a_reader_after_another_of_the_same_size_counts_from_zero) {
    auto const selector = detector_event_timeline_file_read_format_selector::get_shared();
    auto const renderer = std::make_shared<counting_detector_event_renderer const>(detector_event_binning(1));
    std::vector<std::uint64_t> const shape = {height, width};
    array image = make_array(make_contiguous_array_descriptor(shape, numerical_type::uint32));
    struct recording_case {
        char const* name;
        double density;
        std::vector<std::uint64_t> empty_frames;
    };
    int file = 0;
    for (recording_case const& c : {recording_case{"dense", 0.2, {}}, recording_case{"every frame empty", 0.0, {}},
                                    recording_case{"sparse", 0.001, {}}, recording_case{"dense again", 0.2, {}},
                                    recording_case{"all but one frame empty", 0.1, {0, 1, 2, 3, 5, 6, 7, 8}}}) {
        SCOPED_TRACE(c.name);
        eer_test::movie const m =
            eer_test::make_movie(width, height, eer_test::widths_65001, frame_count, c.density, 70 + file, c.empty_frames);
        std::string const path = path_of("turn" + std::to_string(file++) + ".eer");
        file_test::write_file(path, eer_test::build_tiff(eer_test::make_pages(m, 40, 65001)));
        auto const events = selector->open(path);
        detector_event_fractionation const cut(1);
        detector_event_image_reader const reader(events, cut, renderer);
        reader.read(array_ref(image), whole_fraction(0, 1, shape));
        EXPECT_EQ(counts_of(image), rendered_from_timeline(*events, cut, 0, *renderer, shape));
    }
}

// A fraction's counts may be held in counters as narrow as the most events
// its frames can place on an image pixel allow: an event on every pixel of
// every frame fills them to the last count, one frame short of and one frame
// past each width, read whole into uint32 and through a region into float32.
TEST_F(eer_banded_counting_test, counts_as_many_events_as_a_fraction_can_place_on_a_pixel) {
    constexpr std::uint32_t side = 16;
    // Two fractions of 255 and 256 frames.
    constexpr std::uint64_t frames = 511;
    std::vector<eer_test::event> events;
    for (std::uint64_t pixel = 0; pixel < std::uint64_t{side} * side; ++pixel)
        events.push_back({pixel / side, pixel % side, pixel % 4, pixel % 3});
    std::vector<eer_test::page> const pages = eer_test::make_pages_sharing_one_strip(side, frames, events);
    std::string const path = path_of("full.eer");
    file_test::write_file(path, eer_test::build_tiff(pages));
    detector_event_fractionation const cut(2);
    ASSERT_EQ(cut.get_fraction_begin(1, frames), 255u);

    // Binning 1 passes 255 counts a pixel, binning 16 passes 65535.
    for (std::uint64_t binning : {1, 2, 16}) {
        for (chunking_case const& chunking : chunkings) {
            SCOPED_TRACE(::testing::Message() << "binning " << binning << ", " << chunking.name);
            auto const renderer =
                std::make_shared<counting_detector_event_renderer const>(detector_event_binning(binning));
            detector_event_image_reader const reader(open_events(path, chunking), cut, renderer);
            std::vector<std::uint64_t> const shape = {side / binning, side / binning};
            array whole = make_array(make_contiguous_array_descriptor(shape, numerical_type::uint32));
            std::vector<std::uint64_t> const corner = {2, 2};
            array region = make_array(make_contiguous_array_descriptor(corner, numerical_type::float32));
            for (std::uint64_t f = 0; f < 2; ++f) {
                std::uint64_t const expected = (255 + f) * binning * binning;
                reader.read(array_ref(whole), whole_fraction(f, 2, shape));
                EXPECT_EQ(counts_of(whole), std::vector<std::uint32_t>(shape[0] * shape[1], expected)) << f;
                if (binning == 16) continue;
                image_transfer_plan plan(image_transfer_shape(corner, 3, 2));
                plan.add(std::vector<std::uint64_t>{f, 1, 0}, std::vector<std::uint64_t>{0, 0});
                reader.read(array_ref(region), plan);
                float values[4];
                std::memcpy(values, region.get_data(), sizeof(values));
                for (float const value : values) EXPECT_EQ(value, static_cast<float>(expected)) << f;
            }
        }
    }
}

// A pixel counts exactly up to 2^32 - 1 events and refuses more: at binning
// 256 the one image pixel of a 256 x 256 detector gathers the 65,536 events
// of each frame, so 65,535 frames fill it to 4,294,901,760 and 65,536 pass
// the most it can hold. Counted in place while the counters surely have
// room, then event by event with every counter tested.
TEST_F(eer_banded_counting_test, a_pixel_counts_up_to_the_most_a_counter_holds_and_refuses_one_event_more) {
    if (nurvel::testing::built_with_a_sanitizer)
        GTEST_SKIP() << "2^33 events take many minutes under the sanitizers; the release build counts them";
    constexpr std::uint32_t side = 256;
    std::vector<eer_test::event> events;
    for (std::uint64_t pixel = 0; pixel < std::uint64_t{side} * side; ++pixel)
        events.push_back({pixel / side, pixel % side, pixel % 4, pixel % 3});
    auto const renderer = std::make_shared<counting_detector_event_renderer const>(detector_event_binning(side));
    std::vector<std::uint64_t> const shape = {1, 1};
    for (std::uint64_t const frames : {65535, 65536}) {
        SCOPED_TRACE(frames);
        std::string const path = path_of("full-" + std::to_string(frames) + ".eer");
        file_test::write_file(path, eer_test::build_tiff(eer_test::make_pages_sharing_one_strip(side, frames, events)));
        detector_event_image_reader const reader(open_events(path, chunkings[0]), detector_event_fractionation(1),
                                                 renderer);
        array image = make_array(make_contiguous_array_descriptor(shape, numerical_type::uint32));
        std::memset(image.get_data(), 0xA5, 4);
        file_test::raised const result =
            file_test::raised_by([&] { reader.read(array_ref(image), whole_fraction(0, 1, shape)); });
        if (frames == 65535) {
            EXPECT_EQ(result, (file_test::raised{"none", ""}));
            EXPECT_EQ(counts_of(image), std::vector<std::uint32_t>{4294901760u});
        } else {
            EXPECT_EQ(result, (file_test::raised{typeid(std::overflow_error).name(),
                                                 "counting_detector_event_renderer::render: A pixel gathers more "
                                                 "events than can be counted."}));
            EXPECT_EQ(counts_of(image), std::vector<std::uint32_t>{0xA5A5A5A5u}) << "the destination is kept";
        }
    }
}

// A broken frame anywhere in a fraction fails it with the error reading the
// fraction's timeline raises first, however the frames are cut into chunks
// and bands: a broken strip before a broken page raises the strip's error,
// as it comes first in the file. The destination keeps its values.
TEST_F(eer_banded_counting_test, a_broken_frame_fails_its_fraction_with_the_error_of_its_timeline) {
    struct break_case {
        char const* name;
        // Frame, strip: a strip cut within an event code; a frame of another
        // size; a frame whose first strip reaches past the file's end. None
        // where the frame is past the last.
        std::uint64_t cut_frame;
        std::uint64_t cut_strip;
        std::uint64_t resized_frame;
        std::uint64_t displaced_frame;
        char const* message_end;
    };
    constexpr std::uint64_t none = frame_count;
    eer_test::movie const m = eer_test::make_movie(width, height, eer_test::widths_65001, frame_count, 0.1, 3);
    auto const renderer = std::make_shared<counting_detector_event_renderer const>(detector_event_binning(1));
    std::vector<std::uint64_t> const shape = {height, width};
    std::vector<eer_test::page> const intact = eer_test::make_pages(m, 5, 65001);
    int file = 0;
    char const* const cut = "ends within a code.";
    char const* const resized = "differs from the first one in size or encoding.";
    char const* const displaced = "reaches past the end of the file.";
    for (break_case const& c : {break_case{"a strip in a late band of a late frame", 7, 30, none, none, cut},
                                break_case{"a strip of the first frame", 0, 2, none, none, cut},
                                break_case{"a strip before a resized frame", 4, 35, 5, none, cut},
                                break_case{"a strip after a resized frame", 6, 1, 5, none, resized},
                                break_case{"a resized frame", none, 0, 6, none, resized},
                                break_case{"a strip before a displaced strip", 3, 20, none, 4, cut},
                                break_case{"a displaced strip", none, 0, none, 8, displaced}}) {
        SCOPED_TRACE(c.name);
        std::vector<eer_test::page> pages = intact;
        if (c.cut_frame != none) pages[c.cut_frame].strips[c.cut_strip] = eer_test::bytes_t{0x01};
        if (c.resized_frame != none) pages[c.resized_frame].width = width / 2;
        if (c.displaced_frame != none) pages[c.displaced_frame].first_offset_shift = std::uint64_t{1} << 30;
        std::string const path = path_of("broken" + std::to_string(file++) + ".eer");
        file_test::write_file(path, eer_test::build_tiff(pages));
        for (chunking_case const& chunking : chunkings) {
            SCOPED_TRACE(chunking.name);
            auto const events = open_events(path, chunking);
            detector_event_image_reader const reader(events, detector_event_fractionation(1), renderer);
            array image = make_array(make_contiguous_array_descriptor(shape, numerical_type::uint32));
            std::memset(image.get_data(), 0xAB, height * width * 4);
            std::vector<std::uint32_t> const untouched = counts_of(image);
            detector_event_timeline timeline(2);
            file_test::raised const expected = file_test::raised_by([&] { events->read(0, frame_count, timeline); });
            ASSERT_TRUE(expected.message.ends_with(c.message_end)) << expected;
            EXPECT_EQ(file_test::raised_by([&] { reader.read(array_ref(image), whole_fraction(0, 1, shape)); }),
                      expected);
            EXPECT_EQ(counts_of(image), untouched);
        }
    }
}

}  // namespace
}  // namespace nurvel
