// A host application, or another writer in the process, may have described
// the tags of the 65002 scheme to libtiff; the pages must read the same.
// Its own test program, since libtiff's tag extender is process-wide.

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdint>
#include <string>

#include <nurvel/detector_event_timeline.hpp>

#include "formats/eer/eer_detector_event_timeline_reader.hpp"
#include "formats/eer/eer_test_writer.hpp"
#include "formats/file_test_support.hpp"
#include "formats/tiff/tiff_file.hpp"

namespace nurvel::eer {
namespace {

TIFFExtendProc previous_extender = nullptr;

void describe_eer_tags(TIFF* handle) {
    static TIFFFieldInfo const fields[] = {
        {65007, 1, 1, TIFF_SHORT, FIELD_CUSTOM, 1, 0, const_cast<char*>("EerRunLengthBits")},
        {65008, 1, 1, TIFF_SHORT, FIELD_CUSTOM, 1, 0, const_cast<char*>("EerHorizontalSubpixelBits")},
        {65009, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char*>("EerVerticalSubpixelBits")},
    };
    TIFFMergeFieldInfo(handle, fields, 3);
    if (previous_extender != nullptr) previous_extender(handle);
}

class eer_registered_tags_test : public file_test::temporary_folder_test {
protected:
    static void SetUpTestSuite() { previous_extender = TIFFSetTagExtender(&describe_eer_tags); }
};

TEST_F(eer_registered_tags_test, pages_of_stated_widths_read_as_scalars_of_the_described_type) {
    eer_test::movie const m = eer_test::make_movie(21, 9, {6, 3, 1}, 3, 0.2, 17, {1});
    // The file states SHORT values; libtiff hands 65009 out as its LONG.
    std::string const path = path_of("described.eer");
    file_test::write_file(path, eer_test::build_tiff(eer_test::make_pages(m, 4, 65002), {true, false}));

    tiff::tiff_file file(path, tiff::tiff_file::read_mode);
    std::uint64_t value = 0;
    EXPECT_TRUE(file.get_unsigned_tag(65007, value));
    EXPECT_EQ(value, 6u);
    EXPECT_TRUE(file.get_unsigned_tag(65009, value));
    EXPECT_EQ(value, 1u);

    eer_detector_event_timeline_reader const reader(path);
    EXPECT_EQ(reader.get_descriptor().get_extents()[0], 18u);
    EXPECT_EQ(reader.get_descriptor().get_extents()[1], 168u);
    detector_event_timeline timeline(2);
    reader.read(0, 3, timeline);
    ASSERT_EQ(timeline.get_group_count(), 2u);
    EXPECT_EQ(timeline.get_event_count(), m.frames[0].size() + m.frames[2].size());

    // A page without the tags falls back to the defaults as before.
    auto pages = eer_test::make_pages(eer_test::make_movie(21, 9, eer_test::widths_65001, 1, 0.2, 3), 4, 65002);
    pages[0].tags.clear();
    std::string const bare = path_of("bare.eer");
    file_test::write_file(bare, eer_test::build_tiff(pages));
    tiff::tiff_file bare_file(bare, tiff::tiff_file::read_mode);
    EXPECT_FALSE(bare_file.get_unsigned_tag(65008, value));
    EXPECT_EQ(eer_detector_event_timeline_reader(bare).get_descriptor().get_subdivisions()[0], 4u);
}

}  // namespace
}  // namespace nurvel::eer
