// Recordings that were cut short, whose chain of frames runs in a loop, or
// that hold more frames than libtiff can follow: refused when opened, naming
// the frame where the file breaks, rather than read as a shorter recording.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nurvel/detector_event_timeline.hpp>

#include "formats/eer/eer_detector_event_timeline_reader.hpp"
#include "formats/eer/eer_test_writer.hpp"
#include "formats/file_test_support.hpp"
#include "formats/tiff/tiff_file.hpp"
#include "formats/tiff/tiff_test_files.hpp"
#include "support/allocation_counting.hpp"

namespace nurvel::eer {
namespace {

using file_test::raised;
using file_test::raised_by;

class eer_damaged_recording_test : public file_test::temporary_folder_test {
protected:
    std::string write(std::string const& name, eer_test::bytes_t const& bytes) {
        std::string const path = path_of(name);
        file_test::write_file(path, bytes);
        return path;
    }
};

TEST_F(eer_damaged_recording_test, a_recording_cut_inside_a_frame_names_the_frame) {
    eer_test::movie const movie = eer_test::make_movie(16, 8, eer_test::widths_65001, 6, 0.2, 7);
    for (bool const bigtiff : {false, true}) {
        eer_test::file_options const options{false, bigtiff};
        auto const pages = eer_test::make_pages(movie, 4, 65001);
        eer_test::bytes_t const whole = eer_test::build_tiff(pages, options);
        // The file up to the end of frame 3, and up to the end of frame 4:
        // the builder writes a frame's strips, then its directory, then the
        // values its entries do not hold.
        std::vector<eer_test::page> const first_four(pages.begin(), pages.begin() + 4);
        std::vector<eer_test::page> const first_five(pages.begin(), pages.begin() + 5);
        std::uint64_t const end_of_3 = eer_test::build_tiff(first_four, options).size();
        std::uint64_t const end_of_4 = eer_test::build_tiff(first_five, options).size();
        ASSERT_LT(end_of_3, end_of_4);
        std::string const path_whole = write("whole.eer", whole);
        EXPECT_EQ(eer_detector_event_timeline_reader(path_whole).get_descriptor().get_time_extent(), 6u);

        for (std::uint64_t size : {end_of_3 + 1, (end_of_3 + end_of_4) / 2, end_of_4 - 30}) {
            SCOPED_TRACE(std::to_string(bigtiff) + " " + std::to_string(size));
            std::string const path = write("cut.eer", eer_test::bytes_t(whole.begin(), whole.begin() + size));
            EXPECT_EQ(raised_by([&] { eer_detector_event_timeline_reader{path}; }),
                      (raised{"image_file_format_error",
                              path + ": tiff_file: The chain of directories breaks at page 4: its directory reaches "
                                     "past the end of the file."}));
        }
    }
}

// The frames are read once each: walked round the loop up to the page
// limit, the record of the pages read would take megabytes.
TEST_F(eer_damaged_recording_test, a_recording_whose_frames_run_in_a_loop_is_refused_where_the_loop_closes) {
    eer_test::movie const movie = eer_test::make_movie(16, 8, eer_test::widths_65001, 4, 0.2, 5);
    for (bool const bigtiff : {false, true}) {
        SCOPED_TRACE(bigtiff ? "BigTIFF" : "classic");
        std::string const path =
            write("loop.eer", eer_test::build_looping_tiff(eer_test::make_pages(movie, 4, 65001), 1, {bigtiff, bigtiff}));
        raised failure;
        std::size_t const allocated = testing::count_allocated(
            [&] { failure = raised_by([&] { eer_detector_event_timeline_reader{path}; }); });
        EXPECT_EQ(failure, (raised{"image_file_format_error",
                                   path + ": tiff_file: The chain of directories runs in a loop: page 4 is page 1 "
                                          "again."}));
        EXPECT_LT(allocated, std::size_t{1} << 20);
    }
}

TEST_F(eer_damaged_recording_test, a_recording_of_more_frames_than_libtiff_can_follow_is_refused) {
    eer_test::movie const movie = eer_test::make_movie(16, 8, eer_test::widths_65001, 1, 0.2, 3);
    eer_test::bytes_t const one = eer_test::build_tiff(eer_test::make_pages(movie, 8, 65001));
    std::string const path = write("long.eer", tiff_test::extend_chain(one, 1100000 - 1, false));
    EXPECT_EQ(raised_by([&] { eer_detector_event_timeline_reader{path}; }),
              (raised{"image_file_format_error",
                      path + ": tiff_file: The file holds more than 1048576 pages, more than libtiff can read."}));

    std::string const most = write("most.eer", tiff_test::extend_chain(one, tiff::largest_page_count - 2, true));
    eer_detector_event_timeline_reader const reader(most);
    EXPECT_EQ(reader.get_descriptor().get_time_extent(), tiff::largest_page_count);
    detector_event_timeline timeline(2);
    reader.read(tiff::largest_page_count - 1, tiff::largest_page_count, timeline);
    EXPECT_EQ(timeline.get_group_count(), movie.frames[0].empty() ? 0u : 1u);
}

}  // namespace
}  // namespace nurvel::eer
