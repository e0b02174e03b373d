// A small EER file whose many frames all state one shared strip holds far
// more events than bytes. Rendering a fraction of it must take memory for a
// few frames' events, not for all of them: the allocations of the whole
// executable are counted and refused beyond a budget.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/counting_detector_event_renderer.hpp>
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_fractionation.hpp>
#include <nurvel/detector_event_image_reader.hpp>
#include <nurvel/detector_event_timeline_file_read_format_selector.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include "support/allocation_counting.hpp"
#include "formats/eer/eer_test_writer.hpp"
#include "formats/file_test_support.hpp"

namespace nurvel {
namespace {

using testing::budget;
using testing::held;
using testing::most_held;

class eer_frame_bomb_test : public file_test::temporary_folder_test {};

TEST_F(eer_frame_bomb_test, renders_a_fraction_of_many_frames_in_the_memory_of_a_few) {
    // 2000 frames of 256 x 256 pixels, an event on every fourth pixel, all
    // stating the one strip of the first frame: 33 million events, 262 MB of
    // coordinates if a fraction were held whole, in a file of 300 KB, almost
    // all of it directories.
    constexpr std::uint32_t side = 256;
    constexpr std::uint64_t frames = 2000;
    std::vector<eer_test::event> events;
    for (std::uint64_t pixel = 0; pixel < std::uint64_t{side} * side; pixel += 4)
        events.push_back({pixel / side, pixel % side, pixel % 3, pixel % 4});
    std::vector<eer_test::page> const pages = eer_test::make_pages_sharing_one_strip(side, frames, events);
    std::string const path = std::getenv("BOMB_PATH") ? std::getenv("BOMB_PATH") : path_of("bomb.eer");
    eer_test::bytes_t const file = eer_test::build_tiff(pages);
    ASSERT_LT(file.size(), 400000u);
    file_test::write_file(path, file);

    auto const timelines = detector_event_timeline_file_read_format_selector::get_shared()->open(path);
    auto const renderer = std::make_shared<counting_detector_event_renderer const>(detector_event_binning(1));
    detector_event_image_reader const reader(timelines, detector_event_fractionation(1), renderer);
    std::vector<std::uint64_t> const shape = {side, side};
    array image = make_array(make_contiguous_array_descriptor(shape, numerical_type::uint32));
    image_transfer_plan plan(image_transfer_shape(shape, 2, 2));
    plan.add(std::vector<std::uint64_t>{0, 0}, std::vector<std::uint64_t>{0, 0});

    // The image and the reader's own are 256 KB each; a few frames' events
    // and the buffers of reading take a few MB more.
    most_held = held;
    std::size_t const before = held;
    budget = held + (std::size_t{16} << 20);
    try {
        reader.read(array_ref(image), plan);
    } catch (std::bad_alloc const&) {
        budget = 0;
        FAIL() << "the fraction took more than 16 MB";
    }
    budget = 0;
    RecordProperty("most_held_beyond_start", std::to_string(most_held - before));
    std::cout << "most held beyond the start: " << (most_held - before) / 1024 << " KiB\n";

    for (std::uint64_t pixel = 0; pixel < std::uint64_t{side} * side; ++pixel) {
        std::uint32_t count;
        std::memcpy(&count, image.get_data() + 4 * pixel, 4);
        ASSERT_EQ(count, pixel % 4 == 0 ? frames : 0) << "pixel " << pixel;
    }
}

}  // namespace
}  // namespace nurvel
