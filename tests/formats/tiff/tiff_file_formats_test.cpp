/*
 * Checks how the TIFF read and write formats judge a file and what they refuse when it is opened.
 * A format first scores a probe of the path, where 0 accepts and the lowest int refuses; then open
 * makes a reader or a writer. The read format is tested by the bytes behind a name, the write
 * format by the name alone, since its files need not exist yet. Refusals are compared as whole
 * pairs of error type and message, so a changed wording fails here too. Files live in the
 * fixture's temporary folder, and some later checks open files that earlier loops left there.
 */
#include "formats/tiff/tiff_file_formats.hpp"

#include <gtest/gtest.h>

#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_file_probe.hpp>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "formats/file_test_support.hpp"
#include "formats/tiff/tiff_format_factories.hpp"
#include "formats/tiff/tiff_test_files.hpp"
#include "formats/tiff/tiff_test_reading.hpp"

namespace nurvel::tiff {
namespace {

using file_test::raised;
using file_test::raised_by;
using tiff_test::bytes_t;
using tiff_test::extents_t;
using tiff_test::page_options;

// The score a format gives a file it does not take; being the lowest int, it can not outrank any
// other score.
constexpr int int_min = std::numeric_limits<int>::min();

class tiff_file_formats_test : public file_test::temporary_folder_test {
protected:
    // Opens a writer as the selector's caller would, with empty metadata. The core rank of 2 makes
    // the last two extents the image and an extent before them the count of images.
    std::shared_ptr<image_writer> create(std::string const& name, extents_t const& extents, numerical_type type,
                                         std::uint64_t core_rank = 2) {
        return tiff_file_write_format().open(image_file_probe(path_of(name)),
                                             image_descriptor(extents, core_rank, type), image_metadata());
    }
};

// The bytes decide, not the name: TIFF bytes are taken as a.dat or without an extension, and other
// bytes are refused as png.tif. The one exception is the extension .eer, in either case of
// letters, which is refused though its bytes carry the TIFF signature.
TEST_F(tiff_file_formats_test, the_read_format_knows_tiff_files_by_their_signature_and_leaves_eer_files_alone) {
    page_options page;
    bytes_t tiff_bytes;
    {
        std::string const path = path_of("source.tif");
        tiff_test::write_tiff(path, {page});
        tiff_bytes = file_test::read_file(path);
    }
    bytes_t big_bytes;
    {
        std::string const path = path_of("big-source.tif");
        tiff_test::write_tiff(path, {page}, "b8");
        big_bytes = file_test::read_file(path);
    }
    bytes_t const png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13};
    struct score_case {
        char const* name;
        bytes_t const* bytes;
        int score;
    };
    score_case const cases[] = {
        {"a.tif", &tiff_bytes, 0},       {"a.dat", &tiff_bytes, 0},   {"noextension", &tiff_bytes, 0},
        {"a.TIFF", &big_bytes, 0},       {"a.eer", &tiff_bytes, int_min}, {"b.EER", &big_bytes, int_min},
        {"png.tif", &png, int_min},
    };
    tiff_file_read_format format;
    EXPECT_EQ(format.get_name(), "TIFF");
    for (auto const& entry : cases) {
        std::string const path = path_of(entry.name);
        file_test::write_file(path, *entry.bytes);
        EXPECT_EQ(format.get_suitability(image_file_probe(path)), entry.score) << entry.name;
    }
    // A probe of a missing file must not raise; it only leads to the refusing score.
    EXPECT_EQ(format.get_suitability(image_file_probe(path_of("missing.tif"))), int_min);
    // Uses the file the loop above left. Its single page reads as an image of rank 2, rows first,
    // and not as a stack of one.
    auto const reader = format.open(image_file_probe(path_of("noextension")));
    EXPECT_EQ(tiff_test::extents_of(*reader), (extents_t{37, 45}));

    // The built-in selector finds TIFF files through it.
    auto const chosen = image_file_read_format_selector::get_shared()->get_most_suitable_format(
        image_file_probe(path_of("a.dat")));
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->get_name(), "TIFF");
    EXPECT_EQ(make_tiff_file_read_format()->get_name(), "TIFF");
}

TEST_F(tiff_file_formats_test, opening_reports_what_the_reader_refuses) {
    std::string const path = path_of("foreign.tif");
    // A little-endian classic header whose offset of the first directory is 0. The signature is
    // therefore good and only the opening can refuse the file.
    file_test::write_file(path, bytes_t{'I', 'I', 42, 0, 0, 0, 0, 0});
    raised const foreign = raised_by([&] { tiff_file_read_format().open(image_file_probe(path)); });
    EXPECT_EQ(foreign.type, "image_file_format_error");
    // libtiff gives no cause for a file without directories.
    EXPECT_EQ(foreign.message, path + ": tiff_file: The file can not be opened as a TIFF file.");
}

