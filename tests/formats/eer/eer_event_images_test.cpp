// EER files read like stacks of images: every fraction, rendered at a
// binning, holds exactly the events the file's writer put into it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <nurvel/array.hpp>
#include <nurvel/counting_detector_event_renderer.hpp>
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_fractionation.hpp>
#include <nurvel/detector_event_image_reader_provider.hpp>
#include <nurvel/detector_event_timeline_file_read_format_selector.hpp>
#include <nurvel/file_detector_event_timeline_reader_provider.hpp>
#include <nurvel/image_io.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include "formats/eer/eer_test_writer.hpp"
#include "formats/file_test_support.hpp"

namespace nurvel {
namespace {

// Checks the image view of EER movies against an independent count: a movie is generated in
// memory, encoded and written to a temporary folder, then read back through the reader provider
// and compared pixel by pixel. The expected counts come from the generated events and never from
// the file, so an error in decoding, binning or assigning frames to fractions shows up as a
// difference. Pixels of different numerical types are widened to double first, so one vector of
// expected values serves them all. The tests also cover a strip that ends where the file does, and
// a frame that cannot be decoded.
class eer_event_images_test : public file_test::temporary_folder_test {};

// Counts per fraction, row-major, fractions first.
std::vector<double> expected_counts(eer_test::movie const& m, std::uint64_t fractions, std::uint64_t binning) {
    // The binning must divide both sides without remainder. Otherwise events in the leftover rows
    // or columns would be counted under a neighbouring row or fraction, or past the end of the
    // vector.
    std::uint64_t const rows = m.height / binning;
    std::uint64_t const columns = m.width / binning;
    detector_event_fractionation const cut(fractions);
    std::vector<double> counts(fractions * rows * columns, 0.0);
    // Frames run from the beginning of fraction f up to, not including, that of f + 1, so the last
    // pass asks for the beginning at the number of fractions. With 16 rows of 24 pixels at binning
    // 2 there are 8 rows of 12, and an event of fraction 1 at row 5, column 7 goes to (1 * 8 + 2)
    // * 12 + 3 = 123. Several events on one pixel add up.
    for (std::uint64_t f = 0; f < fractions; ++f)
        for (std::uint64_t frame = cut.get_fraction_begin(f, m.frames.size());
             frame < cut.get_fraction_begin(f + 1, m.frames.size()); ++frame)
            for (auto const& e : m.frames[frame]) counts[(f * rows + e.row / binning) * columns + e.column / binning] += 1;
    return counts;
}

// Takes the values as packed one after another in row-major order, without looking at strides, so
// it suits contiguous arrays only. A double holds every uint32, uint16 and float value exactly,
// which lets callers compare with equality.
std::vector<double> values_of(array const& image) {
    std::uint64_t count = 1;
    for (std::uint64_t extent : image.get_descriptor().get_extents()) count *= extent;
    std::vector<double> values(count);
    std::byte const* const data = image.get_data();
    for (std::uint64_t i = 0; i < count; ++i) {
        switch (image.get_descriptor().get_data_type()) {
            // The data are plain bytes, so each value is copied out with memcpy, which needs
            // neither alignment nor a typed pointer.
            case numerical_type::uint32: {
                std::uint32_t v;
                std::memcpy(&v, data + 4 * i, 4);
                values[i] = v;
                break;
            }
            case numerical_type::uint16: {
                std::uint16_t v;
                std::memcpy(&v, data + 2 * i, 2);
                values[i] = v;
                break;
            }
            // Stands for float32. Any other type that reached it would be misread as four-byte
            // floats, so a new type in the tests needs its own case.
            default: {
                float v;
                std::memcpy(&v, data + 4 * i, 4);
                values[i] = v;
            }
        }
    }
    return values;
}

TEST_F(eer_event_images_test, every_fraction_at_every_binning_counts_exactly_the_events_written) {
    struct file_case {
        char const* name;
        eer_test::widths widths;
        std::uint16_t compression;
        std::uint32_t rows_per_strip;
        eer_test::file_options options;
    };
    auto const selector = detector_event_timeline_file_read_format_selector::get_shared();
    auto const events = std::make_shared<file_detector_event_timeline_reader_provider>(selector);
    std::uint32_t seed = 100;
    // The strip heights differ on purpose: 16 rows make five strips of 3 and one of 1, two strips
    // of 8, or three strips of 5 and one of 1, so short last strips are read too.
    for (file_case const& c : {file_case{"65000", eer_test::widths_65000, 65000, 3, {}},
                               file_case{"65001 BigTIFF big-endian", eer_test::widths_65001, 65001, 8, {true, true}},
                               file_case{"65002 of 10, 1, 3 bits", {10, 1, 3}, 65002, 5, {true, false}}}) {
        // The seed moves on here, before the path is built, so the movie of seed 100 is stored as
        // movie101.eer. Each case thus has its own events and its own path, which matters because
        // one events provider serves all cases.
        eer_test::movie const m = eer_test::make_movie(24, 16, c.widths, 7, 0.3, seed++, {2});
        std::string const path = path_of(std::string("movie") + std::to_string(seed) + ".eer");
        file_test::write_file(path, eer_test::build_tiff(eer_test::make_pages(m, c.rows_per_strip, c.compression),
                                                         c.options));
        for (std::uint64_t binning : {1, 2, 4}) {
            auto const renderer =
                std::make_shared<counting_detector_event_renderer const>(detector_event_binning(binning));
            // Seven frames make one fraction of all, three fractions of unequal length, or one
            // fraction per frame.
            for (std::uint64_t fractions : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{7}}) {
                detector_event_image_reader_provider provider(events, detector_event_fractionation(fractions),
                                                              renderer);
                std::vector<double> const expected = expected_counts(m, fractions, binning);
                for (numerical_type type : {numerical_type::uint32, numerical_type::uint16, numerical_type::float32}) {
                    array const image = read(path, provider, type);
                    std::vector<std::uint64_t> shape = {m.height / binning, m.width / binning};
                    // A single fraction gives an image without a fraction axis: at binning 4 the
                    // shape is {4, 6} for one fraction and {3, 4, 6} for three.
                    if (fractions > 1) shape.insert(shape.begin(), fractions);
                    auto const extents = image.get_descriptor().get_extents();
                    EXPECT_EQ(std::vector<std::uint64_t>(extents.begin(), extents.end()), shape) << c.name;
                    EXPECT_EQ(values_of(image), expected)
                        << c.name << " binning " << binning << " fractions " << fractions << " " << to_string(type);
                }
            }
        }
    }
}

// A broken frame fails the read of its fraction wherever it lies in it, with
// the reader's error, after the frames before it were counted: the
// destination keeps its values and no fraction stays cached, so that a
// repeated read fails again; the other fraction still reads exactly.
TEST_F(eer_event_images_test, a_strip_ending_at_the_last_byte_of_a_file_of_whole_memory_pages_is_counted_within_it) {
    eer_test::movie const m = eer_test::make_movie(38, 8, eer_test::widths_65001, 1, 0.4, 21);
    std::string const path = path_of("last.eer");
    // Asked of the system because page sizes differ. If a file ends inside a page, a mapped read
    // past its end finds zeros up to the page's end and goes unnoticed; ending on the boundary
    // leaves no such slack.
    std::uint64_t const memory_page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Strips of 8 rows hold the whole height, so the only frame is a single strip.
    file_test::write_file(path,
                          eer_test::build_tiff_ending_in_its_strip(eer_test::make_pages(m, 8, 65001)[0], memory_page));
    auto const events = std::make_shared<file_detector_event_timeline_reader_provider>(
        detector_event_timeline_file_read_format_selector::get_shared());
    for (std::uint64_t binning : {1, 2}) {
        detector_event_image_reader_provider provider(
            events, detector_event_fractionation(1),
            std::make_shared<counting_detector_event_renderer const>(detector_event_binning(binning)));
        EXPECT_EQ(values_of(read(path, provider, numerical_type::uint32)), expected_counts(m, 1, binning)) << binning;
    }
}

// One reader is kept through two failing reads and a good one, so anything a failure left behind
// in it would show in the later reads.
TEST_F(eer_event_images_test, a_broken_frame_fails_its_fraction_and_leaves_the_destination_as_it_was) {
    eer_test::movie const m = eer_test::make_movie(24, 16, eer_test::widths_65000, 7, 0.3, 7);
    auto const events = std::make_shared<file_detector_event_timeline_reader_provider>(
        detector_event_timeline_file_read_format_selector::get_shared());
    auto const renderer = std::make_shared<counting_detector_event_renderer const>(detector_event_binning(1));
    detector_event_fractionation const cut(2);
    std::vector<double> const expected = expected_counts(m, 2, 1);
    // Fractions come first in the layout, so the first 16 * 24 = 384 of the 768 values are
    // fraction 0.
    std::vector<double> const first_fraction(expected.begin(), expected.begin() + 16 * 24);
    // The first frame of the second fraction fails before anything is counted for it, while frame
    // 6, the last, fails after the others of that fraction.
    for (std::uint64_t broken : {cut.get_fraction_begin(1, 7), std::uint64_t{6}}) {
        SCOPED_TRACE(broken);
        // Built anew in each pass, so that one frame alone is broken. Each page has two strips of
        // 8 rows, and the intact first one precedes the damaged second.
        std::vector<eer_test::page> pages = eer_test::make_pages(m, 8, 65000);
        // An event code cut off after its run.
        pages[broken].strips[1] = eer_test::bytes_t{0x01};
        std::string const path = path_of("broken" + std::to_string(broken) + ".eer");
        file_test::write_file(path, eer_test::build_tiff(pages));
        detector_event_image_reader_provider provider(events, cut, renderer);
        auto const reader = provider.acquire(path);
        array image = make_array(make_contiguous_array_descriptor(std::vector<std::uint64_t>{16, 24},
                                                                  numerical_type::uint32));
        // Every pixel becomes 0xABABABAB, or 2880154539, far above any count here, so even a stray
        // zero written by a failed read is noticed.
        std::memset(image.get_data(), 0xAB, 16 * 24 * 4);
        std::vector<double> const untouched = values_of(image);
        // The offsets name the source in three axes, fraction first, then the destination in two;
        // this plan takes fraction 1 and the next one fraction 0.
        image_transfer_plan second(image_transfer_shape(std::vector<std::uint64_t>{16, 24}, 3, 2));
        second.add(std::vector<std::uint64_t>{1, 0, 0}, std::vector<std::uint64_t>{0, 0});
        image_transfer_plan first(image_transfer_shape(std::vector<std::uint64_t>{16, 24}, 3, 2));
        first.add(std::vector<std::uint64_t>{0, 0, 0}, std::vector<std::uint64_t>{0, 0});
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(file_test::raised_by([&] { reader->read(array_ref(image), second); }),
                      (file_test::raised{"image_file_format_error",
                                         path + ": eer: A frame places an event past its last pixel, or ends "
                                                "within a code."}));
            EXPECT_EQ(values_of(image), untouched);
        }
        // The image still holds the fill pattern, so equality also requires that pixels without
        // events are written as zero.
        reader->read(array_ref(image), first);
        EXPECT_EQ(values_of(image), first_fraction);
    }
}

}  // namespace
}  // namespace nurvel
