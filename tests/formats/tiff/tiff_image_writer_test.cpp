/*
 * The tests write arrays through tiff_image_writer and judge the file by what tiff_image_reader
 * returns, by its raw bytes, or by its tags as libtiff reports them. The writer takes whole pages,
 * in order and once, and what it writes reaches the path only when a flush finds all pages written
 * or when the writer is destroyed. Most tests therefore close the writer in an inner scope, or
 * flush it, before they look at the file. The later tests follow what happens to a file already at
 * the path when pages are missing or a write, a flush or the creation fails. Those that need a
 * file-size limit or a full disk run in a child process.
 */
#include "formats/tiff/tiff_image_writer.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <tiffio.h>

#include <nurvel/array.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "formats/file_test_support.hpp"
#include "formats/tiff/tiff_image_reader.hpp"
#include "formats/tiff/tiff_test_files.hpp"
#include "formats/tiff/tiff_test_reading.hpp"
#include "support/child_process.hpp"
#include "support/immutable_file.hpp"
#include "support/log_capture.hpp"
#include "support/replacement_ways.hpp"

namespace nurvel::tiff {
namespace {

using file_test::raised;
using file_test::raised_by;
using tiff_test::bytes_t;
using tiff_test::extents_t;

// Writes pages first to last - 1 of a contiguous stack of the writer's
// extents and type.
void write_pages(image_writer& writer, bytes_t const& samples, std::uint64_t first, std::uint64_t last) {
    // The extents come from the writer, and three of them are used below, so the writer must have
    // been made for a stack, not for a single image.
    image_descriptor const& file = writer.get_descriptor();
    extents_t const extents(file.get_extents().begin(), file.get_extents().end());
    array_descriptor const descriptor = make_contiguous_array_descriptor(extents, file.get_data_type());
    image_transfer_plan plan(image_transfer_shape({last - first, extents[1], extents[2]}, 3, 3));
    // The offset is the same in the file and in the array because the samples hold the whole
    // stack: for pages 2 to 3 the region is one page, taken from page 2 and written to page 2.
    plan.add(extents_t{first, 0, 0}, extents_t{first, 0, 0});
    writer.write(const_array_ref(std::as_bytes(std::span(samples)), descriptor), plan);
}

class tiff_image_writer_test : public file_test::temporary_folder_test {
protected:
    // Writes the samples of a contiguous array of the extents, whole.
    void write_all(image_writer& writer, extents_t const& extents, numerical_type type, bytes_t const& samples) {
        // The descriptor and the plan are built from the same extents, so the array must have
        // exactly the writer's extents. The type may differ from the file's, in which case the
        // writer converts.
        array_descriptor const descriptor = make_contiguous_array_descriptor(extents, type);
        writer.write(const_array_ref(std::as_bytes(std::span(samples)), descriptor), tiff_test::make_whole_plan(extents));
    }
};

TEST_F(tiff_image_writer_test, every_storable_type_reads_back_as_written_integers_in_lzw_floats_uncompressed) {
    for (numerical_type const type : tiff_test::storable_types) {
        SCOPED_TRACE(to_string(type));
        // A stack and a single image, whose descriptors both have a core rank of 2.
        for (extents_t const& extents : {extents_t{3, 17, 23}, extents_t{17, 23}}) {
            std::string const path = path_of(std::string(to_string(type)) + std::to_string(extents.size()) + ".tif");
            bytes_t const samples = tiff_test::make_samples(type, extents.size() == 3 ? 3 * 17 * 23 : 17 * 23, 11);
            {
                tiff_image_writer writer(path, image_descriptor(extents, 2, type));
                write_all(writer, extents, type, samples);
                writer.flush();
            }
            tiff_image_reader const reader(path);
            EXPECT_EQ(tiff_test::extents_of(reader), extents);
            EXPECT_EQ(tiff_test::read_whole(reader), samples);

            // libtiff is asked directly, since the samples read back would be the same under any
            // lossless compression.
            TIFF* const tiff = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(tiff, nullptr);
            // TIFFOpen has already read the first directory, so the check comes before the step to
            // the next one. TIFFReadDirectory returns zero after the last page, which ends the
            // loop.
            do {
                std::uint16_t compression = 0;
                TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
                EXPECT_EQ(compression, tiff_test::is_floating(type) ? COMPRESSION_NONE : COMPRESSION_LZW);
            } while (TIFFReadDirectory(tiff));
            EXPECT_FALSE(TIFFIsBigTIFF(tiff));
            TIFFClose(tiff);
        }
    }
}

TEST_F(tiff_image_writer_test, strips_hold_about_256_kib_and_at_least_a_row) {
    // The argument is the size of a row in bytes, and the result is 262144 divided by it, rounded
    // down but never below one. 65536 * 4 fits exactly once; 65537 * 4 does not fit and still
    // gives 1; 4000 gives 65 and 100 gives 2621.
    EXPECT_EQ(get_rows_per_strip(65536 * 4), 1u);
    EXPECT_EQ(get_rows_per_strip(65537 * 4), 1u);
    EXPECT_EQ(get_rows_per_strip(1000 * 4), 65u);
    EXPECT_EQ(get_rows_per_strip(100), 2621u);

    struct strip_case {
        std::uint64_t width, height;
        numerical_type type;
        std::uint32_t rows_per_strip;
    };
    // The first page would allow 2621 rows to a strip but has only 10, and the tag says 10. The
    // second takes 65 rows and leaves 5 for its last strip. In the third a single row is already
    // larger than the strip size aimed at.
    strip_case const cases[] = {{100, 10, numerical_type::uint8, 10},
                                {1000, 70, numerical_type::float32, 65},
                                {65537, 3, numerical_type::float32, 1}};
    for (auto const& entry : cases) {
        std::string const path = path_of("strips.tif");
        {
            // The extents put the height first, the reverse of the order in the table. The writer
            // is not flushed: its destruction puts the complete file in place.
            tiff_image_writer writer(path, image_descriptor(extents_t{entry.height, entry.width}, 2, entry.type));
            write_all(writer, {entry.height, entry.width}, entry.type,
                      tiff_test::make_samples(entry.type, entry.width * entry.height, 3));
        }
        TIFF* const tiff = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        std::uint32_t rows = 0;
        TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
        EXPECT_EQ(rows, entry.rows_per_strip) << entry.width;
        TIFFClose(tiff);
    }
}

TEST_F(tiff_image_writer_test, written_files_carry_exactly_the_page_tags) {
    std::string const path = path_of("tags.tif");
    {
        // Integers go into LZW, yet the list below has no predictor tag, so this case also pins
        // that none is written.
        tiff_image_writer writer(path, image_descriptor(extents_t{2, 9, 7}, 2, numerical_type::int32));
        write_all(writer, {2, 9, 7}, numerical_type::int32, tiff_test::make_samples(numerical_type::int32, 126, 4));
    }
    // The TIFF format keeps the entries of a directory in ascending order of their tags, and the
    // list follows it. Comparing whole vectors fails on a tag added as well as on one missing or
    // out of place.
    std::vector<std::uint16_t> const tags = {TIFFTAG_IMAGEWIDTH,   TIFFTAG_IMAGELENGTH,     TIFFTAG_BITSPERSAMPLE,
                                             TIFFTAG_COMPRESSION,  TIFFTAG_PHOTOMETRIC,     TIFFTAG_STRIPOFFSETS,
                                             TIFFTAG_ORIENTATION,  TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_ROWSPERSTRIP,
                                             TIFFTAG_STRIPBYTECOUNTS, TIFFTAG_PLANARCONFIG, TIFFTAG_SAMPLEFORMAT};
    EXPECT_EQ(tiff_test::read_first_directory_tags(file_test::read_file(path)), tags);
}

TEST_F(tiff_image_writer_test, bigtiff_is_chosen_when_the_samples_of_all_pages_pass_2_gib) {
    // The decision alone, at its edges: writing 2 GiB to see it would cost
    // far more than the decision is worth.
    EXPECT_FALSE(needs_bigtiff(512, 4194304));
    EXPECT_TRUE(needs_bigtiff(513, 4194304));
    EXPECT_FALSE(needs_bigtiff(1, 2147483648));
    EXPECT_TRUE(needs_bigtiff(1, 2147483649));
    EXPECT_FALSE(needs_bigtiff(2, 1073741824));
    EXPECT_TRUE(needs_bigtiff(3, 1073741824));
    EXPECT_FALSE(needs_bigtiff(2147483648, 1));
    EXPECT_TRUE(needs_bigtiff(2147483649, 1));
    EXPECT_TRUE(needs_bigtiff(4294967295, 16));

    // The writer opens the file at once, so its header shows the choice:
    // 512 and 513 float32 pages of 1024 x 1024 (4 MiB each), one written.
    bytes_t const page(std::size_t{4} << 20, 0);
    for (auto const& [pages, big] : {std::pair{512u, false}, std::pair{513u, true}}) {
        std::string const path = path_of("pages-" + std::to_string(pages) + ".tif");
        // The writer is closed with one page of several hundred, which logs a warning. It is
        // captured here and not checked.
        log_capture const capture;
        {
            tiff_image_writer writer(path, image_descriptor(extents_t{pages, 1024, 1024}, 2, numerical_type::float32));
            image_transfer_plan plan(image_transfer_shape({1, 1024, 1024}, 3, 3));
            plan.add(extents_t{0, 0, 0}, extents_t{0, 0, 0});
            array_descriptor const descriptor =
                make_contiguous_array_descriptor(extents_t{1, 1024, 1024}, numerical_type::float32);
            // One page is enough to get a file: nothing lies at the path yet, so the writer puts
            // its unfinished file there when it is destroyed.
            writer.write(const_array_ref(std::as_bytes(std::span(page)), descriptor), plan);
        }
        bytes_t const header = file_test::read_file(path);
        ASSERT_GE(header.size(), 4u);
        // Bytes 2 and 3 of the header hold the version, 42 for classic TIFF and 43 for BigTIFF.
        // Looking for it in byte 2 expects a little-endian file.
        EXPECT_EQ(header[2], big ? 43 : 42) << pages;
    }
}

TEST_F(tiff_image_writer_test, pages_are_written_whole_in_order_and_once) {
    extents_t const extents = {4, 8, 6};
    bytes_t const samples = tiff_test::make_samples(numerical_type::uint8, 4 * 8 * 6, 9);
    array_descriptor const descriptor = make_contiguous_array_descriptor(extents, numerical_type::uint8);
    const_array_ref const source(std::as_bytes(std::span(samples)), descriptor);
    // Each offset gives one region, taken from the same place in the array as it has in the file.
    // The default shape covers a page of 8 x 6; {8, 3} covers its left half.
    auto const pages = [](std::vector<extents_t> const& offsets, extents_t shape = {8, 6}) {
        image_transfer_plan plan(image_transfer_shape(shape, 3, 3));
        for (auto const& offset : offsets) plan.add(offset, offset);
        return plan;
    };
    // The message names the next page expected, so comparing it also shows how many pages the
    // writer counts as written after each step.
    auto const order_error = [](int next) {
        return raised{"unsupported_operation_error",
                      "tiff_image_writer: The pages of a TIFF file are written in order and once, and the regions do "
                      "not cover a run of consecutive pages beginning at page " +
                          std::to_string(next) + ", the first one not yet written."};
    };
    std::string const path = path_of("order.tif");
    {
        tiff_image_writer writer(path, image_descriptor(extents, 2, numerical_type::uint8));
        // The source and the file have the same extents, so these three refusals come from the
        // regions alone: a start past page 0, page 0 given twice, and half a page.
        EXPECT_EQ(raised_by([&] { writer.write(source, pages({{1, 0, 0}})); }), order_error(0));
        EXPECT_EQ(raised_by([&] { writer.write(source, pages({{0, 0, 0}, {0, 0, 0}})); }), order_error(0));
        EXPECT_EQ(raised_by([&] { writer.write(source, pages({{0, 0, 0}}, {8, 3})); }),
                  (raised{"unsupported_operation_error",
                          "tiff_image_writer: A TIFF file is written whole pages at a time, and a region covers part "
                          "of one."}));
        // Accepted as if nothing had gone before: the three refusals have not moved the writer on
        // from page 0. Two regions in one plan may cover consecutive pages.
        writer.write(source, pages({{0, 0, 0}, {1, 0, 0}}));
        EXPECT_EQ(raised_by([&] { writer.write(source, pages({{0, 0, 0}})); }), order_error(2));
        // Pages 2 and 3 alone would be accepted, but page 1 is already written, and the plan is
        // refused as a whole. Page 2 is still the next one, as the write after this shows.
        EXPECT_EQ(raised_by([&] { writer.write(source, pages({{2, 0, 0}, {4 - 1, 0, 0}, {1, 0, 0}})); }),
                  order_error(2));
        writer.write(source, pages({{2, 0, 0}}));
        // One region over two pages.
        image_transfer_plan last(image_transfer_shape({1, 8, 6}, 3, 3));
        last.add(extents_t{3, 0, 0}, extents_t{3, 0, 0});
        writer.write(source, last);
        // With all four pages written the next one is given as 4, a page the file does not have,
        // so any further page is refused.
        EXPECT_EQ(raised_by([&] { writer.write(source, pages({{3, 0, 0}})); }), order_error(4));
        // A plan without regions is accepted even when the file is complete.
        EXPECT_EQ(raised_by([&] { writer.write(source, pages({})); }), (raised{"none", ""}));
        // Without it, the refused writes would leave the file out of place.
        writer.flush();
    }
    // Equal samples also show that the refused writes left nothing in the file.
    EXPECT_EQ(tiff_test::read_whole(tiff_image_reader(path)), samples);
}

TEST_F(tiff_image_writer_test, a_writer_closed_early_warns_and_keeps_the_pages_written) {
    extents_t const extents = {5, 16, 12};
    bytes_t const samples = tiff_test::make_samples(numerical_type::float32, 5 * 16 * 12, 2);
    std::string const path = path_of("early.tif");
    // Declared outside the inner scope, so that it is still capturing when the destructor of the
    // writer logs.
    log_capture const capture;
    {
        tiff_image_writer writer(path, image_descriptor(extents, 2, numerical_type::float32));
        array_descriptor const descriptor = make_contiguous_array_descriptor(extents, numerical_type::float32);
        // One region spans two pages, the first two of the five announced.
        image_transfer_plan plan(image_transfer_shape({2, 16, 12}, 3, 3));
        plan.add(extents_t{0, 0, 0}, extents_t{0, 0, 0});
        writer.write(const_array_ref(std::as_bytes(std::span(samples)), descriptor), plan);
    }
    EXPECT_EQ(capture.get_lines(),
              (std::vector<std::string>{
                  "warning|tiff_image_writer.cpp|~tiff_image_writer|A TIFF file is closed with 2 of its 5 pages written. "
                  "What was written is put in place at " + path + "."}));
    tiff_image_reader const reader(path);
    // The file holds the pages written, not the five announced, and the reader sees a proper stack
    // of two.
    EXPECT_EQ(tiff_test::extents_of(reader), (extents_t{2, 16, 12}));
    // Two pages of 16 x 12 samples of 4 bytes: the first 1536 bytes of the source.
    EXPECT_EQ(tiff_test::read_whole(reader), bytes_t(samples.begin(), samples.begin() + 2 * 16 * 12 * 4));
}

TEST_F(tiff_image_writer_test, sources_are_converted_and_may_be_strided) {
    // A float64 source with padded rows, written into a float32 file.
    std::vector<double> values(6 * 11);
    // Multiples of one half up to 32.5, which float32 holds exactly, so the values can be compared
    // for equality after the conversion.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * static_cast<double>(i);
    // Rows of 9 lie 11 elements apart, and the first begins at element 1, so sample (r, c) is
    // element 1 + 11 * r + c. The last one, (5, 8), is element 64 of 66. The elements between the
    // rows must not reach the file.
    array_descriptor const descriptor({6, 9}, {11, 1}, 1, numerical_type::float64);
    std::string const path = path_of("converted.tif");
    {
        tiff_image_writer writer(path, image_descriptor(extents_t{6, 9}, 2, numerical_type::float32));
        writer.write(const_array_ref(std::as_bytes(std::span(values)), descriptor), tiff_test::make_whole_plan({6, 9}));
    }
    bytes_t const read = tiff_test::read_whole(tiff_image_reader(path));
    for (std::size_t r = 0; r < 6; ++r)
        for (std::size_t c = 0; c < 9; ++c) {
            float value;
            std::memcpy(&value, read.data() + (r * 9 + c) * 4, 4);
            EXPECT_EQ(value, static_cast<float>(values[1 + r * 11 + c]));
        }
}

// A page goes to libtiff from the array where its bytes are the file's, and
// is converted strip by strip otherwise; either way the file holds the
// bytes that the page written from a contiguous array of its own type
// gives. Pages of several strips, the last one short; a refused conversion
// leaves the writer able to write the page after all.
TEST_F(tiff_image_writer_test, pages_from_any_source_hold_the_bytes_of_a_contiguous_source_of_the_files_type) {
    // A float32 row takes 4000 bytes, so strips have 65 rows: four full ones and one of 40. An
    // int16 row takes 2000 bytes, so strips have 131 rows: two full ones and one of 38.
    extents_t const extents{2, 300, 1000};
    std::uint64_t const count = 2 * 300 * 1000;
    for (numerical_type const type : {numerical_type::float32, numerical_type::int16}) {
        SCOPED_TRACE(to_string(type));
        // Values that every source type below holds exactly.
        std::vector<double> values(count);
        // The values run from -10000 to 10010, which fits int16. The remainder is made signed
        // before the subtraction, since an unsigned one would wrap for small values. The period of
        // 20011 is no multiple of the row length, so a row differs from its neighbours.
        for (std::uint64_t i = 0; i < count; ++i) values[i] = static_cast<double>(static_cast<std::int64_t>(i % 20011) - 10000);
        // Builds an array of the given type in which element i holds values[order[i]]. The order
        // thus describes how the array is laid out, and its length, padding included, sets the
        // size of the array.
        auto const make_bytes = [&](numerical_type source_type, std::vector<std::uint64_t> const& order) {
            bytes_t bytes(order.size() * get_size(source_type));
            for (std::uint64_t i = 0; i < order.size(); ++i) {
                double const value = values[order[i]];
                if (source_type == numerical_type::float64) {
                    std::memcpy(bytes.data() + 8 * i, &value, 8);
                } else if (source_type == numerical_type::float32) {
                    auto const single = static_cast<float>(value);
                    std::memcpy(bytes.data() + 4 * i, &single, 4);
                } else if (source_type == numerical_type::int32) {
                    auto const integer = static_cast<std::int32_t>(value);
                    std::memcpy(bytes.data() + 4 * i, &integer, 4);
                } else {
                    auto const integer = static_cast<std::int16_t>(value);
                    std::memcpy(bytes.data() + 2 * i, &integer, 2);
                }
            }
            return bytes;
        };
        std::vector<std::uint64_t> in_order(count);
        for (std::uint64_t i = 0; i < count; ++i) in_order[i] = i;
        // The writer is still alive when the file is read for the return value, so the flush is
        // what puts the complete file at the path in time.
        auto const write_file = [&](std::string const& name, bytes_t const& bytes, array_descriptor const& descriptor) {
            std::string const path = path_of(name);
            tiff_image_writer writer(path, image_descriptor(extents, 2, type));
            writer.write(const_array_ref(std::as_bytes(std::span(bytes)), descriptor), tiff_test::make_whole_plan(extents));
            writer.flush();
            return file_test::read_file(path);
        };
        // Every other source is measured against this file: the whole files are compared, so
        // headers, tags and the places of the strips must agree as well as the samples.
        bytes_t const expected = write_file("contiguous.tif", make_bytes(type, in_order), make_contiguous_array_descriptor(extents, type));

        // Rows padded to 1024, and flipped: row r of the page lies at row
        // 299 - r of the array.
        std::vector<std::uint64_t> padded(2 * 300 * 1024, 0);
        // Elements of the padded order that the loops do not set keep index 0 and so hold
        // values[0], which is -10000. If the writer took padding for samples, that value would
        // turn up in the file.
        std::vector<std::uint64_t> flipped(count);
        for (std::uint64_t p = 0; p < 2; ++p)
            for (std::uint64_t r = 0; r < 300; ++r)
                for (std::uint64_t c = 0; c < 1000; ++c) {
                    // For page 1, row 2, column 3, value 302003 goes to element 302 * 1024 + 3 =
                    // 309251 of the padded array and to element 597003 of the flipped one.
                    padded[(p * 300 + r) * 1024 + c] = (p * 300 + r) * 1000 + c;
                    flipped[(p * 300 + 299 - r) * 1000 + c] = (p * 300 + r) * 1000 + c;
                }
        // A type other than the file's forces the conversion. Both choices are wider than the
        // file's type and hold the values exactly.
        numerical_type const other = type == numerical_type::float32 ? numerical_type::float64 : numerical_type::int32;
        struct source_case {
            char const* name;
            numerical_type source_type;
            std::vector<std::uint64_t> const* order;
            array_descriptor descriptor;
        };
        // The flipped descriptor starts at the last row of the first page and steps back 1000
        // elements a row. Page 1, row 2, column 3 is found at 299000 + 300000 - 2000 + 3 = 597003,
        // where the loops above put it. The padded descriptors step 1024 elements a row and 300
        // such rows a page.
        source_case const cases[] = {
            {"padded.tif", type, &padded, array_descriptor(extents, {300 * 1024, 1024, 1}, 0, type)},
            {"flipped.tif", type, &flipped, array_descriptor(extents, {300 * 1000, -1000, 1}, 299 * 1000, type)},
            {"converted.tif", other, &in_order, make_contiguous_array_descriptor(extents, other)},
            {"converted_padded.tif", other, &padded, array_descriptor(extents, {300 * 1024, 1024, 1}, 0, other)},
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(write_file(c.name, make_bytes(c.source_type, *c.order), c.descriptor), expected);
        }

        std::string const path = path_of("after_refusal.tif");
        {
            tiff_image_writer writer(path, image_descriptor(extents, 2, type));
            // A complex_float32 sample takes 8 bytes, so the array is large enough for its
            // descriptor and the write is refused for its type, not its size.
            bytes_t const complex_bytes(count * 8, 1);
            array_descriptor const complex = make_contiguous_array_descriptor(extents, numerical_type::complex_float32);
            EXPECT_THROW(writer.write(const_array_ref(std::as_bytes(std::span(complex_bytes)), complex),
                                      tiff_test::make_whole_plan(extents)),
                         unsupported_operation_error);
            bytes_t const bytes = make_bytes(type, in_order);
            array_descriptor const own = make_contiguous_array_descriptor(extents, type);
            // The plan begins at page 0 again, which is accepted only if the refused write did not
            // count any page as written.
            writer.write(const_array_ref(std::as_bytes(std::span(bytes)), own), tiff_test::make_whole_plan(extents));
            writer.flush();
        }
        // Equality with the first file means that the refused attempt left neither samples nor a
        // gap behind.
        EXPECT_EQ(file_test::read_file(path), expected);
    }
}

TEST_F(tiff_image_writer_test, refuses_descriptors_a_tiff_file_can_not_hold_before_the_file_is_made) {
    std::string const path = path_of("refused.tif");
    struct refusal_case {
        extents_t extents;
        std::uint64_t core_rank;
        numerical_type type;
        raised expected;
    };
    // The first three messages do not name the path, while the two about sizes begin with it.
    raised const shape{"invalid_argument", "tiff_image_writer: A TIFF file holds an image or a stack of images."};
    raised const zero{"invalid_argument", "tiff_image_writer: A TIFF file has no extent of zero."};
    raised const sample{"unsupported_operation_error",
                        "tiff_image_writer: The TIFF format has no sample this format transfers for this data type."};
    raised const above{"unsupported_operation_error",
                       path + ": tiff_image_writer: A TIFF file has no extent above 4294967295."};
    raised const bytes{"unsupported_operation_error",
                       path + ": tiff_image_writer: A page of the file holds more bytes than can be addressed."};
    // Some cases are chosen for what narrower arithmetic would make of them. 4294967296 + 5 cut to
    // 32 bits would be a harmless 5. 1073741824 * 2147483648 samples of 8 bytes are 2 to the power
    // 64, which wraps to zero in 64 bits. The boolean with an extent of zero shows that extents
    // are checked before the type.
    refusal_case const cases[] = {
        {{4, 4, 4}, 3, numerical_type::uint8, shape},
        {{4}, 1, numerical_type::uint8, shape},
        {{2, 2, 4, 4}, 2, numerical_type::uint8, shape},
        {{0, 4, 4}, 2, numerical_type::boolean, zero},
        {{4, 0}, 2, numerical_type::uint8, zero},
        {{4, 4}, 2, numerical_type::complex_float16, sample},
        {{4, 4}, 2, numerical_type::boolean, sample},
        {{4, 4294967296 + 5}, 2, numerical_type::uint8, above},
        {{4294967296, 4, 4}, 2, numerical_type::uint8, above},
        {{4294967295, 4294967295}, 2, numerical_type::uint8, bytes},
        {{1073741824, 2147483648}, 2, numerical_type::uint64, bytes},
    };
    for (auto const& entry : cases) {
        EXPECT_EQ(raised_by([&] { tiff_image_writer(path, image_descriptor(entry.extents, entry.core_rank, entry.type)); }),
                  entry.expected)
            << ::testing::PrintToString(entry.extents);
        // Not even a temporary file may be left, so the descriptor has to be refused before
        // anything is created.
        EXPECT_TRUE(std::filesystem::is_empty(folder_));
    }
}

TEST_F(tiff_image_writer_test, the_file_at_the_path_stays_until_the_new_one_is_complete_and_flushed_or_closed) {
    extents_t const extents = {3, 8, 6};
    bytes_t const samples = tiff_test::make_samples(numerical_type::uint16, 3 * 8 * 6, 5);
    std::string const path = path_of("stack.tif");
    bytes_t const old_bytes(100, 0x11);
    // The two ways to finish, a flush or the destructor alone, must give the same file.
    for (bool const flushed : {true, false}) {
        SCOPED_TRACE(flushed);
        file_test::write_file(path, old_bytes);
        {
            tiff_image_writer writer(path, image_descriptor(extents, 2, numerical_type::uint16));
            write_pages(writer, samples, 0, 2);
            // Flushed with pages missing, the file still waits for the rest.
            writer.flush();
            EXPECT_EQ(file_test::read_file(path), old_bytes);
            write_pages(writer, samples, 2, 3);
            // All pages are written now, but completeness alone does not replace the old file:
            // that takes a flush or the end of the writer.
            EXPECT_EQ(file_test::read_file(path), old_bytes);
            if (flushed) {
                writer.flush();
                // The writer is still alive here, so the file is in place through the flush itself
                // and not through the destructor.
                EXPECT_EQ(tiff_test::read_whole(tiff_image_reader(path)), samples);
                // One entry means that the file written beside the old one has taken its place and
                // left nothing behind.
                EXPECT_EQ(list_folder().size(), 1u);
            }
        }
        // After a flush the destructor must leave the file as it is; without one it must have put
        // it in place.
        EXPECT_EQ(tiff_test::read_whole(tiff_image_reader(path)), samples);
        EXPECT_EQ(list_folder().size(), 1u);
    }
}

TEST_F(tiff_image_writer_test, a_file_that_could_not_be_put_in_place_is_neither_put_there_nor_logged_at_destruction) {
    extents_t const extents = {2, 4, 3};
    bytes_t const samples = tiff_test::make_samples(numerical_type::uint16, 2 * 4 * 3, 7);
    std::string const path = path_of("stack.tif");
    bytes_t const old_bytes{1, 2, 3};
    // Repeated for each way of replacing a file that is offered here, since each can fail and
    // clean up differently. The writer gets the way through calls.
    testing::for_each_offered_replacement_way(folder_.string(), [&](testing::way_file_system& calls) {
        file_test::write_file(path, old_bytes);
        log_capture const capture;
        {
            tiff_image_writer writer(path, image_descriptor(extents, 2, numerical_type::uint16), nullptr, calls);
            write_pages(writer, samples, 0, 2);
            // An immutable file is not renamed over: the cause is gone by
            // the time the writer is destroyed, which must not try again.
            testing::immutable_file const guard(path);
            if (!guard.is_set()) GTEST_SKIP() << "files can't be made immutable here";
            // The guard is declared after the writer and so is destroyed before it: the path can
            // be replaced again when the destructor runs, and a second attempt would succeed and
            // show below as changed bytes.
            EXPECT_EQ(raised_by([&] { writer.flush(); }),
                      (raised{"image_file_error", path + ": tiff_image_writer: The file could not be put in place: " +
                                                      std::generic_category().message(EPERM)}));
        }
        // The flush has already reported the failure by throwing, so the destructor has nothing to
        // add.
        EXPECT_EQ(capture.get_lines(), std::vector<std::string>{});
        EXPECT_EQ(file_test::read_file(path), old_bytes);
        // The file that could not be put in place is removed too, so only the old one is left.
        EXPECT_EQ(list_folder(), std::vector<std::string>{"stack.tif"});
    });
}

TEST_F(tiff_image_writer_test, a_write_that_failed_since_the_last_flush_keeps_the_old_file_when_closed) {
    extents_t const extents = {3, 8, 6};
    bytes_t const samples = tiff_test::make_samples(numerical_type::uint8, 3 * 8 * 6, 8);
    bytes_t const old_bytes(100, 0x22);
    // Steps: w writes the next page, f a page out of order (refused), s a
    // flush. The pages the file at the path then holds, 0 for the old file;
    // pages missing that nobody stood by keep it too; either, with a warning.
    struct case_t {
        char const* steps;
        std::uint64_t pages;
        std::uint64_t warnings;
    };
    // A flush accepts the pages written so far, whatever was refused before it. So "wfs" leaves
    // one page at the path, with a warning because two are missing, while in "wfsw" the page after
    // the flush is not covered by it and the old file stays. In "wwwsf" the flush has already put
    // the complete file in place, and the later refusal neither undoes it nor warns. In "wwwf" all
    // pages are written, but the refusal after them keeps the old file.
    case_t const cases[] = {
        {"w", 0, 1},   {"ww", 0, 1},  {"f", 0, 1},    {"wf", 0, 1},    {"fw", 0, 1},
        {"wfs", 1, 1}, {"wsf", 0, 1}, {"wfsw", 0, 1}, {"wwwsf", 3, 0}, {"wwwf", 0, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.steps);
        std::string const path = path_of("stack.tif");
        file_test::write_file(path, old_bytes);
        // Outside the scope of the writer, because the warnings counted below come from its
        // destructor.
        log_capture const capture;
        {
            tiff_image_writer writer(path, image_descriptor(extents, 2, numerical_type::uint8));
            std::uint64_t written = 0;
            for (char const* step = c.steps; *step != 0; ++step) {
                if (*step == 'w') {
                    write_pages(writer, samples, written, written + 1);
                    ++written;
                }
                // Page 0 again, or page 1 first.
                std::uint64_t const wrong = written == 0 ? 1 : 0;
                // The write must throw for the steps to mean what they say. The count of pages
                // written is not raised, so a later w goes on with the right page.
                if (*step == 'f') {
                    EXPECT_THROW(write_pages(writer, samples, wrong, wrong + 1), unsupported_operation_error);
                }
                if (*step == 's') writer.flush();
            }
        }
        // Whichever file won, the other one must be gone.
        EXPECT_EQ(list_folder().size(), 1u);
        EXPECT_EQ(capture.get_lines().size(), c.warnings);
        if (c.pages == 0) {
            EXPECT_EQ(file_test::read_file(path), old_bytes);
            continue;
        }
        tiff_image_reader const reader(path);
        // A file that ends up with one page reads back as an image without a page axis, although
        // the writer was made for a stack.
        EXPECT_EQ(tiff_test::extents_of(reader), (c.pages == 1 ? extents_t{8, 6} : extents_t{c.pages, 8, 6}));
        EXPECT_EQ(tiff_test::read_whole(reader), bytes_t(samples.begin(), samples.begin() + c.pages * 8 * 6));
    }
}

// Writes pages until the file-size limit cuts one off; the file at the
// path must survive it whole, and the writer must not go on.
int cut_a_page_off(std::string const& folder) {
    // Runs in a child process, because the limit and the signal setting hold for the whole process
    // and would disturb the other tests. The result tells the parent how it went: child_passed,
    // child_skipped, or a number that marks the step that failed.
    std::string const path = folder + "/cut.tif";
    bytes_t const old_bytes(1000, 0x33);
    file_test::write_file(path, old_bytes);
    // By default the signal for passing the limit ends the process. Ignored, it lets the write
    // fail with EFBIG instead, which the writer can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit is 65536 bytes, and a page of 64 x 64 float32 samples takes 16384. Four pages use
    // it up without any header, so the sixteen can't all be written.
    rlimit const limit{64 << 10, 64 << 10};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return testing::child_skipped;

    // The start that every refusal must have once a page has failed; the system's reason follows
    // it.
    std::string const broken =
        path + ": tiff_image_writer: The values of the file could not all be written, so the file does not replace "
               "the one at the path: ";
    extents_t const extents = {16, 64, 64};
    bytes_t const samples = tiff_test::make_samples(numerical_type::float32, 16 * 64 * 64, 3);
    {
        tiff_image_writer writer(path, image_descriptor(extents, 2, numerical_type::float32));
        std::uint64_t page = 0;
        for (; page < 16; ++page) {
            try {
                write_pages(writer, samples, page, page + 1);
            } catch (image_file_error const& error) {
                std::string const message = error.what();
                // The system's reason alone: libtiff takes a write it made
                // fail later, as it reads back, for a failed read.
                if (message != path + ": tiff_file: The page can not be written: " + std::strerror(EFBIG)) {
                    std::fprintf(stderr, "unexpected message: %s\n", error.what());
                    return 2;
                }
                // Leaves the number of the page that failed in page, which the checks below build
                // on.
                break;
            }
        }
        // All pages went through, so the limit did not take hold and there is nothing to test.
        if (page == 16) return 3;
        // Each with the reason the page was cut off.
        auto const refuses = [&](auto const& call) {
            raised const error = raised_by(call);
            return error.type == "image_file_error" && error.message.rfind(broken, 0) == 0 &&
                   error.message.ends_with(std::strerror(EFBIG));
        };
        if (!refuses([&] { writer.flush(); })) return 4;
        // This page would be out of order as well. The error asked for is the one about the broken
        // file, so the earlier failure has to be noticed before the order of the pages is checked.
        if (!refuses([&] { write_pages(writer, samples, page + 1, page + 2); })) return 5;
    }
    // The writer has been destroyed by now, and its destructor must not have put the cut file in
    // place either.
    if (file_test::read_file(path) != old_bytes) return 6;
    // The unfinished file has to be removed, so the old one is the only entry allowed.
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        if (entry.path() != path) return 7;
    return testing::child_passed;
}

TEST_F(tiff_image_writer_test, a_page_cut_off_by_a_full_disk_leaves_the_old_file_and_stops_the_writer) {
    testing::expect_child_passes([&] { return cut_a_page_off(folder_.string()); }, "no file-size limit can be set");
}

// On a disk filled to the last block, the file is made but its header can
// not be written: the message gives libtiff's text and the system's reason.
int create_on_a_full_disk(std::string const& folder) {
    // Runs in a child process. The small file system is mounted over the folder, so the filler and
    // the TIFF file below share its few blocks.
    if (!testing::mount_small_file_system(folder.c_str())) return testing::child_skipped;
    std::string const filler = folder + "/filler";
    {
        std::FILE* const stream = std::fopen(filler.c_str(), "wb");
        if (stream == nullptr) return 2;
        std::vector<char> const block(4096, 1);
        // fwrite returns less than a whole block once there is no room left, which ends the loop.
        // The filler is kept, since removing it would free the space again.
        while (std::fwrite(block.data(), 1, block.size(), stream) == block.size()) {
        }
        std::fclose(stream);
    }
    std::string const path = folder + "/full.tif";
    // The constructor itself must throw: the header is written when the file is created, before
    // any page is given.
    raised const error = raised_by([&] { tiff_image_writer(path, image_descriptor(extents_t{8, 6}, 2, numerical_type::uint8)); });
    std::string const expected_start = path + ": tiff_file: The file can not be created: ";
    // Only the start and the end of the message are compared; the text that libtiff puts between
    // them is left open.
    if (error.type != "image_file_error" || error.message.rfind(expected_start, 0) != 0 ||
        !error.message.ends_with(std::string(": ") + std::strerror(ENOSPC))) {
        std::fprintf(stderr, "unexpected: %s %s\n", error.type.c_str(), error.message.c_str());
        return 3;
    }
    // The file that was created but got no header must be gone again, leaving the filler alone.
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        if (entry.path() != filler) return 4;
    return testing::child_passed;
}

TEST_F(tiff_image_writer_test, a_file_a_full_disk_refuses_says_so_with_the_systems_reason) {
    std::filesystem::path const folder = folder_ / "small";
    // The folder must exist before the child can mount on it. It is separate from the test's own
    // folder, so only this part is covered by the small disk.
    std::filesystem::create_directory(folder);
    testing::expect_child_passes([&] { return create_on_a_full_disk(folder.string()); },
                                 "the disk can not be made small here");
}

}  // namespace
}  // namespace nurvel::tiff
