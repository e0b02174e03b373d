// Where the bytes of EER strips come from: they are read as the image
// formats read theirs, never from a mapping of the whole file, so that a
// file cut under a fresh or a held reader is refused with
// image_file_format_error, never ended in a signal, and a movie larger than
// the room an address-space limit leaves reads as an MRC file of its size
// does. Each case runs in a child, where a fault fails the case alone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/counting_detector_event_renderer.hpp>
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_fractionation.hpp>
#include <nurvel/detector_event_image_reader.hpp>
#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/detector_event_timeline_file_read_format_selector.hpp>
#include <nurvel/exceptions.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include "formats/eer/eer_test_writer.hpp"
#include "formats/file_test_support.hpp"
#include "support/address_space_limit.hpp"
#include "support/child_process.hpp"
#include "support/file_cut_again_and_again.hpp"
#include "support/sanitizer_detection.hpp"

namespace nurvel {
namespace {

// Of 480 KiB: larger than what a TIFF reader reads ahead of its directories.
constexpr std::uint32_t side = 512;
constexpr std::uint64_t frame_count = 8;

class eer_file_bytes_test : public file_test::temporary_folder_test {
protected:
    // Frames of strips of 32 rows each.
    std::string write_movie() const {
        eer_test::movie const m = eer_test::make_movie(side, side, eer_test::widths_65001, frame_count, 0.2, 5);
        std::string const path = path_of("movie.eer");
        file_test::write_file(path, eer_test::build_tiff(eer_test::make_pages(m, 32, 65001)));
        return path;
    }
};

std::shared_ptr<detector_event_timeline_reader const> open_events(std::string const& path) {
    return detector_event_timeline_file_read_format_selector::get_shared()->open(path);
}

// The events of all frames counted into one image of pixels by pixels.
array count_all(std::shared_ptr<detector_event_timeline_reader const> const& events, std::uint64_t pixels) {
    detector_event_image_reader const images(events, detector_event_fractionation(1),
                                             std::make_shared<counting_detector_event_renderer const>(
                                                 detector_event_binning(1)));
    std::vector<std::uint64_t> const shape{pixels, pixels};
    array image = make_array(make_contiguous_array_descriptor(shape, numerical_type::uint32));
    image_transfer_plan plan(image_transfer_shape(shape, 2, 2));
    plan.add(std::vector<std::uint64_t>{0, 0}, std::vector<std::uint64_t>{0, 0});
    images.read(array_ref(image), plan);
    return image;
}

// Reads every frame's events, and counts them all.
void read_and_count(std::shared_ptr<detector_event_timeline_reader const> const& events) {
    detector_event_timeline timeline(2);
    events->read(0, events->get_descriptor().get_time_extent(), timeline);
    (void)count_all(events, side);
}

// The file cut to a random length and extended again, in place, every half
// millisecond (cut for half of it), while a held reader, made on the whole
// file, or fresh readers, made one after another, read it: each read gives
// values or refuses the file, none ends in a signal.
TEST_F(eer_file_bytes_test, a_file_cut_again_and_again_under_its_readers_is_refused_not_a_fault) {
    std::string const path = write_movie();
    for (bool const held : {true, false}) {
        SCOPED_TRACE(held ? "a held reader" : "fresh readers");
        testing::expect_child_passes(
            [&] {
                std::shared_ptr<detector_event_timeline_reader const> kept;
                if (held) kept = open_events(path);
                int const failures = testing::count_reads_refused_otherwise_while_cut(
                    path, std::chrono::microseconds(250), std::chrono::milliseconds(150),
                    [&] { read_and_count(held ? kept : open_events(path)); });
                return failures == 0 ? testing::child_passed : 1;
            },
            "");
    }
}

// Frames that all state the one strip of the first, in a file padded to
// 256 MiB, read under a limit that leaves 128 MiB of address space: every
// pixel counts each frame's event.
TEST_F(eer_file_bytes_test, a_movie_larger_than_the_room_an_address_space_limit_leaves_is_read) {
    if (testing::built_with_a_sanitizer)
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
    constexpr std::uint32_t movie_side = 512;
    constexpr std::uint64_t frames = 64;
    std::vector<eer_test::event> placed;
    for (std::uint64_t pixel = 0; pixel < std::uint64_t{movie_side} * movie_side; pixel += 2)
        placed.push_back({pixel / movie_side, pixel % movie_side, pixel % 3, pixel % 4});
    std::string const path = path_of("padded.eer");
    file_test::write_file(
        path, eer_test::build_tiff(eer_test::make_pages_sharing_one_strip(movie_side, frames, placed)));
    std::filesystem::resize_file(path, std::uint64_t{256} << 20);
    testing::expect_child_passes(
        [&] {
            if (!testing::limit_address_space(std::uint64_t{128} << 20)) return testing::child_skipped;
            array const image = count_all(open_events(path), movie_side);
            for (std::uint64_t pixel = 0; pixel < std::uint64_t{movie_side} * movie_side; ++pixel) {
                std::uint32_t count;
                std::memcpy(&count, image.get_data() + 4 * pixel, 4);
                if (count != (pixel % 2 == 0 ? frames : 0)) return 1;
            }
            return testing::child_passed;
        },
        "the address space could not be limited");
}

}  // namespace
}  // namespace nurvel
