/*
 * Builds small EER recordings in memory, writes them to a temporary folder and checks what the
 * reader makes of them. A made movie is the reference: its events are packed into pages, the pages
 * into TIFF bytes, and the timeline read back is compared with the movie frame by frame. Where a
 * test damages the pages, it makes the same change to the movie or expects a stated error. Errors
 * are compared as values of type and message, so the wording and the path in front of it are part
 * of what is held fixed. Some tests go on to count events into images or to open a file through
 * the shared format selector.
 */
#include "formats/eer/eer_detector_event_timeline_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <nurvel/array.hpp>
#include <nurvel/counting_detector_event_renderer.hpp>
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_fractionation.hpp>
#include <nurvel/detector_event_image_reader.hpp>
#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/detector_event_timeline_file_read_format_selector.hpp>
#include <nurvel/image_file_probe.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include "formats/eer/eer_detector_event_timeline_file_read_format.hpp"
#include "formats/eer/eer_test_writer.hpp"
#include "formats/file_test_support.hpp"

namespace nurvel::eer {
namespace {

using file_test::raised;
using file_test::raised_by;
using positions_t = std::vector<std::uint32_t>;

// Each test writes its recordings through this fixture, and needs the full path back because the
// reader's messages begin with it.
class eer_reader_test : public file_test::temporary_folder_test {
protected:
    std::string write(std::string const& name, eer_test::bytes_t const& bytes) {
        std::string const path = path_of(name);
        file_test::write_file(path, bytes);
        return path;
    }
};

// The coordinates of a frame's events on the subpixel grid, rows first.
positions_t grid_positions(std::vector<eer_test::event> const& events, eer_test::widths const& w) {
    positions_t positions;
    for (auto const& e : events) {
        // The event's pixel is shifted up by the subpixel bits and its offset added: column 415
        // with 2 horizontal bits and offset 2 gives 415 * 4 + 2 = 1662. The row goes first, as in
        // the timeline's positions, so swapping the two lines would fail every comparison.
        positions.push_back(static_cast<std::uint32_t>((e.row << w.vertical) + e.vertical));
        positions.push_back(static_cast<std::uint32_t>((e.column << w.horizontal) + e.horizontal));
    }
    return positions;
}

// The timeline holds one group per frame with events, stamped with its
// frame, holding exactly the events of that frame.
void expect_timeline_holds(detector_event_timeline const& timeline, eer_test::movie const& m, std::uint64_t first,
                           std::uint64_t end, std::string const& name) {
    std::uint64_t group = 0;
    // The index f runs over frames of the whole movie, not of the range read, so a read of frames
    // 2 to 5 must give timestamps from 2 on and not from 0.
    for (std::uint64_t f = first; f < end; ++f) {
        if (m.frames[f].empty()) continue;
        // A fatal check, because the lines below ask for this group. It leaves this helper alone:
        // the calling test goes on after it.
        ASSERT_LT(group, timeline.get_group_count()) << name << " frame " << f;
        EXPECT_EQ(timeline.get_timestamp(group), f) << name;
        auto const view = timeline.get_positions(group);
        positions_t const held(view.get_data(), view.get_data() + view.get_coordinate_count());
        EXPECT_EQ(held, grid_positions(m.frames[f], m.encoding)) << name << " frame " << f;
        ++group;
    }
    // The loop finds missing groups; this finds surplus ones, such as a group added for a frame
    // without events.
    EXPECT_EQ(group, timeline.get_group_count()) << name;
}

// One way of storing the same kind of movie. The tag type is the TIFF type the 65002 width tags
// are written in, 3 for SHORT and 4 for LONG, and the options state big-endian first and BigTIFF
// second.
struct layout_case {
    char const* name;
    eer_test::widths widths;
    std::uint16_t compression;
    std::uint16_t tag_type;
    std::uint32_t rows_per_strip;
    eer_test::file_options options;
};

TEST_F(eer_reader_test, reads_every_frame_of_each_scheme_layout_and_byte_order_exactly) {
    // The frames have 11 rows, so 1000 rows per strip gives a single strip, while 3 gives four
    // strips of which the last has 2 rows. The widths 16, 8, 0 make codes of 24 bits, the longest
    // the reader takes, and leave rows without subpixels.
    std::vector<layout_case> const cases = {
        {"65000, one strip per frame", eer_test::widths_65000, 65000, 3, 1000, {}},
        {"65001, strips of 3 rows", eer_test::widths_65001, 65001, 3, 3, {}},
        {"65002 with SHORT widths 5, 3, 1", {5, 3, 1}, 65002, 3, 4, {}},
        {"65002 with LONG widths 12, 1, 4", {12, 1, 4}, 65002, 4, 2, {}},
        {"65002 with widths 16, 8, 0", {16, 8, 0}, 65002, 3, 1, {}},
        {"65000 in BigTIFF", eer_test::widths_65000, 65000, 3, 5, {false, true}},
        {"65001 big-endian", eer_test::widths_65001, 65001, 3, 2, {true, false}},
        {"65002 big-endian BigTIFF", {6, 2, 3}, 65002, 4, 3, {true, true}},
    };
    std::uint32_t seed = 1;
    for (layout_case const& c : cases) {
        // Frames 0 and 3 are made without events, so each read below also crosses or begins at a
        // frame that must add no group, except the last, which takes frame 5 alone.
        eer_test::movie const m = eer_test::make_movie(37, 11, c.widths, 6, 0.1, seed++, {0, 3});
        auto const pages = eer_test::make_pages(m, c.rows_per_strip, c.compression, c.tag_type);
        std::string const path = write("movie" + std::to_string(seed) + ".eer", eer_test::build_tiff(pages, c.options));
        eer_detector_event_timeline_reader const reader(path);
        auto const& descriptor = reader.get_descriptor();
        // Extents are in subpixels, rows first. With widths 5, 3, 1 the 11 rows become 11 << 1 =
        // 22 and the 37 columns 37 << 3 = 296, so exchanged axes or exchanged tags show up here.
        EXPECT_EQ(std::vector<std::uint64_t>(descriptor.get_extents().begin(), descriptor.get_extents().end()),
                  (std::vector<std::uint64_t>{11u << c.widths.vertical, 37u << c.widths.horizontal}))
            << c.name;
        // Subdivisions tell how many grid steps make up one pixel: 2 down and 8 across for widths
        // 5, 3, 1.
        EXPECT_EQ(std::vector<std::uint64_t>(descriptor.get_subdivisions().begin(), descriptor.get_subdivisions().end()),
                  (std::vector<std::uint64_t>{1u << c.widths.vertical, 1u << c.widths.horizontal}))
            << c.name;
        EXPECT_EQ(descriptor.get_time_extent(), 6u) << c.name;
        EXPECT_EQ(descriptor.get_time_quantum(), 0.0) << c.name;

        detector_event_timeline timeline(2);
        // The end of a range is exclusive: 0 to 6 is all six frames.
        reader.read(0, 6, timeline);
        expect_timeline_holds(timeline, m, 0, 6, c.name);
        // The destination is replaced, and frames are read again in any order.
        reader.read(2, 5, timeline);
        // Frame 3 is empty, so of frames 2, 3 and 4 two groups are due, stamped 2 and 4. Groups
        // left from the read of all six frames would fail the count.
        expect_timeline_holds(timeline, m, 2, 5, c.name);
        reader.read(5, 6, timeline);
        expect_timeline_holds(timeline, m, 5, 6, c.name);
    }
}

// The detectors write the escapes of 65000 (all-ones runs) with their
// subpixel fields, 12 bits, as RELION reads them; those of 65002 are their
// run field alone, whatever the widths.
TEST_F(eer_reader_test, an_escape_of_65000_carries_subpixel_fields_and_one_of_65002_does_not) {
    // A single row of 500 pixels keeps both expected events, at pixels 415 and 256, in row 0, so
    // the column alone tells the two readings apart.
    eer_test::page p;
    p.width = 500;
    p.height = 1;
    // Codes are taken from the lowest bit up, so the bytes form 0x0A01FF. In 12-bit codes that is
    // 0x1FF, run 255 and an escape, then 0x0A0, run 160 with fields 0. With an 8-bit escape, 0xFF
    // goes first and the next 12 bits are 0xA01: run 1 with both fields 2. The 4 bits left over
    // are too few for a code.
    p.strips = {eer_test::bytes_t{0xFF, 0x01, 0x0A}};
    struct escape_case {
        char const* name;
        std::uint16_t compression;
        positions_t positions;
    };
    // In 12-bit codes the second code is run 160 with fields 0 (offsets 2):
    // pixel 255 + 160 = 415; in an 8-bit escape and a 12-bit code, run 1
    // with fields 2 (offsets 0): pixel 256.
    for (escape_case const& c :
         {escape_case{"65000", 65000, {2, 415 * 4 + 2}}, escape_case{"65002", 65002, {0, 256 * 4}}}) {
        p.compression = c.compression;
        p.tags.clear();
        // Widths 8, 2, 2 give 65002 the same code layout as 65000, so the two cases differ in
        // nothing but how the escape is read. The page is reused, which is why its tags are
        // cleared first.
        if (c.compression == 65002) p.tags = {{65007, {3, 8}}, {65008, {3, 2}}, {65009, {3, 2}}};
        eer_detector_event_timeline_reader const reader(write(std::string(c.name) + ".eer", eer_test::build_tiff({p})));
        detector_event_timeline timeline(2);
        reader.read(0, 1, timeline);
        ASSERT_EQ(timeline.get_group_count(), 1u) << c.name;
        auto const view = timeline.get_positions(0);
        EXPECT_EQ(positions_t(view.get_data(), view.get_data() + view.get_coordinate_count()), c.positions) << c.name;
    }
}

TEST_F(eer_reader_test, the_65002_widths_default_to_7_2_2_and_the_grid_follows_the_first_page) {
    eer_test::movie const m = eer_test::make_movie(9, 5, eer_test::widths_65001, 2, 0.2, 7);
    auto pages = eer_test::make_pages(m, 2, 65002);
    // Without the tags the reader has to supply the widths itself. The events were packed with the
    // widths of 65001, so they come back right only if the defaults are the same.
    for (auto& p : pages) p.tags.clear();
    eer_detector_event_timeline_reader const reader(write("defaults.eer", eer_test::build_tiff(pages)));
    detector_event_timeline timeline(2);
    reader.read(0, 2, timeline);
    expect_timeline_holds(timeline, m, 0, 2, "defaults");

    // 4096 x 4096 pages: 65000 gives a grid of 16384, 65002 with 3 and 1
    // horizontal and vertical bits one of 8192 rows by 32768 columns.
    eer_test::page big;
    big.width = 4096;
    big.height = 4096;
    // A strip that is not there keeps these files small: the grid is worked out from the page's
    // size and widths, and no frame is read.
    big.strips = {std::nullopt};
    eer_detector_event_timeline_reader const sixteen_k(write("4k.eer", eer_test::build_tiff({big})));
    EXPECT_EQ(sixteen_k.get_descriptor().get_extents()[0], 16384u);
    EXPECT_EQ(sixteen_k.get_descriptor().get_extents()[1], 16384u);
    big.compression = 65002;
    // Tag 65007 is left out, so a page that states two of the widths and not the third must open
    // as well.
    big.tags = {{65008, {3, 3}}, {65009, {3, 1}}};
    eer_detector_event_timeline_reader const stated(write("4k-stated.eer", eer_test::build_tiff({big})));
    EXPECT_EQ(stated.get_descriptor().get_extents()[0], 8192u);
    EXPECT_EQ(stated.get_descriptor().get_extents()[1], 32768u);
    EXPECT_EQ(stated.get_descriptor().get_subdivisions()[0], 2u);
    EXPECT_EQ(stated.get_descriptor().get_subdivisions()[1], 8u);
}

TEST_F(eer_reader_test, empty_strips_and_strips_that_are_missing_hold_no_events_and_empty_frames_no_groups) {
    // With 3 rows per strip the 12 rows make four strips: strip 1 holds rows 3 to 5 and strip 3
    // rows 9 to 11. Frame 1 has no events to begin with.
    eer_test::movie m = eer_test::make_movie(20, 12, eer_test::widths_65000, 4, 0.3, 11, {1});
    auto pages = eer_test::make_pages(m, 3, 65000);
    // Frame 0: its second strip stated with offset 0 and count 0. Frame 2:
    // a strip of no bytes. Frame 3: no strips at all.
    pages[0].strips[1] = std::nullopt;
    // An empty byte list is a strip that is written with no bytes, unlike the nullopt above, which
    // states no strip.
    pages[2].strips[3] = eer_test::bytes_t{};
    pages[3].strips.clear();
    auto const drop_rows = [](std::vector<eer_test::event>& events, std::uint64_t first, std::uint64_t end) {
        std::erase_if(events, [&](eer_test::event const& e) { return e.row >= first && e.row < end; });
    };
    // The pages were packed from the full movie before this point. The movie is now cut down to
    // what the remaining strips still hold, so it can serve as the expected result.
    drop_rows(m.frames[0], 3, 6);
    drop_rows(m.frames[2], 9, 12);
    m.frames[3].clear();
    // The whole read runs inside raised_by, which gives the type "none" when nothing is thrown, so
    // a refusal shows up with its message in the comparison below.
    raised const result = raised_by([&] {
        eer_detector_event_timeline_reader const reader(write("holes.eer", eer_test::build_tiff(pages)));
        detector_event_timeline timeline(2);
        reader.read(0, 4, timeline);
        expect_timeline_holds(timeline, m, 0, 4, "holes");
    });
    EXPECT_EQ(result, (raised{"none", ""}));
}

// libtiff puts an estimate of its own in place of a single strip's size of 0
// bytes, which would reach into whatever follows where the strip is stated
// to lie: here the strip of the frame before.
// libtiff estimates the size of the one strip of a page that states none,
// and pads a list of offsets shorter than the strips with zeros: neither
// estimate nor padding is what the file gives the strip, and the frame is
// refused rather than read as one without events or of the file's header.
TEST_F(eer_reader_test, a_frame_that_states_no_size_or_place_of_a_strip_is_refused) {
    eer_test::movie const movie = eer_test::make_movie(16, 8, eer_test::widths_65001, 3, 0.3, 11);
    std::string const prefix = ": tiff_file: The size of a strip of the page can not be read: ";
    struct damage_case {
        char const* name;
        std::uint32_t rows_per_strip;
        bool no_sizes;
        char const* cause;
    };
    // The two kinds of damage need different strips. With 8 rows per strip the 8-row frame is one
    // strip, the case in which libtiff would estimate a size; with 2 it is four, so the omitted
    // offset is that of strip 3.
    damage_case const cases[] = {
        {"no sizes", 8, true, "TIFF directory is missing required \"StripByteCounts\" field"},
        {"no place of the last strip", 2, false, "The directory states no offset of strip 3."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto pages = eer_test::make_pages(movie, c.rows_per_strip, 65001);
        // Frame 1 alone is damaged. Opening and reading frame 0 must therefore still work, and the
        // error must come from the read that reaches frame 1.
        pages[1].states_no_sizes = c.no_sizes;
        pages[1].omits_last_offset = !c.no_sizes;
        std::string const path = write("damaged.eer", eer_test::build_tiff(pages));
        eer_detector_event_timeline_reader const reader(path);
        detector_event_timeline timeline(2);
        reader.read(0, 1, timeline);
        raised const expected{"image_file_format_error", path + prefix + c.cause};
        EXPECT_EQ(raised_by([&] { reader.read(1, 2, timeline); }), expected);
        // The error is the same when the damaged frame lies in the middle of a range, after a good
        // frame has been read.
        EXPECT_EQ(raised_by([&] { reader.read(0, 3, timeline); }), expected);
        // Counted straight into an image, too.
        detector_event_image_reader const images(
            std::make_shared<eer_detector_event_timeline_reader const>(path), detector_event_fractionation(1),
            std::make_shared<counting_detector_event_renderer const>(detector_event_binning(1)));
        // The shape and its rank are taken from the descriptor, and the plan copies from origin to
        // origin, so the read covers the whole image and has to reach the damaged frame.
        auto const extents = images.get_descriptor().get_extents();
        std::vector<std::uint64_t> const shape(extents.begin(), extents.end());
        array image = make_array(make_contiguous_array_descriptor(shape, numerical_type::uint32));
        image_transfer_plan plan(image_transfer_shape(shape, shape.size(), shape.size()));
        plan.add(std::vector<std::uint64_t>(shape.size(), 0), std::vector<std::uint64_t>(shape.size(), 0));
        EXPECT_EQ(raised_by([&] { images.read(array_ref(image), plan); }), expected);
    }
}

TEST_F(eer_reader_test, a_strip_stated_to_hold_no_bytes_holds_no_events_wherever_it_lies) {
    // The events are listed in the order of their pixels, and the last lies in row 7 or below of a
    // 16-row frame, well inside it.
    std::vector<eer_test::event> const events = {{0, 2, 1, 3}, {3, 7, 0, 0}, {7, 15, 2, 1}};
    std::vector<eer_test::page> pages = eer_test::make_pages_sharing_one_strip(16, 2, events);
    // Page 1 shares the strip of page 0 but states its size as 0. If the size were ignored, the
    // three events of frame 0 would appear again in frame 1.
    pages[1].states_empty_strips = true;
    std::string const path = write("empty.eer", eer_test::build_tiff(pages));
    // The reference gives frame 1 no events, so the timeline must hold one group, that of frame 0.
    eer_test::movie const m{16, 16, eer_test::widths_65001, {events, {}}};

    auto const events_read = std::make_shared<eer_detector_event_timeline_reader const>(path);
    detector_event_timeline timeline(2);
    events_read->read(0, 2, timeline);
    expect_timeline_holds(timeline, m, 0, 2, "read");

    // Counted frame by frame into the image of each frame.
    detector_event_image_reader const images(events_read, detector_event_fractionation(2),
                                             std::make_shared<counting_detector_event_renderer const>(
                                                 detector_event_binning(1)));
    std::vector<std::uint64_t> const shape = {16, 16};
    // The image is not cleared between the frames: for frame 1 the read itself must overwrite the
    // counts of frame 0 with zeros.
    array image = make_array(make_contiguous_array_descriptor(shape, numerical_type::uint32));
    for (std::uint64_t frame = 0; frame < 2; ++frame) {
        // The source has three axes, fraction, row and column, and the destination two. Two
        // fractions of a two-frame recording hold one frame each, so the first source index picks
        // the frame.
        image_transfer_plan plan(image_transfer_shape(shape, 3, 2));
        plan.add(std::vector<std::uint64_t>{frame, 0, 0}, std::vector<std::uint64_t>{0, 0});
        images.read(array_ref(image), plan);
        std::vector<std::uint32_t> counts(16 * 16);
        std::memcpy(counts.data(), image.get_data(), counts.size() * 4);
        // With a binning of 1 an event counts in its pixel whatever its subpixel offsets are: row
        // 3 and column 7 give element 3 * 16 + 7 = 55. No two events share a pixel, so setting 1
        // is the same as counting.
        std::vector<std::uint32_t> expected(16 * 16, 0);
        if (frame == 0)
            for (eer_test::event const& e : events) expected[e.row * 16 + e.column] = 1;
        EXPECT_EQ(counts, expected) << "frame " << frame;
    }
}

TEST_F(eer_reader_test, a_strip_ending_at_the_last_byte_of_a_file_of_whole_memory_pages_is_decoded_within_it) {
    // A mapped file that does not fill its last memory page is followed by zero bytes that can be
    // read without harm. Filling the page exactly removes that margin, so a decoder that loads
    // whole words beyond the strip would touch memory outside the mapping.
    std::uint64_t const memory_page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    for (eer_test::file_options const options : {eer_test::file_options{}, eer_test::file_options{true, true}}) {
        // 0.4 events a pixel: a strip of some 150 bytes, whose last codes
        // are read from its last bytes.
        eer_test::movie const m = eer_test::make_movie(38, 8, eer_test::widths_65001, 1, 0.4, 21);
        auto const pages = eer_test::make_pages(m, 8, 65001);
        eer_test::bytes_t const bytes = eer_test::build_tiff_ending_in_its_strip(pages[0], memory_page, options);
        // The test depends on this size: with a partly filled last page, reading too far could go
        // unnoticed.
        ASSERT_EQ(bytes.size() % memory_page, 0u);
        eer_detector_event_timeline_reader const reader(write("last.eer", bytes));
        detector_event_timeline timeline(2);
        reader.read(0, 1, timeline);
        expect_timeline_holds(timeline, m, 0, 1, options.bigtiff ? "BigTIFF" : "classic");
    }
}

TEST_F(eer_reader_test, frames_are_named_by_their_page_and_frames_without_events_add_no_group) {
    eer_test::movie m = eer_test::make_movie(8, 4, eer_test::widths_65000, 3, 0.5, 3, {1});
    std::string const path = write("gap.eer", eer_test::build_tiff(eer_test::make_pages(m, 4, 65000)));
    eer_detector_event_timeline_reader const reader(path);
    detector_event_timeline timeline(2);
    reader.read(0, 3, timeline);
    // Frame 1 has no events, so group 1 is frame 2. A group's index is not its frame number; the
    // timestamp is.
    ASSERT_EQ(timeline.get_group_count(), 2u);
    EXPECT_EQ(timeline.get_timestamp(0), 0u);
    EXPECT_EQ(timeline.get_timestamp(1), 2u);

    // An empty range is accepted even at the end of the recording, where frame 3 does not exist,
    // and it clears the destination.
    reader.read(3, 3, timeline);
    EXPECT_EQ(timeline.get_group_count(), 0u);
    // Fills the timeline with one group again, so that the refused calls below have something they
    // could wrongly clear.
    reader.read(0, 1, timeline);
    detector_event_timeline rank_3(3);
    struct argument_case {
        std::uint64_t first, end;
        detector_event_timeline* destination;
        raised expected;
    };
    // Each case breaks one rule: the order of the range, its end against the 3 frames held, and
    // the rank of the destination. The last message has no path, since the fault lies in the
    // argument and not in the file.
    for (argument_case const& c :
         {argument_case{4,
                        3,
                        &timeline,
                        {"invalid_argument", path + ": eer_detector_event_timeline_reader::read: The time begins after "
                                                    "it ends: It runs from frame 4 to 3."}},
          argument_case{0,
                        4,
                        &timeline,
                        {"out_of_range", path + ": eer_detector_event_timeline_reader::read: The time reaches past the "
                                                "last frame: It runs from frame 0 to 4, and the file holds 3 frames."}},
          argument_case{0,
                        1,
                        &rank_3,
                        {"invalid_argument",
                         "eer_detector_event_timeline_reader::read: The destination does not have the rank of the "
                         "events."}}}) {
        EXPECT_EQ(raised_by([&] { reader.read(c.first, c.end, *c.destination); }), c.expected);
    }
    // Refused arguments leave the destination as it was.
    EXPECT_EQ(timeline.get_group_count(), 1u);
    EXPECT_EQ(timeline.get_timestamp(0), 0u);
}

// The message is what follows the path. The flag tells whether the constructor must already refuse
// the file or whether the error is left to the read of a later frame.
struct malformed_case {
    char const* name;
    std::vector<eer_test::page> pages;
    bool fails_on_open;
    std::string message;
};

// Makes a page from strips given as raw bytes, so that a test can write codes no correct packing
// of events would produce.
eer_test::page frame_of(std::uint32_t width, std::uint32_t height, std::vector<eer_test::strip_t> strips,
                        std::uint16_t compression = 65000) {
    eer_test::page p;
    p.width = width;
    p.height = height;
    p.compression = compression;
    p.strips = std::move(strips);
    return p;
}

// Makes a 4 x 4 page of scheme 65002 that states all three widths, in the order run, horizontal,
// vertical. It holds no events, so a refusal comes from the widths alone.
eer_test::page stated_frame(std::uint64_t run, std::uint64_t horizontal, std::uint64_t vertical) {
    // A page of one strip of no bytes would have libtiff guess the strip's
    // size from the file's; offset and count 0 state no strip.
    eer_test::page p = frame_of(4, 4, {std::nullopt}, 65002);
    p.tags = {{65007, {3, run}}, {65008, {3, horizontal}}, {65009, {3, vertical}}};
    return p;
}

TEST_F(eer_reader_test, each_malformed_file_is_refused_with_its_message_when_opened_or_when_its_frame_is_read) {
    std::string const encoding = ": eer: The page states an encoding there is not: ";
    std::string const differs = ": eer: A frame differs from the first one in size or encoding.";
    std::string const broken = ": eer: A frame places an event past its last pixel, or ends within a code.";
    // One event, on pixel 0.
    eer_test::page const good = frame_of(4, 4, {eer_test::bytes_t{0x00, 0x0A}});
    eer_test::page past_the_end = good;
    // Moves the stated offset of the strip beyond the file's end while its bytes stay as they are.
    past_the_end.first_offset_shift = 1000;
    eer_test::page tiled = good;
    tiled.tiled = true;
    // The byte 0x14 is a run of 20, the number of pixels of a 4 x 5 frame, so the strip holds no
    // event and the page's size is what is wrong with it.
    eer_test::page taller = frame_of(4, 5, {eer_test::bytes_t{0x14}});
    eer_test::page other_encoding = good;
    other_encoding.compression = 65001;
    // An event in the first strip of the frame, then a cut-off code.
    eer_test::page cut_after_an_event = frame_of(4, 4, {eer_test::bytes_t{0x00, 0x0A}, eer_test::bytes_t{0x01}});
    // Splits the frame into two strips of 8 pixels. The first decodes to an event before the
    // second fails, so the reader has to take back what it already added for this frame.
    cut_after_an_event.rows_per_strip = 2;
    // The limits are tried at their edges: 16, 8, 8 passes each field's limit but sums to 32 bits,
    // over 24, and 65537 is one more than the largest side that opens. The grid case has (1 << 30)
    // + 1 rows of 4 steps, 2^32 + 4 in all, more than 32 bits hold; it also breaks the limit on
    // frame size, so its message requires the grid to be checked first. In the 16-pixel strips,
    // 0x11 is a run of 17, while 0x01 is a run that fits but lacks its fields.
    std::vector<malformed_case> const cases = {
        {"a run field of 17 bits", {stated_frame(17, 2, 2)}, true,
         encoding + "eer_encoding: The run length must be of 1 to 16 bits."},
        {"a run field of 0 bits", {stated_frame(0, 2, 2)}, true,
         encoding + "eer_encoding: The run length must be of 1 to 16 bits."},
        {"a run field of 70000 bits", {stated_frame(70000, 2, 2)}, true,
         encoding + "eer_encoding: The run length must be of 1 to 16 bits."},
        {"a subpixel of 9 bits", {stated_frame(7, 9, 2)}, true,
         encoding + "eer_encoding: A subpixel must be of 8 bits at most."},
        {"a code of 32 bits", {stated_frame(16, 8, 8)}, true,
         encoding + "eer_encoding: A code must be of 24 bits at most."},
        {"an uncompressed page", {frame_of(4, 4, {eer_test::bytes_t{0}}, 1)}, true,
         ": eer: The page is not compressed with a scheme of EER."},
        {"a grid too large", {frame_of(4, (1u << 30) + 1, {std::nullopt})}, true,
         ": eer: The frames place their events on a grid too large to address."},
        {"a frame taller than any detector's", {frame_of(4, 65537, {std::nullopt})}, true,
         ": eer: The frames are larger than any detector makes."},
        {"a frame wider than any detector's", {frame_of(65537, 4, {std::nullopt})}, true,
         ": eer: The frames are larger than any detector makes."},
        {"the largest frame opened", {frame_of(65536, 65536, {std::nullopt}), good}, false, differs},
        {"a later page of another size", {good, taller}, false, differs},
        {"a later page of another scheme", {good, other_encoding}, false, differs},
        {"a later page of other widths", {stated_frame(7, 2, 2), stated_frame(7, 2, 1)}, false, differs},
        {"a later page of widths there are not", {good, stated_frame(7, 2, 9)}, false,
         encoding + "eer_encoding: A subpixel must be of 8 bits at most."},
        {"a run past the strip", {good, frame_of(4, 4, {eer_test::bytes_t{0x11}})}, false, broken},
        {"a cut-off event code", {good, frame_of(4, 4, {eer_test::bytes_t{0x01}})}, false, broken},
        {"a cut-off event code after an event of its frame", {good, cut_after_an_event}, false, broken},
        {"a strip past the end of the file", {good, past_the_end}, false,
         ": tiff_file: A strip of the page reaches past the end of the file."},
        {"a tiled page", {good, tiled}, false, ": tiff_file: The page is cut into tiles, not strips."},
    };
    int index = 0;
    for (malformed_case const& c : cases) {
        std::string const path = write("bad" + std::to_string(index++) + ".eer", eer_test::build_tiff(c.pages));
        raised const result = raised_by([&] {
            eer_detector_event_timeline_reader const reader(path);
            // Reached only if the constructor accepted the file. For a file it should refuse, the
            // result is then "none" and the comparison after the lambda fails.
            if (c.fails_on_open) return;
            detector_event_timeline timeline(2);
            // The first frame is fine: the error is the later frame's, and
            // the groups of the frames before it stay, without an event of
            // the frame that failed.
            reader.read(0, 1, timeline);
            std::uint64_t const first_events = timeline.get_event_count();
            // The error is caught here rather than left to the outer raised_by, because the
            // timeline has to be looked at after the failure.
            raised const later = raised_by([&] { reader.read(0, reader.get_descriptor().get_time_extent(), timeline); });
            // One group is due if the first page has a strip with bytes, as the good page does,
            // and none if its strip is missing, as for the stated frames and the largest one.
            EXPECT_EQ(timeline.get_group_count(), c.pages[0].strips[0] && !c.pages[0].strips[0]->empty() ? 1u : 0u)
                << c.name;
            EXPECT_EQ(timeline.get_event_count(), first_events) << c.name;
            // The reader stays usable.
            reader.read(0, 1, timeline);
            // Throws the kept message again, so that files refused on opening and files refused on
            // reading end in the same comparison.
            if (later.type != "none") throw image_file_format_error(later.message);
        });
        EXPECT_EQ(result, (raised{"image_file_format_error", path + c.message})) << c.name;
    }
}

TEST_F(eer_reader_test, files_libtiff_refuses_give_the_tiff_wrappers_open_errors) {
    // A header whose first directory is at offset 0: libtiff refuses it
    // itself before any page is counted.
    std::string const no_pages = write("empty.eer", {'I', 'I', 42, 0, 0, 0, 0, 0});
    raised const result = raised_by([&] { eer_detector_event_timeline_reader const reader(no_pages); });
    // libtiff states no cause, so the message ends at the wrapper's sentence.
    EXPECT_EQ(result,
              (raised{"image_file_format_error", no_pages + ": tiff_file: The file can not be opened as a TIFF file."}));

    std::string const missing = path_of("missing.eer");
    raised const absent = raised_by([&] { eer_detector_event_timeline_reader const reader(missing); });
    // A file that can not be reached is a plain file error, not a format error as for the header
    // above.
    EXPECT_EQ(absent.type, "image_file_error");
    // Compares the beginning only, since rfind from position 0 can match nowhere else. What
    // follows is the cause, whose wording is left open.
    EXPECT_EQ(absent.message.rfind(missing + ": tiff_file: The file can not be opened", 0), 0u) << absent.message;
}

TEST_F(eer_reader_test, the_format_claims_tiff_files_named_eer_and_opens_them_through_the_shared_selector) {
    eer_test::movie const m = eer_test::make_movie(8, 4, eer_test::widths_65000, 2, 0.5, 5);
    eer_test::bytes_t const tiff = eer_test::build_tiff(eer_test::make_pages(m, 4, 65000));
    eer_test::bytes_t const big = eer_test::build_tiff(eer_test::make_pages(m, 4, 65000), {true, true});
    eer_detector_event_timeline_file_read_format format;
    EXPECT_EQ(format.get_name(), "EER");
    // The lowest int is the score of a format that does not claim the file; a claim scores 0.
    int const none = std::numeric_limits<int>::min();
    struct score_case {
        std::string name;
        eer_test::bytes_t bytes;
        int score;
    };
    // Both the name and the content must fit: TIFF bytes under other extensions and text under
    // .eer are left unclaimed. The capital .EER is claimed.
    for (score_case const& c : {score_case{"a.eer", tiff, 0}, score_case{"b.EER", big, 0},
                                score_case{"c.tif", tiff, none}, score_case{"d.eer", {'t', 'e', 'x', 't', '\n'}, none},
                                score_case{"e.eerx", tiff, none}}) {
        EXPECT_EQ(format.get_suitability(image_file_probe(write(c.name, c.bytes))), c.score) << c.name;
    }
    // Probing a path with no file must give the same refusal to claim, not an error.
    EXPECT_EQ(format.get_suitability(image_file_probe(path_of("missing.eer"))), none);
    // The function itself takes the extension in lower case with its dot. As b.EER is claimed
    // above all the same, the case must be folded before it is asked.
    EXPECT_TRUE(has_eer_extension(".eer"));
    EXPECT_FALSE(has_eer_extension(".EER"));
    EXPECT_FALSE(has_eer_extension("eer"));

    // Opens the file b.EER that the loop above wrote, so this has to come after it. That file is a
    // big-endian BigTIFF with a capital extension, and must give the same movie.
    auto const reader = detector_event_timeline_file_read_format_selector::get_shared()->open(path_of("b.EER"));
    detector_event_timeline timeline(2);
    reader->read(0, 2, timeline);
    expect_timeline_holds(timeline, m, 0, 2, "shared selector");
}

}  // namespace
}  // namespace nurvel::eer
