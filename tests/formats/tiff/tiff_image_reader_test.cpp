/*
 * The tests write small TIFF files with tiff_test::write_tiff, read them back through
 * tiff_image_reader and compare the result with the samples that write_tiff returned. Each read is
 * driven by an image_transfer_plan, which pairs offsets in the file with offsets in the
 * destination array. One test takes transfer_array_regions on the same samples in memory as its
 * reference, so that both sides apply the same plan. Others cover a file shortened under an open
 * reader, arguments that are refused, and readers used from several threads, whose findings are
 * checked after the join.
 */
#include "formats/tiff/tiff_image_reader.hpp"

#include <gtest/gtest.h>

#include <nurvel/array.hpp>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "formats/file_test_support.hpp"
#include "formats/tiff/tiff_test_files.hpp"
#include "formats/tiff/tiff_test_reading.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel::tiff {
namespace {

using file_test::raised;
using file_test::raised_by;
using tiff_test::bytes_t;
using tiff_test::extents_t;
using tiff_test::page_options;

class tiff_image_reader_test : public file_test::temporary_folder_test {};

// A tile of zero means strips. With rows_per_strip zero as well, the page is one single strip,
// which is how "strips-all" is asked for.
struct layout_case {
    char const* name;
    std::uint32_t rows_per_strip;
    std::uint32_t tile;
};

// Every storable type in strips of 1, 7 and all rows and in tiles of 16
// and 32 (45 x 37 pages leave partial tiles at both edges), with every
// compression; byte order, BigTIFF, page count and the predictor vary from
// file to file so that each meets every other factor.
TEST_F(tiff_image_reader_test, files_of_every_layout_compression_order_and_type_read_bit_exactly) {
    layout_case const layouts[] = {{"strips-1", 1, 0}, {"strips-7", 7, 0}, {"strips-all", 0, 0},
                                   {"tiles-16", 0, 16}, {"tiles-32", 0, 32}};
    std::uint16_t const compressions[] = {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                                          COMPRESSION_PACKBITS};
    // Counts files over all three loops and is raised before its first use, so the first file has
    // index 1. The remainders and quotients below turn it into the factors that have no loop of
    // their own: index 6, for example, gives "b8" and three pages.
    std::uint32_t index = 0;
    for (numerical_type const type : tiff_test::storable_types) {
        for (auto const& layout : layouts) {
            for (std::uint16_t const compression : compressions) {
                ++index;
                std::string flags = index % 2 == 0 ? "b" : "l";
                if (index % 3 == 0) flags += "8";
                // Runs of three indexes share a page count: 1 and 2 give three pages, 3 to 5 give
                // one, 6 to 8 give three again. Byte order changes at every index, so both orders
                // meet both page counts.
                std::uint32_t const page_count = (index / 3) % 2 == 0 ? 3 : 1;
                page_options page;
                page.type = type;
                page.compression = compression;
                page.rows_per_strip = layout.rows_per_strip;
                page.tile_width = page.tile_height = layout.tile;
                bool const integer = !tiff_test::is_floating(type);
                // The predictor is kept to integers under LZW or deflate, the pairs it is tried
                // with here. Where it is allowed it follows runs of five indexes: on up to 4, off
                // from 5 to 9, on again from 10 to 14.
                if (integer && compression != COMPRESSION_NONE && compression != COMPRESSION_PACKBITS &&
                    (index / 5) % 2 == 0)
                    page.predictor = PREDICTOR_HORIZONTAL;
                std::string const name = std::string(to_string(type)) + "-" + layout.name + "-" +
                                         std::to_string(compression) + "-" + flags + "-p" +
                                         std::to_string(page.predictor) + ".tif";
                SCOPED_TRACE(name);
                std::string const path = path_of(name);
                auto const samples =
                    tiff_test::write_tiff(path, std::vector<page_options>(page_count, page), flags, index * 7);
                tiff_image_reader const reader(path);
                extents_t expected_extents = {37, 45};
                // A file of one page has no page axis: it reads as {37, 45}, while three pages
                // read as {3, 37, 45}.
                if (page_count > 1) expected_extents.insert(expected_extents.begin(), page_count);
                EXPECT_EQ(tiff_test::extents_of(reader), expected_extents);
                // The core rank stays 2 for a stack too: the page axis is counted in the extents
                // but is not part of the image.
                EXPECT_EQ(reader.get_descriptor().get_core_rank(), 2u);
                EXPECT_EQ(reader.get_descriptor().get_data_type(), type);
                EXPECT_EQ(tiff_test::read_whole(reader), tiff_test::concatenate(samples));
                tiff_test::expect_last_page_corner(reader, samples.back(), 3, 5);
            }
        }
    }
}

// Reads block by block give what moving the regions out of whole pages in
// memory gives, byte for byte: strips of one row, of several and of the
// whole page, and tiles, uncompressed (read where they lie, in bands, from
// the bytes read at the open, by pread and from a mapping) and compressed
// (decoded whole, or row by row where a strip is large), in either byte
// order and bit order, for regions that cross blocks and pages, into the
// file's type and others, contiguous or strided.
TEST_F(tiff_image_reader_test, regions_read_block_by_block_agree_with_whole_pages_byte_for_byte) {
    struct file_case {
        char const* name;
        numerical_type type;
        std::uint32_t width;
        std::uint32_t height;
        // Zero here and in tile makes each page one strip. A tile other than zero lays the page
        // out in square tiles.
        std::uint32_t rows_per_strip;
        std::uint32_t tile;
        std::uint16_t compression;
        std::uint16_t predictor;
        char const* flags;
        // Zero in the rows that ask for no special order. In the TIFF format a fill order of 2
        // puts the first bit of a byte in its least significant place, so the reader has to
        // reverse the bits of each byte.
        std::uint16_t fill_order;
        bool strips_last_first = false;
        // Counted from one: 4 moves the fourth strip to the end, and zero, the default, moves
        // none.
        std::uint32_t strip_stored_last = 0;
    };
    // Sizes matter as much as layouts: a page of 1200 x 240 float32 samples takes 1152000 bytes
    // and one of 520 x 130 complex float64 samples 1081600, whereas the 45 x 37 pages are small.
    // Shrinking a large case can move it onto another path of the reader without failing the test.
    file_case const files[] = {
        {"uint16 one-row strips", numerical_type::uint16, 200, 90, 1, 0, COMPRESSION_NONE, 1, "l", 0},
        {"int16 strips big-endian", numerical_type::int16, 200, 90, 7, 0, COMPRESSION_NONE, 1, "b", 0},
        {"float32 strips stored the last first", numerical_type::float32, 200, 90, 4, 0, COMPRESSION_NONE, 1, "l", 0,
         true},
        {"uint16 strips stored the last first, big-endian", numerical_type::uint16, 200, 90, 1, 0, COMPRESSION_NONE,
         1, "b", 0, true},
        {"float64 one strip in bands", numerical_type::float64, 300, 130, 0, 0, COMPRESSION_NONE, 1, "b8", 0},
        // Pages of several windows of a read by pread, in strips that lie
        // one after another.
        {"float32 strips of pages larger than a window", numerical_type::float32, 1200, 240, 4, 0, COMPRESSION_NONE, 1,
         "l", 0},
        // Whole rows in their own type are read a run of such strips at a
        // time: the run ends where a strip lies elsewhere.
        {"float32 strips one after another but the fourth, stored last", numerical_type::float32, 1200, 240, 4, 0,
         COMPRESSION_NONE, 1, "l", 0, false, 4},
        {"complex float32 big-endian", numerical_type::complex_float32, 45, 37, 5, 0, COMPRESSION_NONE, 1, "b", 0},
        {"uint8 filled the other way", numerical_type::uint8, 200, 90, 16, 0, COMPRESSION_NONE, 1, "l", 2},
        {"float32 tiles", numerical_type::float32, 200, 90, 0, 32, COMPRESSION_NONE, 1, "b", 0},
        {"uint16 lzw strips", numerical_type::uint16, 200, 90, 9, 0, COMPRESSION_LZW, 2, "l", 0},
        {"int32 deflate tiles", numerical_type::int32, 200, 90, 0, 48, COMPRESSION_ADOBE_DEFLATE, 1, "b", 0},
        {"complex float64 lzw one strip row by row", numerical_type::complex_float64, 520, 130, 0, 0,
         COMPRESSION_LZW, 1, "b8", 0},
        {"float16 packbits one strip", numerical_type::float16, 45, 37, 0, 0, COMPRESSION_PACKBITS, 1, "l", 0},
    };
    for (auto const& f : files) {
        SCOPED_TRACE(f.name);
        page_options page;
        page.type = f.type;
        page.width = f.width;
        page.height = f.height;
        page.rows_per_strip = f.rows_per_strip;
        page.tile_width = page.tile_height = f.tile;
        page.compression = f.compression;
        page.predictor = f.predictor;
        page.fill_order = f.fill_order;
        page.strips_last_first = f.strips_last_first;
        page.strip_stored_last = f.strip_stored_last;
        std::string const path = path_of("agree.tif");
        std::uint64_t const pages = 3;
        bytes_t const samples =
            tiff_test::concatenate(tiff_test::write_tiff(path, std::vector<page_options>(pages, page), f.flags));
        extents_t const stack = {pages, f.height, f.width};
        array_descriptor const stack_descriptor = make_contiguous_array_descriptor(stack, f.type);
        // This only views the samples, which must therefore outlive it. It is the reference side:
        // the same plans are applied to it in memory.
        const_array_ref const whole(std::span(reinterpret_cast<std::byte const*>(samples.data()), samples.size()),
                                    stack_descriptor);

        // Regions across blocks and pages, one of them read twice, and a row.
        std::uint64_t const h = f.height;
        std::uint64_t const w = f.width;
        // The regions have three axes in the file and four in the array, whose first axis numbers
        // the region. For a page 200 wide and 90 high a region is 2 pages x 48 rows x 71 columns.
        image_transfer_plan across(image_transfer_shape({2, h / 2 + 3, w / 3 + 5}, 3, 4));
        across.add(extents_t{0, h / 4, w / 3}, extents_t{0, 0, 0, 0});
        // The offsets are chosen to end at the edge: with 200 x 90 pages the region starts at row
        // 42 and column 129, so its 48 rows and 71 columns end exactly with the page's last row
        // and column.
        across.add(extents_t{1, h / 2 - 3, w - w / 3 - 5}, extents_t{1, 0, 0, 0});
        // With 200 x 90 pages this covers rows 1 to 48 and columns 2 to 72, and so overlaps the
        // first region, which starts at row 22 and column 66. The samples they share must arrive
        // in both places.
        across.add(extents_t{0, 1, 2}, extents_t{2, 0, 0, 0});
        image_transfer_plan const all = tiff_test::make_whole_plan(stack);
        // A region of one axis only: the page and the row come from the offset alone, and the w -
        // 3 samples from column 3 on run to the end of the row.
        image_transfer_plan row(image_transfer_shape({w - 3}, 3, 1));
        row.add(extents_t{2, h - 2, 3}, extents_t{0});
        struct plan_case {
            char const* name;
            // A reference, so the plans above have to stay alive as long as the table.
            image_transfer_plan const& plan;
            extents_t extents;
        };
        plan_case const plans[] = {
            {"whole", all, stack},
            {"across", across, extents_t{3, 2, h / 2 + 3, w / 3 + 5}},
            {"row", row, extents_t{w - 3}},
        };
        // A held reader serves all the plans, types and paddings in turn, so its later reads meet
        // whatever state the earlier ones left. A fresh reader is made for each read, which is
        // then its first. Both have to give the same bytes.
        for (bool const held : {false, true}) {
            tiff_image_reader const held_reader(path);
            for (auto const& p : plans) {
                // Complex samples are not converted into real ones, so complex files get a complex
                // type as their second destination. For files of float64 or complex float64 the
                // second type is the file's own again.
                bool const complex = f.type == numerical_type::complex_float32 || f.type == numerical_type::complex_float64;
                numerical_type const other = complex ? numerical_type::complex_float64 : numerical_type::float64;
                for (numerical_type const type : {f.type, other}) {
                    SCOPED_TRACE(std::string(p.name) + (held ? " held" : " fresh") + " into " + to_string(type));
                    // Rows padded by 3 elements: nothing goes straight in
                    // then. Both arrays start alike, so untouched elements
                    // compare equal.
                    for (std::uint64_t const padding : {0u, 3u}) {
                        extents_t const& e = p.extents;
                        // Strides are built from the last axis backwards, in elements, and the
                        // padding is added to the innermost extent only. For extents {3, 2, 48,
                        // 71} and padding 3 they become {7104, 3552, 74, 1}, and the array takes 3
                        // * 7104 = 21312 elements. With a single axis the loop does not run, and
                        // the padding changes nothing.
                        std::vector<std::int64_t> strides(e.size(), 1);
                        for (std::size_t k = e.size() - 1; k > 0; --k)
                            strides[k - 1] = strides[k] * static_cast<std::int64_t>(e[k] + (k == e.size() - 1 ? padding : 0));
                        std::uint64_t const elements = static_cast<std::uint64_t>(strides[0]) * e[0];
                        std::vector<std::byte> expected(elements * get_size(type), std::byte{0x3c});
                        std::vector<std::byte> got = expected;
                        array_descriptor const descriptor(e, strides, 0, type);
                        // The reference goes through the same descriptor and plan as the reader,
                        // so the comparison below also covers the gaps between rows: a reader that
                        // wrote into the padding would be caught.
                        transfer_array_regions(whole, array_ref(std::span(expected), descriptor), p.plan);
                        tiff_image_reader const fresh_reader(path);
                        tiff_image_reader const& reader = held ? held_reader : fresh_reader;
                        reader.read(array_ref(std::span(got), descriptor), p.plan);
                        ASSERT_EQ(got, expected) << "padding " << padding;
                    }
                }
            }
        }
    }
}

// A reader's first read takes the stored rows by pread, never from a
// mapping: a file cut since the reader was made is refused, not a fault.
TEST_F(tiff_image_reader_test, a_file_cut_after_its_reader_was_made_is_refused_by_its_first_read) {
    page_options page;
    page.width = 300;
    page.height = 200;
    page.rows_per_strip = 10;
    std::string const path = path_of("cut.tif");
    // The type varies the destination, not the file, whose page options stay the same: one read is
    // into the file's own type, the other has to convert. Both must fail alike.
    for (numerical_type const type : {numerical_type::uint16, numerical_type::float32}) {
        SCOPED_TRACE(to_string(type));
        tiff_test::write_tiff(path, {page, page});
        tiff_image_reader const reader(path);
        // The file is shortened in place, so a reader that has it open sees the cut. Two pages of
        // 300 x 200 two-byte samples need 240000 bytes for their samples alone, so 120000 can't
        // hold them.
        std::filesystem::resize_file(path, 120000);
        array target = make_array(make_contiguous_array_descriptor(extents_t{2, 200, 300}, type));
        raised const failure = raised_by([&] { reader.read(array_ref(target), tiff_test::make_whole_plan({2, 200, 300})); });
        EXPECT_EQ(failure.type, "image_file_format_error");
        // Searching backwards from position 0 can match only at the start, so this checks a
        // prefix. What follows "Read error" is left open.
        EXPECT_EQ(failure.message.rfind(path + ": tiff_file: A block of the page can not be decoded: Read error", 0), 0u)
            << failure.message;
    }
}

TEST_F(tiff_image_reader_test, one_page_reads_as_an_image_and_several_as_a_stack_height_first) {
    page_options page;
    // Width and height differ, so exchanged axes would show.
    page.width = 200;
    page.height = 300;
    std::string const single = path_of("single.tif");
    tiff_test::write_tiff(single, {page});
    EXPECT_EQ(tiff_test::extents_of(tiff_image_reader(single)), (extents_t{300, 200}));
    std::string const stack = path_of("stack.tif");
    tiff_test::write_tiff(stack, {page, page, page});
    EXPECT_EQ(tiff_test::extents_of(tiff_image_reader(stack)), (extents_t{3, 300, 200}));
}

TEST_F(tiff_image_reader_test, regions_of_several_pages_convert_into_another_type) {
    page_options page;
    page.width = 20;
    page.height = 10;
    page.type = numerical_type::uint16;
    // Rows 2 to 5 are the last row of the first strip, rows 0 to 2, and the whole second strip,
    // rows 3 to 5, so the region begins inside a strip and crosses into the next.
    page.rows_per_strip = 3;
    std::string const path = path_of("convert.tif");
    // Big-endian, so on a little-endian machine the values have to be swapped before they are
    // converted. The samples returned are in the machine's own order, which is why they can be
    // copied into a uint16 below as they are.
    auto const samples = tiff_test::write_tiff(path, {page, page, page, page}, "b");
    tiff_image_reader const reader(path);
    // Rows 2 to 5, columns 4 to 11 of pages 1 to 3, into a [3, 4, 8] float64
    // array.
    array target = make_array(make_contiguous_array_descriptor(extents_t{3, 4, 8}, numerical_type::float64));
    image_transfer_plan plan(image_transfer_shape({3, 4, 8}, 3, 3));
    plan.add(extents_t{1, 2, 4}, extents_t{0, 0, 0});
    reader.read(array_ref(target), plan);
    auto const* const values = reinterpret_cast<double const*>(target.get_data());
    for (std::uint64_t p = 0; p < 3; ++p)
        for (std::uint64_t r = 0; r < 4; ++r)
            for (std::uint64_t c = 0; c < 8; ++c) {
                std::uint16_t expected;
                // The first value of the array, for example, is row 2, column 4 of page 1: sample
                // 2 * 20 + 4 = 44, at byte 88 of samples[1].
                std::memcpy(&expected, samples[p + 1].data() + ((2 + r) * 20 + 4 + c) * 2, 2);
                ASSERT_EQ(values[(p * 4 + r) * 8 + c], expected) << p << " " << r << " " << c;
            }
}

TEST_F(tiff_image_reader_test, refuses_plans_and_destinations_that_do_not_fit) {
    page_options page;
    std::string const path = path_of("plain.tif");
    tiff_test::write_tiff(path, {page, page});
    tiff_image_reader const reader(path);
    // This array fits the file's extents, so the refusals and the empty plan below depend on the
    // one argument that differs.
    array target = make_array(make_contiguous_array_descriptor(extents_t{2, 37, 45}, numerical_type::uint16));
    EXPECT_EQ(raised_by([&] { reader.read(array_ref(), tiff_test::make_whole_plan({2, 37, 45})); }),
              (raised{"invalid_argument", "The array is not initialized."}));
    // The file has pages 0 and 1, so a region on page 2 lies just past the end.
    image_transfer_plan outside(image_transfer_shape({37, 45}, 3, 3));
    outside.add(extents_t{2, 0, 0}, extents_t{0, 0, 0});
    EXPECT_EQ(raised_by([&] { reader.read(array_ref(target), outside); }).type, "out_of_range");
    // A plan without regions reads nothing, whatever its ranks.
    EXPECT_EQ(raised_by([&] { reader.read(array_ref(target), image_transfer_plan(image_transfer_shape({1}, 3, 3))); }),
              (raised{"none", ""}));

    // Complex samples do not convert into real arrays.
    page.type = numerical_type::complex_float32;
    std::string const complex = path_of("complex.tif");
    tiff_test::write_tiff(complex, {page});
    tiff_image_reader const complex_reader(complex);
    // The extents are those of the page, which leaves the data type as the only reason to refuse.
    array real = make_array(make_contiguous_array_descriptor(extents_t{37, 45}, numerical_type::float32));
    EXPECT_EQ(raised_by([&] { complex_reader.read(array_ref(real), tiff_test::make_whole_plan({37, 45})); }),
              (raised{"unsupported_operation_error",
                      "image_region_transfer: The values of the file can not be converted into the data type asked "
                      "for: The file holds complex_float32 values, which are not converted into real float32 values: "
                      "read them into complex_float32 or complex_float64, and take the part or the magnitude wanted "
                      "from there"}));
}

TEST_F(tiff_image_reader_test, concurrent_reads_of_one_reader_each_get_their_pages) {
    page_options page;
    page.width = 64;
    page.height = 48;
    // 48 rows in strips of 5 make ten strips, the last with 3 rows.
    page.rows_per_strip = 5;
    page.compression = COMPRESSION_LZW;
    std::string const path = path_of("shared.tif");
    auto const samples = tiff_test::write_tiff(path, std::vector<page_options>(6, page));
    tiff_image_reader const reader(path);
    std::vector<std::thread> threads;
    // One counter for each thread. Separate int elements may be written at the same time without a
    // lock, which would not hold for the packed bits of a vector of bool.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run. Everything else is captured by reference and must stay in place until the join.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // In each round the four threads read four different pages, and over the rounds
                // each thread passes through all six, so mixed-up pages would show as mismatches.
                std::uint64_t const p = static_cast<std::uint64_t>((t + round) % 6);
                array target = make_array(make_contiguous_array_descriptor(extents_t{48, 64}, numerical_type::uint16));
                // The region has two axes in a file of three: it covers rows and columns, and the
                // page is given by the offset in the file.
                image_transfer_plan plan(image_transfer_shape({48, 64}, 3, 2));
                plan.add(extents_t{p, 0, 0}, extents_t{0, 0});
                reader.read(array_ref(target), plan);
                auto const* const data = reinterpret_cast<unsigned char const*>(target.get_data());
                if (bytes_t(data, data + samples[p].size()) != samples[p]) ++mismatches[t];
            }
        });
    }
    // The counters may be read only after every thread has ended.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// A batch of one compressed movie makes a reader on each worker, and the
