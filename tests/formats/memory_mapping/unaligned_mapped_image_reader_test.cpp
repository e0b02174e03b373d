/*
 * Checks a reader that takes images and stacks of images from values stored at byte offsets their
 * type can't be addressed at. The tests write filler bytes and known values to a file, open a
 * reader on its path or on a file already open, and read into an array through a transfer plan. A
 * plan pairs an origin in the file with one in the array, for regions of one shape. Results are
 * compared with the values written, and refusals with their type or full message.
 */
#include "formats/memory_mapping/unaligned_mapped_image_reader.hpp"

#include <gtest/gtest.h>

#include <nurvel/array.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "formats/file_test_support.hpp"
#include "io/probed_image_file.hpp"

namespace nurvel {
namespace {

using file_test::raised;
using file_test::raised_by;

// Hands back the path of the file it writes, so that a call can stand directly as a reader's first
// argument.
class unaligned_mapped_image_reader_test : public file_test::temporary_folder_test {
protected:
    // Filler bytes, then the values as stored (host order unless swapped).
    template <class value>
    std::string write_values(char const* name, std::uint64_t byte_offset, std::vector<value> const& values,
                             bool swapped = false, std::uint64_t trailing = 0) {
        // What stays 0x5A is the trailing part, as the bytes before the values become 0xA5. A
        // reader that starts too early or runs too far takes in filler and the comparison fails.
        // With offset 7 and six int16 values the file has 7 + 12 = 19 bytes.
        std::vector<unsigned char> bytes(byte_offset + values.size() * sizeof(value) + trailing, 0x5A);
        std::fill_n(bytes.begin(), byte_offset, 0xA5);
        for (std::size_t i = 0; i < values.size(); ++i) {
            unsigned char* const word = bytes.data() + byte_offset + i * sizeof(value);
            std::memcpy(word, &values[i], sizeof(value));
            // Reverses one whole element, which is the other byte order for a scalar. A complex
            // value would also have its two parts exchanged, so swapped needs a scalar type.
            if (swapped) std::reverse(word, word + sizeof(value));
        }
        std::string const path = path_of(name);
        file_test::write_file(path, bytes);
        return path;
    }
};

// The core rank is fixed at 2: two extents make one image, three a stack along the first axis.
image_descriptor make_descriptor(std::vector<std::uint64_t> const& extents, numerical_type type) {
    return image_descriptor(extents, 2, type);
}

// Reads the file as one region at origin zero into a contiguous array. The type may differ from
// the file's, and the reader then converts, but it must match the template argument: the last copy
// takes count * sizeof(value) bytes whatever the type says.
template <class value>
std::vector<value> read_whole(image_reader const& reader, numerical_type type) {
    auto const extents = reader.get_descriptor().get_extents();
    std::vector<std::uint64_t> const shape(extents.begin(), extents.end());
    array target = make_array(make_contiguous_array_descriptor(shape, type));
    image_transfer_plan plan(image_transfer_shape(shape, shape.size(), shape.size()));
    std::vector<std::uint64_t> const zero(shape.size(), 0);
    plan.add(zero, zero);
    reader.read(array_ref(target), plan);
    std::uint64_t count = 1;
    for (auto extent : shape) count *= extent;
    std::vector<value> values(count);
    std::memcpy(values.data(), target.get_data(), count * sizeof(value));
    return values;
}

// Offset 7 is odd for two-byte values, and 1026 is 2 past a multiple of 4 for four-byte ones. The
// second reader must also swap and convert to float64 in the same read, and accept three bytes
// behind the values.
TEST_F(unaligned_mapped_image_reader_test, reads_values_at_offsets_their_type_can_not_be_addressed_at) {
    std::vector<std::int16_t> const shorts{1, -2, 300, -400, 5000, -6000};
    unaligned_mapped_image_reader const odd(write_values("odd", 7, shorts), make_descriptor({2, 3}, numerical_type::int16),
                                            7, byte_order::little_endian, image_metadata());
    EXPECT_EQ(read_whole<std::int16_t>(odd, numerical_type::int16), shorts);

    // These are exact in float32, 3e8 being 1171875 * 256, so the float64 results can be compared
    // for equality.
    std::vector<float> const floats{0.5f, -1.25f, 3e8f, -7.0f};
    unaligned_mapped_image_reader const swapped(write_values("swapped", 1026, floats, true, 3),
                                                make_descriptor({2, 2}, numerical_type::float32), 1026,
                                                byte_order::big_endian, image_metadata());
    EXPECT_EQ(read_whole<double>(swapped, numerical_type::float64), (std::vector<double>{0.5, -1.25, 3e8, -7.0}));
}

// The file has 3 + 6 * 2 = 15 bytes, so {2, 3} at offset 3 fits to the last byte. The file is
// opened before the rank is judged: {6} gives the rank message on a file that exists and
// image_file_error on a missing one.
TEST_F(unaligned_mapped_image_reader_test, refuses_what_it_can_not_read_after_mapping_the_file) {
    std::string const path = write_values<std::int16_t>("six", 3, {1, 2, 3, 4, 5, 6});
    std::string const missing = path_of("missing");
    auto const open = [](std::string const& file, std::vector<std::uint64_t> extents, std::uint64_t offset) {
        // Returns a call for raised_by to make later, with its own copies of the arguments. The
        // core rank is 1 throughout, yet {2, 3} is accepted: the number of extents decides.
        return [=] {
            unaligned_mapped_image_reader(file, image_descriptor(extents, 1, numerical_type::int16), offset,
                                          byte_order::little_endian, image_metadata());
        };
    };
    raised const rank{"invalid_argument",
                      "unaligned_mapped_image_reader: The values are neither an image nor a stack of them."};
    auto const too_short = [&path](std::string const& reach) {
        return raised{"image_file_format_error",
                      path + ": unaligned_mapped_image_reader: The file is shorter than the values it is said to "
                             "hold: It holds 15 bytes, and the values reach " + reach + "."};
    };
    std::string const past = "past the largest offset a file can have";
    EXPECT_EQ(raised_by(open(path, {6}, 3)), rank);
    EXPECT_EQ(raised_by(open(path, {1, 1, 2, 3}, 3)), rank);
    EXPECT_EQ(raised_by(open(missing, {6}, 3)).type, "image_file_error");
    EXPECT_EQ(raised_by(open(path, {2, 3}, 3)), (raised{"none", ""}));
    // 12 bytes from offset 4 end at 16, one past the file. In the next two the offset itself lies
    // past the end: 16 + 2 = 18 and 1000 + 2 = 1002.
    EXPECT_EQ(raised_by(open(path, {2, 3}, 4)), too_short("over 16 bytes"));
    EXPECT_EQ(raised_by(open(path, {1, 1}, 16)), too_short("over 18 bytes"));
    EXPECT_EQ(raised_by(open(path, {1, 1}, 1000)), too_short("over 1002 bytes"));
    // Sizes that pass 64 bits must be refused, not wrapped. 2^62 * 4 values would wrap to 0 and
    // look like an empty image; (2^64 - 1) * 2 bytes would wrap to 2^64 - 2, and the offset of 3
    // brings that round to 1, inside the file.
    EXPECT_EQ(raised_by(open(path, {std::uint64_t{1} << 62, 4}, 3)), too_short(past));
    EXPECT_EQ(raised_by(open(path, {~std::uint64_t{0}, 1}, 3)), too_short(past));
}

// A stack of no pages passes the length check whatever its pages state; a
// read must then not make a buffer of one such page (2^62 bytes here).
TEST_F(unaligned_mapped_image_reader_test, reads_a_stack_of_no_pages_without_a_buffer_of_its_stated_page) {
    std::uint64_t const huge = std::uint64_t{1} << 30;
    // Zero pages reach no further than the offset, so a file of 3 + 4 = 7 bytes is long enough
    // here.
    unaligned_mapped_image_reader const reader(write_values<std::int16_t>("no-pages", 3, {1, 2}),
                                               image_descriptor(std::vector<std::uint64_t>{0, huge, huge}, 2,
                                                                numerical_type::float32),
                                               3, byte_order::little_endian, image_metadata());
    image_transfer_plan plan(image_transfer_shape({0, 3, 3}, 3, 3));
    plan.add(std::vector<std::uint64_t>{0, 0, 0}, std::vector<std::uint64_t>{0, 0, 0});
    std::vector<float> target(1, -1.0f);
    array_descriptor const descriptor =
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{0, 3, 3}, numerical_type::float32);
    EXPECT_EQ(raised_by([&] { reader.read(array_ref(std::as_writable_bytes(std::span(target)), descriptor), plan); }),
              (raised{"none", ""}));
}

// The regions have two axes and the file three, so their shape lines up with the file's last axes
// and each region stays within one page. The int8 values are converted to int16 on the way.
TEST_F(unaligned_mapped_image_reader_test, reads_the_touched_rows_of_the_touched_pages_of_a_stack) {
    // 3 pages of 10 rows of 4 int8 values: value = page * 40 + row * 4 + column.
    std::vector<std::int8_t> values(120);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>(i);
    unaligned_mapped_image_reader const reader(write_values("stack", 5, values),
                                               image_descriptor(std::vector<std::uint64_t>{3, 10, 4}, 2,
                                                                numerical_type::int8),
                                               5, byte_order::little_endian, image_metadata());
    // Rows 5 to 9 of page 0 (two regions), and row 0 of page 2.
    image_transfer_plan plan(image_transfer_shape({3, 4}, 3, 2));
    // Rows 5 to 7 go to array rows 0 to 2 and rows 7 to 9 to array rows 3 to 5, so one plan reads
    // row 7 into two places.
    plan.add(std::vector<std::uint64_t>{0, 5, 0}, std::vector<std::uint64_t>{0, 0});
    plan.add(std::vector<std::uint64_t>{0, 7, 0}, std::vector<std::uint64_t>{3, 0});
    image_transfer_plan row(image_transfer_shape({1, 4}, 3, 2));
    std::vector<std::int16_t> target(6 * 4, -1);
    array_descriptor const descriptor =
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{6, 4}, numerical_type::int16);
    reader.read(array_ref(std::as_writable_bytes(std::span(target)), descriptor), plan);
    row.add(std::vector<std::uint64_t>{2, 0, 0}, std::vector<std::uint64_t>{2, 0});
    // Has to follow the first read: it replaces array row 2, which held file row 7 (28 to 31),
    // with row 0 of page 2 (80 to 83).
    reader.read(array_ref(std::as_writable_bytes(std::span(target)), descriptor), row);
    std::vector<std::int16_t> expected;
    for (int r : {5, 6, 7}) for (int c = 0; c < 4; ++c) expected.push_back(static_cast<std::int16_t>(r * 4 + c));
    for (int i = 0; i < 4; ++i) expected[8 + i] = static_cast<std::int16_t>(80 + i);
    for (int r : {7, 8, 9}) for (int c = 0; c < 4; ++c) expected.push_back(static_cast<std::int16_t>(r * 4 + c));
    EXPECT_EQ(target, expected);
}