// Only the last extension counts, in any case of letters: a.TIF is taken, while a.tif.gz and a
// bare name are not. None of these files exists when it is scored.
TEST_F(tiff_file_formats_test, the_write_format_creates_tif_and_tiff_files) {
    tiff_file_write_format format;
    EXPECT_EQ(format.get_name(), "TIFF");
    struct score_case {
        char const* name;
        int score;
    };
    for (auto const& entry : {score_case{"a.tif", 0}, score_case{"a.tiff", 0}, score_case{"a.TIF", 0},
                              score_case{"a.mrc", int_min}, score_case{"a.eer", int_min}, score_case{"a", int_min},
                              score_case{"a.tif.gz", int_min}})
        EXPECT_EQ(format.get_suitability(image_file_probe(path_of(entry.name))), entry.score) << entry.name;
    // This helper minds the case of letters although the format took a.TIF above, so whoever calls
    // it with a file's extension must lower that first.
    EXPECT_FALSE(has_tiff_extension(".TIF"));

    // The last extents are the most pages allowed, 1048576; one more is refused in the next test.
    // The writers are only asked for their extents, so no page is written.
    for (extents_t const& extents : {extents_t{64, 64}, extents_t{2, 64, 64}, extents_t{1048576, 1, 1}}) {
        auto const writer = create("accepted.tif", extents, numerical_type::uint16);
        EXPECT_EQ(tiff_test::extents_of_writer(*writer), extents);
    }
    auto const chosen =
        image_file_write_format_selector::get_shared()->get_most_suitable_format(image_file_probe(path_of("x.tiff")));
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->get_name(), "TIFF");
    EXPECT_EQ(make_tiff_file_write_format()->get_name(), "TIFF");
}

// Each case shares one path, and the check after it shows that the refusal came before a file was
// made. A refusal that came later would leave an empty or partial file behind.
TEST_F(tiff_file_formats_test, the_write_format_refuses_what_a_tiff_file_can_not_hold_before_making_it) {
    std::string const path = path_of("refused.tif");
    auto const refusal = [&](std::string const& text) {
        return raised{"unsupported_operation_error", path + ": tiff_file_write_format: " + text};
    };
    struct refusal_case {
        extents_t extents;
        std::uint64_t core_rank;
        numerical_type type;
        raised expected;
    };
    auto const shape = [&](std::string const& facts) {
        return refusal("A TIFF file holds an image or a stack of images: The extents are " + facts +
                       "; write a volume or a stack of volumes as an MRC file (.mrc)");
    };
    raised const one = refusal(
        "A stack of one image would read back as a single image: Write the image alone (write_single), or as an MRC "
        "file named .mrcs, which is read as a stack whatever its count of images");
    raised const zero = refusal("A TIFF file has no extent of zero.");
    auto const sample = [&](std::string const& type) {
        return refusal("The TIFF format has no sample this format transfers for this data type: " + type +
                       "; TIFF files hold int8, uint8, int16, uint16, int32, uint32, int64, uint64, float16, float32, "
                       "float64, complex_float32 and complex_float64 values");
    };
    raised const above = refusal("A TIFF file has no extent above 4294967295.");
    raised const bytes = refusal("A page of the file holds more bytes than can be addressed.");
    raised const pages = refusal("A TIFF file holds at most 1048576 pages, as many as libtiff can read back.");
    // Several cases break more than one rule and so fix the order of the checks. The extents 1, 0,
    // 64 of booleans are refused as a stack of one, before the zero extent and the type are looked
    // at. The extents 4294967296, 1, 1 fail on the extent, while 4294967295, 1, 1 pass that limit
    // and fail on the count of pages. Two extents of 4294967295 with two bytes a sample come to
    // about 2^65 bytes, more than 64 bits can count.
    refusal_case const cases[] = {
        {{64, 64, 64}, 3, numerical_type::uint8, shape("64 by 64 by 64, of rank 3 and core rank 3")},
        {{2, 2, 64, 64}, 2, numerical_type::uint8, shape("2 by 2 by 64 by 64, of rank 4 and core rank 2")},
        {{64}, 1, numerical_type::uint8, shape("64, of rank 1 and core rank 1")},
        {{1, 64, 64}, 2, numerical_type::uint8, one},
        {{1, 0, 64}, 2, numerical_type::boolean, one},
        {{2, 0, 64}, 2, numerical_type::uint8, zero},
        {{64, 64}, 2, numerical_type::complex_float16, sample("complex_float16")},
        {{64, 64}, 2, numerical_type::boolean, sample("boolean")},
        // The width 2^32 + 5 would be written as 5.
        {{64, 4294967296 + 5}, 2, numerical_type::float32, above},
        {{4294967296, 1, 1}, 2, numerical_type::uint8, above},
        {{4294967295, 4294967295}, 2, numerical_type::uint16, bytes},
        // One page more than libtiff follows along a file's chain.
        {{1048577, 1, 1}, 2, numerical_type::uint8, pages},
        {{4294967295, 1, 1}, 2, numerical_type::uint8, pages},
    };
    for (auto const& entry : cases) {
        EXPECT_EQ(raised_by([&] {
                      tiff_file_write_format().open(image_file_probe(path),
                                                    image_descriptor(entry.extents, entry.core_rank, entry.type),
                                                    image_metadata());
                  }),
                  entry.expected)
            << ::testing::PrintToString(entry.extents);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

}  // namespace
}  // namespace nurvel::tiff