// next batch makes them again: readers made one after another on several
// threads, each reading pages converted (so that it decodes them into the
// memory it keeps, which readers gone before left, holding their pages'
// samples), each get their pages' values.
TEST_F(tiff_image_reader_test, readers_made_one_after_another_on_several_threads_each_get_their_pages_converted) {
    for (std::uint16_t const compression : {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_LZW}) {
        SCOPED_TRACE(compression);
        page_options page;
        page.width = 64;
        page.height = 48;
        page.rows_per_strip = 5;
        page.compression = compression;
        std::string const path = path_of("movie-" + std::to_string(compression) + ".tif");
        auto const samples = tiff_test::write_tiff(path, std::vector<page_options>(6, page));
        std::vector<int> mismatches(4, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 10; ++round) {
                    // Made anew in each round and destroyed at its end, so readers come and go on
                    // one thread while others are at work on the same file.
                    tiff_image_reader const reader(path);
                    // The two pages are three apart modulo six and so always differ: thread 3 in
                    // round 9 reads page 0, then page 3. The second read can't pass by returning
                    // what the first one left.
                    for (std::uint64_t p : {std::uint64_t(t + round) % 6, std::uint64_t(t + round + 3) % 6}) {
                        array target =
                            make_array(make_contiguous_array_descriptor(extents_t{48, 64}, numerical_type::float32));
                        image_transfer_plan plan(image_transfer_shape({48, 64}, 3, 2));
                        plan.add(extents_t{p, 0, 0}, extents_t{0, 0});
                        reader.read(array_ref(target), plan);
                        auto const* const read_back = reinterpret_cast<float const*>(target.get_data());
                        for (std::uint64_t i = 0; i < 48 * 64; ++i) {
                            std::uint16_t expected = 0;
                            std::memcpy(&expected, samples[p].data() + 2 * i, 2);
                            // A float32 holds every uint16 value exactly, so the comparison needs
                            // no tolerance.
                            if (read_back[i] != static_cast<float>(expected)) {
                                ++mismatches[t];
                                // Stopping at the first wrong sample counts a bad page once, so
                                // the counter gives the number of bad pages.
                                break;
                            }
                        }
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(mismatches, std::vector<int>(4, 0));
    }
}

}  // namespace
}  // namespace nurvel::tiff