// A refusal must come before the first value is stored. Three refused reads and one without
// regions leave the target at -1, and the read after them shows that the reader still works.
TEST_F(unaligned_mapped_image_reader_test, refused_reads_move_nothing) {
    unaligned_mapped_image_reader const reader(write_values<float>("four", 2, {1, 2, 3, 4, 5, 6, 7, 8}),
                                               make_descriptor({2, 2}, numerical_type::complex_float32), 2,
                                               byte_order::little_endian, image_metadata());
    std::vector<float> target(8, -1);
    auto const bytes = std::as_writable_bytes(std::span(target));
    array_descriptor const real = make_contiguous_array_descriptor(std::vector<std::uint64_t>{2, 2}, numerical_type::float32);
    array_descriptor const small =
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{1, 1}, numerical_type::complex_float32);
    image_transfer_plan plan(image_transfer_shape({1, 1}, 2, 2));
    plan.add(std::vector<std::uint64_t>{1, 1}, std::vector<std::uint64_t>{0, 0});
    image_transfer_plan outside(image_transfer_shape({1, 1}, 2, 2));
    outside.add(std::vector<std::uint64_t>{2, 0}, std::vector<std::uint64_t>{0, 0});
    EXPECT_EQ(raised_by([&] { reader.read(array_ref(bytes, real), plan); }),
              (raised{"unsupported_operation_error",
                      "image_region_transfer: The values of the file can not be converted into the data type asked "
                      "for: The file holds complex_float32 values, which are not converted into real float32 values: "
                      "read them into complex_float32 or complex_float64, and take the part or the magnitude wanted "
                      "from there"}));
    EXPECT_EQ(raised_by([&] { reader.read(array_ref(bytes, small), outside); }),
              (raised{"out_of_range", "image_region_offsets: A region does not fit where it is placed."}));
    EXPECT_EQ(raised_by([&] { reader.read(array_ref(), plan); }), (raised{"invalid_argument", "The array is not initialized."}));
    reader.read(array_ref(bytes, small), image_transfer_plan(image_transfer_shape({1, 1}, 2, 2)));
    EXPECT_EQ(target, std::vector<float>(8, -1));
    reader.read(array_ref(bytes, small), plan);
    // The eight floats are four complex values, and element {1, 1} is the last of them, with the
    // parts 7 and 8.
    EXPECT_EQ(target[0], 7);
    EXPECT_EQ(target[1], 8);
}

// The reader made from the path supplies the expected rows, and the one given an open file must
// agree in both byte orders. The latter must also notice at a read that the file has shrunk since
// it was opened.
TEST_F(unaligned_mapped_image_reader_test, a_reader_of_an_open_file_reads_its_rows_by_pread_and_refuses_a_file_cut_short) {
    std::vector<std::int16_t> values(3 * 4 * 4);
    // Runs from -3000 to 47 * 257 - 3000 = 9079, within int16.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(i * 257 - 3000);
    image_descriptor const stack = make_descriptor({3, 4, 4}, numerical_type::int16);
    // Rows 1 and 2 of image 2, and row 3 of image 0, into float32.
    image_transfer_plan plan(image_transfer_shape({2, 4}, 3, 2));
    plan.add(std::vector<std::uint64_t>{2, 1, 0}, std::vector<std::uint64_t>{0, 0});
    image_transfer_plan last_row(image_transfer_shape({1, 4}, 3, 2));
    last_row.add(std::vector<std::uint64_t>{0, 3, 0}, std::vector<std::uint64_t>{2, 0});
    array_descriptor const rows =
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{3, 4}, numerical_type::float32);
    // The values lie past what is read whole at the open, so that the rows
    // are read from the file itself.
    std::uint64_t const offset = probed_image_file::most_bytes_read_whole + 7;
    // By the message below, the offset is 65616 - 2 * 32 - 9 = 65543, odd and so unaligned for
    // int16.
    for (bool const swapped : {false, true}) {
        byte_order const order = swapped ? byte_order::big_endian : byte_order::little_endian;
        std::string const path = write_values(swapped ? "swapped" : "host", offset, values, swapped, 1);
        unaligned_mapped_image_reader const mapped(path, stack, offset, order, image_metadata());
        unaligned_mapped_image_reader const opened(path, probed_image_file::open(path), stack, offset, order,
                                                   image_metadata());
        auto const read_rows = [&](image_reader const& reader) {
            std::vector<float> target(12, -1);
            reader.read(array_ref(std::as_writable_bytes(std::span(target)), rows), plan);
            reader.read(array_ref(std::as_writable_bytes(std::span(target)), rows), last_row);
            return target;
        };
        std::vector<float> const expected = read_rows(mapped);
        // Index 36 is image 2, row 1, column 0; index 15 is the last value of image 0. This ties
        // the rows to the written values before they serve as the measure for the other reader.
        EXPECT_EQ(expected[0], static_cast<float>(values[2 * 16 + 4])) << swapped;
        EXPECT_EQ(expected[11], static_cast<float>(values[15])) << swapped;
        EXPECT_EQ(read_rows(opened), expected) << swapped;
        EXPECT_EQ(read_whole<std::int16_t>(opened, numerical_type::int16), values) << swapped;

        // Cut within image 2: image 0 is still read, image 2 no longer.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(offset + 2 * 32 + 9)), 0);
        // The cut leaves 73 bytes of values: images 0 and 1, then row 0 and one byte of row 1 of
        // image 2. Row 3 of image 0 ends at byte 32 and is unaffected.
        std::vector<float> target(12, -1);
        opened.read(array_ref(std::as_writable_bytes(std::span(target)), rows), last_row);
        EXPECT_EQ(target[8], static_cast<float>(values[12])) << swapped;
        // The length asked for is that of the rows touched, not of the stack: row 2 of image 2
        // ends at 65543 + 64 + 24 = 65631, the stack at 65639.
        EXPECT_EQ(raised_by([&] { read_rows(opened); }),
                  (raised{"image_file_format_error",
                          path + ": unaligned_mapped_image_reader: The file is shorter than the values it is said "
                                 "to hold: It holds 65616 bytes, and the values reach over 65631 bytes."}))
            << swapped;
    }
}

}  // namespace
}  // namespace nurvel
