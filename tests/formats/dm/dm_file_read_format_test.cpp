/*
 * Writes DM files byte by byte, opens them through the DM read format and compares the values,
 * extents, reader class or error with what was written. Most tests go through the fixture, which
 * puts the bytes into a temporary folder and opens them by path; others build the probe
 * themselves, to control whether the file is read whole into memory or read from disk. Two
 * properties of a file recur as test axes: its size against the limit for reading it whole, and
 * the alignment of its first value, which decides the reader class. Errors are compared by type
 * and mostly by their exact message, so rewording a message in the parser breaks tests here. The
 * last tests read stored fixtures, and are skipped where those are absent.
 */
#include "formats/dm/dm_file_formats.hpp"

#include <gtest/gtest.h>

#include <nurvel/array.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_file_probe.hpp>

#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "formats/dm/dm_format_factories.hpp"
#include "formats/dm/dm_header.hpp"
#include "formats/dm/dm_image_location.hpp"
#include "formats/dm/dm_tag_tree.hpp"
#include "formats/dm/dm_test_file.hpp"
#include "formats/file_test_support.hpp"
#include "formats/memory_mapping/mapped_image_reader.hpp"
#include "formats/memory_mapping/unaligned_mapped_image_reader.hpp"
#include "io/probed_image_file.hpp"
#include "support/child_process.hpp"

namespace nurvel::dm {
namespace {

using dm_test::bytes_t;
using dm_test::bytes_of;
using dm_test::datum;
using dm_test::dm_file_writer;
using dm_test::entry;
using dm_test::group;
using dm_test::image_group;
using dm_test::thumbnail_group;
using dm_test::thumbnails_naming;
using dm_test::words_t;
using file_test::raised;
using file_test::raised_by;
using extents_t = std::vector<std::uint64_t>;

// The score expected of a file that can not be read as DM at all, as against the -1024 of one that
// can but has another extension.
constexpr int int_min = std::numeric_limits<int>::min();

// Ties the helpers to the test's temporary folder. They are public because the free template
// check_reads_bit_exactly calls open_written on the test it is given.
class dm_file_read_format_test : public file_test::temporary_folder_test {
public:
    std::string write(std::string const& name, bytes_t const& bytes) {
        std::string const path = path_of(name);
        file_test::write_file(path, bytes);
        return path;
    }

    // The probe is a temporary that ends with this call, so the reader returned has to work
    // without it.
    static std::shared_ptr<image_reader> open(std::string const& path) {
        return dm_file_read_format().open(image_file_probe(path));
    }

    // Each call writes to the same name, so a test that needs two files at once has to call write
    // with names of its own.
    std::shared_ptr<image_reader> open_written(bytes_t const& bytes) { return open(write("image.dm4", bytes)); }

    // The name ends in .dm3 for files of version 4 too; opening goes by the bytes and not by the
    // extension.
    raised open_raises(bytes_t const& bytes) {
        std::string const path = write("refused.dm3", bytes);
        return raised_by([&] { open(path); });
    }
};

// Every value of the file, read into a contiguous array of the file's type.
bytes_t read_all(image_reader const& reader) {
    // The shape and the type come from the reader's own descriptor, so the read converts nothing
    // and the bytes can be compared with the values written.
    auto const& descriptor = reader.get_descriptor();
    auto const extents = descriptor.get_extents();
    extents_t const shape(extents.begin(), extents.end());
    array target = make_array(make_contiguous_array_descriptor(shape, descriptor.get_data_type()));
    // One transfer of the full shape, added once at offset zero in both the file and the array,
    // covers the whole image.
    image_transfer_plan plan(image_transfer_shape(shape, shape.size(), shape.size()));
    extents_t const zero(shape.size(), 0);
    plan.add(zero, zero);
    reader.read(array_ref(target), plan);
    // Starts as the bytes of one value and is multiplied by each extent: int16 values of extents
    // 2, 2, 3 give 2 * 12 = 24 bytes.
    std::uint64_t count = get_size(descriptor.get_data_type());
    for (auto extent : shape) count *= extent;
    auto const* const data = reinterpret_cast<unsigned char const*>(target.get_data());
    return bytes_t(data, data + count);
}

// Copied into a vector so that it compares with a list. The slowest axis comes first, the reverse
// of the order in the file's Dimensions group.
extents_t extents_of(image_reader const& reader) {
    auto const extents = reader.get_descriptor().get_extents();
    return extents_t(extents.begin(), extents.end());
}

// Values of distinct bit patterns, none of them a NaN of a float type.
template <typename T>
std::vector<T> make_values(std::size_t count) {
    // Integers step by 37 and wrap in narrow types: value 5 is 90 + 185 = 275, which is 19 as
    // uint8. As 37 is odd, the first 256 values differ even in 8 bits. The fractions of the
    // floating point values are sums of powers of two, so the small values used here are held
    // exactly.
    std::vector<T> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>)
            values[i] = T(static_cast<typename T::value_type>(i) + 0.25f, -static_cast<typename T::value_type>(i) * 3);
        else if constexpr (std::is_floating_point_v<T>)
            values[i] = static_cast<T>(i) * T(-1.5) + T(0.125);
        else
            values[i] = static_cast<T>(0x5A + 37 * i);
    }
    return values;
}

// The unit in which bytes are swapped. A complex value is two numbers, each in the file's byte
// order; swapping all 8 bytes of a complex float32 at once would also exchange its real and
// imaginary parts.
template <typename T>
std::size_t component_size_of() {
    if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>)
        return sizeof(T) / 2;
    else
        return sizeof(T);
}

// A file of a thumbnail and then the image of the values, whose first value
// lies at the byte offset of that remainder modulo 16.
template <typename T>
bytes_t write_image_file(dm_file_writer const& writer, std::int64_t data_type, std::vector<std::int64_t> const& dimensions,
                         words_t const& encoding, std::vector<T> const& values, std::uint64_t remainder,
                         std::uint64_t& data_offset) {
    // The values as the file holds them, in the writer's byte order, which also serves as the
    // pattern to search for in the finished file.
    bytes_t stored;
    for (T const& value : values) {
        bytes_t const bytes = bytes_of(value, writer.is_little_endian(), component_size_of<T>());
        stored.insert(stored.end(), bytes.begin(), bytes.end());
    }
    // The list holds the thumbnail at index 0 and the image at index 1, and the Thumbnails group
    // names index 0, so a reader that takes the first image blindly fails.
    auto const make = [&](std::uint64_t filler) {
        return writer.write({group("ImageList", {thumbnail_group(writer),
                                                 image_group(writer, data_type, dimensions, encoding, stored, filler)}),
                             thumbnails_naming(writer, {0})});
    };
    // A first file without filler shows where the values fall, and the filler then moves them on.
    // With a first offset of 1234, which is 2 modulo 16, and a wanted remainder of 1, the filler
    // is (1 + 16 - 2) % 16 = 15, and the values land at 1249, which is 1 modulo 16. Adding 16
    // keeps the unsigned difference from going below zero.
    std::uint64_t const first_offset = dm_file_writer::find_value(make(0), stored);
    std::uint64_t const filler = (remainder + 16 - first_offset % 16) % 16;
    bytes_t file = make(filler);
    // Searched again and not computed, so that the caller's check of the remainder tests the file
    // as it really is.
    data_offset = dm_file_writer::find_value(file, stored);
    return file;
}

// Host-order bytes of the values, as a read into the file's type gives them.
template <typename T>
bytes_t host_bytes(std::vector<T> const& values) {
    // Only the order within memory matters here: whatever the file's byte order, a read has to end
    // in the host's.
    bytes_t bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// An image of 3 columns and 2 rows and a stack of 2 of them, in versions 3
// and 4, in both byte orders, at an aligned and at an odd offset.
template <typename T>
void check_reads_bit_exactly(dm_file_read_format_test& test, std::int64_t data_type, numerical_type type,
                             words_t const& element, std::uint64_t element_words_per_value) {
    // Makes 24 files for each data type: 2 versions, 2 byte orders, image or stack, and 3
    // remainders.
    for (std::uint32_t version : {3u, 4u}) {
        for (bool little : {true, false}) {
            for (bool stack : {false, true}) {
                // Remainder 0 is aligned for all the types used, up to the 16 bytes of a complex
                // float64; 1 and 7 are aligned only for types of one byte.
                for (std::uint64_t remainder : {0u, 1u, 7u}) {
                    SCOPED_TRACE("data type " + std::to_string(data_type) + ", version " + std::to_string(version) +
                                 (little ? ", little" : ", big") + (stack ? ", stack" : ", image") + ", offset mod 16 " +
                                 std::to_string(remainder));
                    dm_file_writer const writer(version, little);
                    std::vector<std::int64_t> const dimensions = stack ? std::vector<std::int64_t>{3, 2, 2}
                                                                        : std::vector<std::int64_t>{3, 2};
                    // The product of the dimensions chosen above, 3 * 2 * 2 or 3 * 2; the two have
                    // to be changed together.
                    std::size_t const count = stack ? 12 : 6;
                    auto const values = make_values<T>(count);
                    // The encoding is 20, the words of one element, and the number of elements.
                    // For the stack of complex float32 that is 20, 6, 24: 12 values of two
                    // elements each.
                    words_t encoding{20};
                    encoding.insert(encoding.end(), element.begin(), element.end());
                    encoding.push_back(count * element_words_per_value);
                    std::uint64_t offset = 0;
                    bytes_t const file =
                        write_image_file(writer, data_type, dimensions, encoding, values, remainder, offset);
                    // Checks the helper and not the reader: with another remainder the
                    // expectations on the reader's class would test the wrong case.
                    ASSERT_EQ(offset % 16, remainder);
                    auto const reader = test.open_written(file);
                    ASSERT_NE(reader, nullptr);
                    EXPECT_EQ(reader->get_descriptor().get_data_type(), type);
                    EXPECT_EQ(reader->get_descriptor().get_core_rank(), 2u);
                    // The file states columns first, and the reader gives them last: 3, 2, 2
                    // becomes 2, 2, 3, the number of images in front. The core rank stays 2 for a
                    // stack.
                    EXPECT_EQ(extents_of(*reader), stack ? (extents_t{2, 2, 3}) : (extents_t{2, 3}));
                    // Measured against the whole value, not its component: a complex float32 needs
                    // an offset that is a multiple of 8, though its floats need only 4.
                    bool const aligned = offset % sizeof(T) == 0;
                    // Exactly one of the two casts has to succeed. The class depends on alignment
                    // alone; a file in the other byte order, whose values must be swapped, still
                    // gets the mapped reader when it is aligned.
                    EXPECT_EQ(std::dynamic_pointer_cast<mapped_image_reader>(reader) != nullptr, aligned);
                    EXPECT_EQ(std::dynamic_pointer_cast<unaligned_mapped_image_reader>(reader) != nullptr, !aligned);
                    EXPECT_EQ(read_all(*reader), host_bytes(values));
                }
            }
        }
    }
}

TEST_F(dm_file_read_format_test, reads_every_accepted_data_type_bit_exactly) {
    // In real files complex values are arrays of floats and integers are
    // arrays of their own codes; the reader looks only at the byte size.
    check_reads_bit_exactly<std::int16_t>(*this, 1, numerical_type::int16, {2}, 1);
    check_reads_bit_exactly<float>(*this, 2, numerical_type::float32, {6}, 1);
    // Each value is two elements of code 6, so the length written is twice the number of values.
    check_reads_bit_exactly<std::complex<float>>(*this, 3, numerical_type::complex_float32, {6}, 2);
    check_reads_bit_exactly<std::uint8_t>(*this, 6, numerical_type::uint8, {10}, 1);
    check_reads_bit_exactly<std::int32_t>(*this, 7, numerical_type::int32, {3}, 1);
    check_reads_bit_exactly<std::int8_t>(*this, 9, numerical_type::int8, {9}, 1);
    check_reads_bit_exactly<std::uint16_t>(*this, 10, numerical_type::uint16, {4}, 1);
    check_reads_bit_exactly<std::uint32_t>(*this, 11, numerical_type::uint32, {5}, 1);
    check_reads_bit_exactly<double>(*this, 12, numerical_type::float64, {7}, 1);
    // Here one element of seven words describes the whole complex value, so the length is the
    // number of values, unlike for the complex float32 above.
    check_reads_bit_exactly<std::complex<double>>(*this, 13, numerical_type::complex_float64, {15, 0, 2, 0, 7, 0, 7}, 1);
    // Data type 14 is given as uint8, the same as data type 6, though the elements are of another
    // code.
    check_reads_bit_exactly<std::uint8_t>(*this, 14, numerical_type::uint8, {8}, 1);
}


// An image of that many columns and rows of int16 values, all 0.
entry int16_image(dm_file_writer const& writer, std::int64_t columns, std::int64_t rows) {
    // Counts values, while the stored data is twice that in bytes: 3 columns and 2 rows give 6
    // values and 12 bytes.
    auto const count = static_cast<std::uint64_t>(columns * rows);
    return image_group(writer, 1, {columns, rows}, {20, 2, count}, bytes_t(2 * count, 0));
}

TEST_F(dm_file_read_format_test, reads_the_first_image_that_is_no_thumbnail) {
    dm_file_writer const writer(3, true);
    // The three images differ in both extents, so the extents alone tell which was read: 2, 3 for
    // the first, 4, 5 for the second and 6, 7 for the third.
    entry const a = int16_image(writer, 3, 2);
    entry const b = int16_image(writer, 5, 4);
    entry const c = int16_image(writer, 7, 6);
    auto const list = [&](std::vector<entry> images) { return group("ImageList", std::move(images)); };
    // Each case gives the root entries and the extents of the image to be chosen. With thumbnails
    // 1 and 0 named, in that order, the third image is read; indices -1 and 5 name nothing, so the
    // first is. An index counts only inside a group within Thumbnails: an ImageIndex directly in
    // it is passed over. A plain datum in the list is no image and is skipped.
    struct case_t {
        std::string label;
        std::vector<entry> root;
        extents_t extents;
    } const cases[] = {
        {"thumbnail first", {list({a, b}), thumbnails_naming(writer, {0})}, {4, 5}},
        {"no thumbnails group", {list({a, b})}, {2, 3}},
        {"several images", {list({a, b, c}), thumbnails_naming(writer, {0})}, {4, 5}},
        {"thumbnail last", {thumbnails_naming(writer, {2}), list({a, b, c})}, {2, 3}},
        {"two thumbnails", {list({a, b, c}), thumbnails_naming(writer, {1, 0})}, {6, 7}},
        {"thumbnail index out of the list", {list({a, b}), thumbnails_naming(writer, {-1, 5})}, {2, 3}},
        {"a datum first in the list", {list({writer.integer("x", 1), b})}, {4, 5}},
        {"a datum named Thumbnails", {datum("Thumbnails", {3}, {0, 0, 0, 0}), list({a, b})}, {2, 3}},
        {"a thumbnail without index",
         {list({a, b}), group("Thumbnails", {group("", {}), writer.integer("ImageIndex", 0)})},
         {2, 3}},
        {"a later list is not looked at", {list({b}), list({a})}, {4, 5}},
    };
    for (auto const& c : cases) {
        auto const reader = open_written(writer.write(c.root));
        EXPECT_EQ(extents_of(*reader), c.extents) << c.label;
    }
}

TEST_F(dm_file_read_format_test, refuses_images_it_can_not_find_or_read) {
    dm_file_writer const writer(4, false);
    // Makes the image the only one in the file and names no thumbnails, so nothing but the image
    // itself can cause the refusal.
    auto const file_of = [&](entry image) {
        return writer.write({group("ImageList", {std::move(image)})});
    };
    // Takes the entries of ImageData as given, so a case can leave one out, replace it or give it
    // the wrong kind.
    auto const image_with = [&](std::vector<entry> image_data) {
        return file_of(group("", {group("ImageData", std::move(image_data))}));
    };
    // These dimensions and the data below agree for data type 1: 3 * 2 values of 2 bytes are the
    // 12 bytes stored. A case that swaps out one entry therefore fails for that entry.
    entry const dimensions = group("Dimensions", {writer.integer("", 3), writer.integer("", 2)});
    entry const data = datum("Data", {20, 2, 6}, bytes_t(12, 0));
    auto const format_error = [](std::string message) { return raised{"image_file_format_error", message}; };
    auto const unsupported = [](std::string message) { return raised{"unsupported_operation_error", message}; };
    // The messages are joined from these pieces and compared whole, so the spaces and full stops
    // at their ends count.
    std::string const located = "dm::locate_image: ";
    std::string const not_read = "dm::get_data_type: The image states a data type that is not read: ";
    std::string const axes = " axes, where only images of two and stacks of them of three are read.";
    std::string const wrong_size = located + "The values of the image are not the size its extents and data type make.";
    // Cases on the number of axes keep the product right: one axis of 6, or 3, 2, 1, 1, still
    // makes the 12 bytes, so only the rank is wrong. Extents of 2^32 and 2^30 of float32 make 2^64
    // bytes, one more than 64 bits can hold, and are refused like any wrong size. Eight bytes of
    // 0xFF as an extent must be reported as too large, not taken for -1.
    struct case_t {
        std::string label;
        bytes_t file;
        raised expected;
    } const cases[] = {
        {"no image list", writer.write({group("ImageLists")}), format_error(located + "The file has no group ImageList.")},
        {"image list a datum", writer.write({writer.integer("ImageList", 0)}),
         format_error(located + "The file has no group ImageList.")},
        {"only thumbnails",
         writer.write({group("ImageList", {int16_image(writer, 1, 1), int16_image(writer, 1, 1)}),
                       thumbnails_naming(writer, {0, 1})}),
         format_error(located + "The file holds no image but thumbnails.")},
        {"empty image list", writer.write({group("ImageList")}),
         format_error(located + "The file holds no image but thumbnails.")},
        {"thumbnail index of no integer",
         writer.write({group("ImageList", {int16_image(writer, 1, 1)}),
                       group("Thumbnails", {group("", {datum("ImageIndex", {6}, {0, 0, 0, 0})})})}),
         format_error("dm::read_integer: The entry ImageIndex does not hold a single integer.")},
        {"no image data", file_of(group("", {group("ImageTags")})), format_error(located + "The file has no group ImageData.")},
        {"no data type", image_with({dimensions, data}), format_error(located + "The image has no datum DataType.")},
        {"data type a group", image_with({group("DataType"), dimensions, data}),
         format_error(located + "The image has no datum DataType.")},
        {"data type a string", image_with({datum("DataType", {18, 1}, {'1'}), dimensions, data}),
         format_error("dm::read_integer: The entry DataType does not hold a single integer.")},
        {"no dimensions", image_with({writer.integer("DataType", 1), data}),
         format_error(located + "The file has no group Dimensions.")},
        {"no data", image_with({writer.integer("DataType", 1), dimensions}),
         format_error(located + "The image has no datum Data.")},
        {"data a group", image_with({writer.integer("DataType", 1), dimensions, group("Data")}),
         format_error(located + "The image has no datum Data.")},
        {"data type 4", image_with({writer.integer("DataType", 4), dimensions, data}), unsupported(not_read + "4.")},
        {"data type -1", image_with({writer.integer("DataType", -1), dimensions, data}), unsupported(not_read + "-1.")},
        {"data type 0", image_with({writer.integer("DataType", 0), dimensions, data}), unsupported(not_read + "0.")},
        {"data type 39", image_with({writer.integer("DataType", 39), dimensions, data}), unsupported(not_read + "39.")},
        {"packed complex", image_with({writer.integer("DataType", 5), dimensions, data}),
         unsupported("dm::get_data_type: The image holds packed complex values, which are not read.")},
        {"rgb 8", image_with({writer.integer("DataType", 8), dimensions, data}),
         unsupported("dm::get_data_type: The image holds RGB values, which are not read.")},
        {"rgb 23", image_with({writer.integer("DataType", 23), dimensions, data}),
         unsupported("dm::get_data_type: The image holds RGB values, which are not read.")},
        {"one axis", image_with({writer.integer("DataType", 1), group("Dimensions", {writer.integer("", 6)}), data}),
         unsupported(located + "The image is of 1" + axes)},
        {"no axis", image_with({writer.integer("DataType", 1), group("Dimensions"), data}),
         unsupported(located + "The image is of 0" + axes)},
        {"four axes",
         image_with({writer.integer("DataType", 1),
                     group("Dimensions", {writer.integer("", 3), writer.integer("", 2), writer.integer("", 1),
                                          writer.integer("", 1)}),
                     data}),
         unsupported(located + "The image is of 4" + axes)},
        {"negative extent",
         image_with({writer.integer("DataType", 1), group("Dimensions", {writer.integer("", -3), writer.integer("", 2)}),
                     data}),
         format_error(located + "The image states a negative extent.")},
        {"extent of no integer",
         image_with({writer.integer("DataType", 1), group("Dimensions", {writer.integer("", 3), group("")}), data}),
         format_error("dm::read_integer: The entry  does not hold a single integer.")},
        {"extent too large",
         image_with({writer.integer("DataType", 1),
                     group("Dimensions", {writer.integer("", 3), datum("", {12}, bytes_t(8, 0xFF))}), data}),
         format_error("dm::read_integer: The datum  holds an integer too large to read.")},
        {"data a byte short", image_with({writer.integer("DataType", 1), dimensions, datum("Data", {20, 10, 11}, bytes_t(11, 0))}),
         format_error(wrong_size)},
        {"data a byte long", image_with({writer.integer("DataType", 1), dimensions, datum("Data", {20, 10, 13}, bytes_t(13, 0))}),
         format_error(wrong_size)},
        {"extents that overflow",
         image_with({writer.integer("DataType", 2),
                     group("Dimensions", {writer.integer("", 1ll << 32, 11), writer.integer("", 1ll << 30, 11)}), data}),
         format_error(wrong_size)},
    };
    // Compares the type and the message together; the label tells which case failed.
    for (auto const& c : cases) EXPECT_EQ(open_raises(c.file), c.expected) << c.label;
}

// The size must match to the byte: 512 * 256 * 4 = 524288 is read and 524287 is refused. The data
// is encoded as elements of one byte, so that its length can be a number that no count of floats
// would give.
TEST_F(dm_file_read_format_test, reads_a_float_image_of_256_by_512_and_refuses_one_byte_less) {
    dm_file_writer const writer(4, true);
    auto const file = [&](std::uint64_t bytes) {
        return writer.write({group("ImageList", {image_group(writer, 2, {512, 256}, {20, 10, bytes}, bytes_t(bytes, 0))})});
    };
    EXPECT_EQ(extents_of(*open_written(file(524288))), (extents_t{256, 512}));
    EXPECT_EQ(open_raises(file(524287)),
              (raised{"image_file_format_error",
                      "dm::locate_image: The values of the image are not the size its extents and data type make."}));
}

TEST_F(dm_file_read_format_test, propagates_the_errors_of_the_mapping_and_of_the_parser) {
    // Only the type is compared here and for the empty file below, which has no header to parse
    // and so fails as a file error and not as a format error.
    EXPECT_EQ(raised_by([&] { open(path_of("missing.dm3")); }).type, "image_file_error");
    EXPECT_EQ(open_raises({}).type, "image_file_error");
    bytes_t version_2 = dm_file_writer(3, true).write({});
    // The version is a big-endian word of four bytes at the start of the file, so its last byte,
    // at index 3, turns 3 into 2.
    version_2[3] = 2;
    EXPECT_EQ(open_raises(version_2),
              (raised{"image_file_format_error", "dm::parse_header: The file is of version 2, where only 3 and 4 are read."}));
}

// With a stack of no images, the extents of an image may be as large as
// 64-bit values go: the file holds no value, and none is reached.
TEST_F(dm_file_read_format_test, opens_an_empty_stack_of_huge_images) {
    // The extents 2^40, 2^40 and 0 make no values, but the product of the first two is 2^80. An
    // overflow check that gives up before it meets the 0 would refuse these files.
    for (std::uint32_t version : {3u, 4u}) {
        dm_file_writer const writer(version, true);
        std::int64_t const huge = std::int64_t{1} << 40;
        // Float values one byte apart: one of the two is not aligned, so
        // both readers are met.
        for (std::uint64_t filler : {0u, 1u}) {
            // Both uint8, which is aligned anywhere, and float32, which is aligned for at most one
            // of the two fillers.
            for (std::int64_t data_type : {6, 2}) {
                bytes_t const file = writer.write({group(
                    "ImageList", {image_group(writer, data_type, {huge, huge, 0}, {20, 10, 0}, {}, filler, 11)})});
                // Declared outside the macro, which runs its statement in a block of its own, so
                // the reader can be looked at afterwards.
                std::shared_ptr<image_reader> reader;
                ASSERT_NO_THROW(reader = open_written(file)) << data_type;
                EXPECT_EQ(extents_of(*reader), (extents_t{0, std::uint64_t{1} << 40, std::uint64_t{1} << 40}));
            }
        }
    }
}

// Every shorter prefix of a valid file is refused as a broken DM file.
TEST_F(dm_file_read_format_test, refuses_every_truncation_of_a_valid_file) {
    // Version 3 is written little-endian and version 4 big-endian, so two files cover both. They
    // hold only four values because every length is parsed and nearly every one is written out and
    // opened, which grows quickly with the size.
    for (std::uint32_t version : {3u, 4u}) {
        dm_file_writer const writer(version, version == 3);
        std::uint64_t offset = 0;
        bytes_t const file = write_image_file(writer, 2, {2, 2}, {20, 6, 4}, make_values<float>(4), 1, offset);
        // Without this, a file refused for some other reason would make every prefix pass.
        ASSERT_NO_THROW(open_written(file));
        for (std::size_t length = 0; length < file.size(); ++length) {
            bytes_t const prefix(file.begin(), file.begin() + static_cast<long>(length));
            auto const* const data = reinterpret_cast<std::byte const*>(prefix.data());
            // The same steps as an open, run on memory: the header gives the layout and byte order
            // for the tags, and the image is then located in their tree. A prefix may fail at any
            // of the three.
            raised const parsed = raised_by([&] {
                dm_header const header = parse_header(data, prefix.size());
                tag_node const root = parse_tags(data, prefix.size(), header);
                locate_image(root, data, prefix.size(), header.get_byte_order());
            });
            EXPECT_EQ(parsed.type, "image_file_format_error") << length << ": " << parsed;
            // An empty file is left out because opening it fails before the parser runs, with
            // another type of error.
            if (length > 0) {
                raised const opened = open_raises(prefix);
                // Opening has to fail with the very message of the parse from memory, so both find
                // the same fault first.
                EXPECT_EQ(opened, parsed) << length;
            }
        }
    }
}

// The file with zeros after its tree, which no parse looks at, so that it
// is too large to be read whole at the open and is read from the file.
bytes_t padded_past_read_whole(bytes_t file) {
    // One byte more than the limit, because a file of exactly the limit is still read whole. A
    // file that is already larger keeps its size.
    file.resize(std::max<std::size_t>(file.size(), probed_image_file::most_bytes_read_whole + 1), 0);
    return file;
}

// The values of one region of the reader's image, read into an array of
// the region's shape and of that type.
bytes_t read_region(image_reader const& reader, numerical_type type, extents_t const& shape,
                    extents_t const& file_offset) {
    // The type may differ from the file's, in which case the reader converts while it reads; the
    // byte count below follows the requested type.
    array target = make_array(make_contiguous_array_descriptor(shape, type));
    image_transfer_plan plan(image_transfer_shape(shape, shape.size(), shape.size()));
    // The first offset is the region's start in the file, slowest axis first; the second is its
    // place in the array, which holds nothing but the region.
    plan.add(file_offset, extents_t(shape.size(), 0));
    reader.read(array_ref(target), plan);
    std::uint64_t count = get_size(type);
    for (auto extent : shape) count *= extent;
    auto const* const data = reinterpret_cast<unsigned char const*>(target.get_data());
    return bytes_t(data, data + count);
}

// Whether the process maps a file at that path, from its map list.
bool is_mapped(std::string const& path) {
    // Linux lists each mapping on a line that ends in the path of its file, so comparing the ends
    // is enough. A file deleted while mapped gets a suffix there and would not be found.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
    return false;
}

TEST_F(dm_file_read_format_test, a_file_read_whole_reads_as_the_same_file_mapped) {
    // A stack of 2 images of 24 x 32 float32 values: 6 KiB, read whole.
    std::vector<std::int64_t> const dimensions{32, 24, 2};
    auto const values = make_values<float>(32 * 24 * 2);
    // Shape and offset run image, row, column. The region of the second image takes rows 3 to 7
    // and columns 11 to 17; the one across both takes rows 20 to 23 and columns 29 to 31, the last
    // corner of each image, so a read past an image's edge would show.
    struct read_case {
        std::string label;
        numerical_type type;
        extents_t shape;
        extents_t offset;
    } const reads[] = {
        {"whole, own type", numerical_type::float32, {2, 24, 32}, {0, 0, 0}},
        {"whole, into float64", numerical_type::float64, {2, 24, 32}, {0, 0, 0}},
        {"region of the second image", numerical_type::float32, {1, 5, 7}, {1, 3, 11}},
        {"region across both images, into int32", numerical_type::int32, {2, 4, 3}, {0, 20, 29}},
    };
    for (std::uint32_t version : {3u, 4u}) {
        for (bool little : {true, false}) {
            // With float32 values, remainder 0 leads to the mapped reader and remainder 1 to the
            // unaligned one.
            for (std::uint64_t remainder : {0u, 1u}) {
                dm_file_writer const writer(version, little);
                std::uint64_t offset = 0;
                bytes_t const file = write_image_file(writer, 2, dimensions, {20, 6, values.size()}, values, remainder,
                                                      offset);
                // Keeps the test honest if the limit is ever lowered: the small file must really
                // be one that is read whole.
                ASSERT_LE(file.size(), probed_image_file::most_bytes_read_whole);
                opened_image_file_probe const small(write("small.dm4", file));
                opened_image_file_probe const large(write("large.dm4", padded_past_read_whole(file)));
                // If both files took the same path, the comparisons below would hold without
                // testing anything.
                ASSERT_TRUE(small.get_file()->is_read_whole());
                ASSERT_FALSE(large.get_file()->is_read_whole());
                auto const read_whole = dm_file_read_format().open(small.get());
                auto const mapped = dm_file_read_format().open(large.get());
                bool const aligned = remainder == 0;
                for (auto const& reader : {read_whole, mapped}) {
                    // The reader's class follows the alignment of the values and not where the
                    // bytes come from, so the two files must agree on it.
                    EXPECT_EQ(std::dynamic_pointer_cast<mapped_image_reader>(reader) != nullptr, aligned);
                    EXPECT_EQ(extents_of(*reader), (extents_t{2, 24, 32}));
                }
                // The file read whole is compared with the values written, and the mapped one then
                // only with it. The converted reads thus check that both paths agree, not which
                // result a conversion should give.
                EXPECT_EQ(read_all(*read_whole), host_bytes(values));
                for (auto const& c : reads)
                    EXPECT_EQ(read_region(*read_whole, c.type, c.shape, c.offset),
                              read_region(*mapped, c.type, c.shape, c.offset))
                        << c.label << ", version " << version << (little ? ", little" : ", big") << ", offset mod 16 "
                        << remainder;
            }
        }
    }
}

TEST_F(dm_file_read_format_test, a_small_file_is_read_as_it_was_opened_and_never_mapped) {
    dm_file_writer const writer(4, true);
    auto const values = make_values<float>(16 * 8);
    std::vector<float> changed = values;
    // The change of 1000 alters every value, so one value taken from the overwritten file is
    // enough to fail the comparison below.
    for (float& value : changed) value += 1000;
    for (std::uint64_t remainder : {0u, 1u}) {
        SCOPED_TRACE("offset mod 16 " + std::to_string(remainder));
        std::uint64_t offset = 0;
        bytes_t const file = write_image_file(writer, 2, {16, 8}, {20, 6, 128}, values, remainder, offset);
        std::string const path = write("small.dm4", file);
        // Opened before the file is overwritten and read only afterwards; this order is the point
        // of the test.
        auto const reader = open(path);
        // The same tree over other values, written over the file in place.
        std::uint64_t changed_offset = 0;
        // With the same tree, size and offset, a reader that went back to the disk would meet no
        // error, just the changed values.
        bytes_t const other =
            write_image_file(writer, 2, {16, 8}, {20, 6, 128}, changed, remainder, changed_offset);
        ASSERT_EQ(other.size(), file.size());
        file_test::write_file(path, other);
        // The old values can only come from the bytes taken when the file was opened.
        EXPECT_EQ(read_all(*reader), host_bytes(values));
        EXPECT_FALSE(is_mapped(path));

        // A file too large to be read whole is not mapped by a fresh reader
        // either; a held one of aligned values reads from its mapping, which
        // the check sees.
        std::string const large_path = write("large.dm4", padded_past_read_whole(file));
        // The same reader is used for two reads, and the order of reads and checks matters. After
        // the first there must be no mapping; the second makes one when the values are aligned.
        // With remainder 1 the reader is the unaligned one, and the file stays unmapped after
        // both.
        auto const large = open(large_path);
        EXPECT_EQ(read_all(*large), host_bytes(values));
        EXPECT_FALSE(is_mapped(large_path));
        EXPECT_EQ(read_all(*large), host_bytes(values));
        EXPECT_EQ(is_mapped(large_path), remainder == 0);
    }
}

TEST_F(dm_file_read_format_test, a_small_file_cut_short_before_it_was_read_whole_is_refused_as_that_prefix) {
    dm_file_writer const writer(3, false);
    std::uint64_t offset = 0;
    bytes_t const file = write_image_file(writer, 2, {16, 8}, {20, 6, 128}, make_values<float>(128), 1, offset);
    std::string const path = write("whole.dm3", file);
    // In the header, in the tags, in the values, and in the tags after them.
    for (std::uint64_t const count : {std::uint64_t{10}, offset / 2, offset + 100, std::uint64_t{file.size() - 1}}) {
        // The values fill 512 bytes from their offset, so a cut 100 bytes past it lies among them,
        // and a cut at half the offset lies in the tags before.
        SCOPED_TRACE("cut at " + std::to_string(count));
        ASSERT_LT(count, file.size());
        bytes_t const prefix(file.begin(), file.begin() + static_cast<long>(count));
        // What a file of just those bytes gives when opened in the usual way; the cut file has to
        // be refused with the same type and message.
        raised const expected = open_raises(prefix);
        ASSERT_EQ(expected.type, "image_file_format_error") << expected;

        // The size taken at the open is the whole file's, and the read that
        // followed gave the prefix: the file was cut in between.
        int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        // Only the size is set, to that of the whole file, so that it disagrees with the smaller
        // count of bytes held.
        image_file_identity identity;
        identity.size = file.size();
        std::unique_ptr<std::byte[]> contents(new std::byte[count]);
        std::memcpy(contents.get(), prefix.data(), count);
        opened_image_file_probe const probe(
            path, std::make_shared<probed_image_file const>(descriptor, identity, std::move(contents), count));
        // The parse has to stop at the bytes that were read and not at the size in the identity,
        // which would lead it past the end of the buffer.
        EXPECT_EQ(raised_by([&] { dm_file_read_format().open(probe.get()); }), expected);
    }
}

// A file of many windows of tags, before the values and after them, with a
// name longer than most windows.
bytes_t write_file_of_many_tags(dm_file_writer const& writer, std::vector<float> const& values,
                                std::vector<std::int64_t> const& dimensions, int tags = 6000) {
    // Copied in the host's byte order, so the writer has to use that order too; both callers pass
    // a little-endian one.
    bytes_t stored(values.size() * sizeof(float));
    std::memcpy(stored.data(), values.data(), stored.size());
    // Each such group ends in a datum whose name alone is 60000 bytes, after many short tags.
    // Names and data sizes so unlike each other make the tags straddle the windows at many places.
    auto const many = [&](std::string const& name, int count) {
        std::vector<entry> data;
        for (int i = 0; i < count; ++i) data.push_back(writer.integer("Value " + std::to_string(i), i));
        data.push_back(datum(std::string(60000, 'n'), {18, 5}, bytes_t(5, 's')));
        return group(name, std::move(data));
    };
    return writer.write({many("Before", tags),
                         group("ImageList", {image_group(writer, 2, dimensions, {20, 6, values.size()}, stored, 1)}),
                         many("After", tags)});
}

TEST_F(dm_file_read_format_test, a_large_file_is_parsed_from_its_own_bytes_as_from_memory) {
    // Three images of 64 x 64, or 12288 values and 49152 bytes, lie between the two groups of
    // tags.
    auto const values = make_values<float>(3 * 64 * 64);
    // Tags read in windows, and so many that most are read from a mapping.
    for (auto const& [version, tags] : {std::pair{3u, 6000}, std::pair{4u, 6000}, std::pair{4u, 40000}}) {
        SCOPED_TRACE("version " + std::to_string(version) + ", tags " + std::to_string(tags));
        dm_file_writer const writer(version, true);
        bytes_t const file = write_file_of_many_tags(writer, values, {64, 64, 3}, tags);
        // Far beyond the limit, so the open can not answer from a copy of the whole file.
        ASSERT_GT(file.size(), 4 * probed_image_file::most_bytes_read_whole);
        auto const* const data = reinterpret_cast<std::byte const*>(file.data());
        dm_header const header = parse_header(data, file.size());
        // The reference: the same bytes parsed from memory.
        located_image const expected =
            locate_image(parse_tags(data, file.size(), header), data, file.size(), header.get_byte_order());
        // Confirms that the parse from memory found the true values before the file is opened; 4
        // is the size of a float.
        ASSERT_EQ(std::memcmp(file.data() + expected.get_data_offset(), values.data(), values.size() * 4), 0);
        // From here on the tags are read from the file, and the reader must give the same extents
        // and values.
        auto const reader = open_written(file);
        EXPECT_EQ(extents_of(*reader), (extents_t{3, 64, 64}));
        EXPECT_EQ(read_all(*reader), host_bytes(values));
    }
}

// Cut while it is parsed: the size taken at the probe is the whole file's.
TEST_F(dm_file_read_format_test, a_large_file_cut_short_before_its_tags_are_parsed_is_refused) {
    dm_file_writer const writer(4, true);
    bytes_t const file = write_file_of_many_tags(writer, make_values<float>(3 * 64 * 64), {64, 64, 3});
    std::string const path = write("cut.dm4", file);
    // Runs in a child because touching a mapped page past the end of a shortened file raises
    // SIGBUS, which would end the whole test program.
    testing::expect_child_passes(
        [&] {
            // The probe has to come before the truncation: it then holds the full size, while the
            // file on disk is already shorter.
            image_file_probe const probe(path);
            // The last 70000 bytes hold the whole 60000-byte name at the end of the group After
            // and some short tags before it. The cut thus falls among the tags after the image,
            // whose values stay complete.
            if (::truncate(path.c_str(), static_cast<off_t>(file.size() - 70000)) != 0) return 1;
            // The codes 1 and 2 tell a failed truncation from a wrong outcome.
            raised const outcome = raised_by([&] { dm_file_read_format().open(probe); });
            if (outcome != raised{"image_file_format_error", "dm::parse_tags: The tags of the file run past its end."})
                return 2;
            return testing::child_passed;
        },
        "");
}

TEST_F(dm_file_read_format_test, scores_by_signature_and_extension) {
    bytes_t const version_3 = dm_file_writer(3, true).write({group("ImageList")});
    bytes_t const version_4 = dm_file_writer(4, false).write({group("ImageList")});
    // Each of the broken headers differs from a good one in a single byte. In version 3 the byte
    // order ends at index 11 and the two flags follow at 12 and 13; version 4 has a length 4 bytes
    // wider, which puts its flags at 16 and 17.
    bytes_t flag_2 = version_3;
    flag_2[12] = 2;
    bytes_t second_flag_2 = version_4;
    second_flag_2[17] = 2;
    bytes_t order_2 = version_3;
    order_2[11] = 2;
    bytes_t version_5 = version_3;
    version_5[3] = 5;
    // A signature needs 14 bytes in version 3 and 18 in version 4: one byte less scores the
    // minimum, and exactly that many are enough, though no tag follows. The extension is compared
    // without regard to case and need not match the version, but one that is neither dm3 nor dm4
    // costs 1024.
    struct case_t {
        std::string name;
        bytes_t bytes;
        int score;
    } const cases[] = {
        {"a.dm3", version_3, 0},
        {"a.dm4", version_3, 0},
        {"b.DM4", version_4, 0},
        {"a.dat", version_3, -1024},
        {"noextension", version_4, -1024},
        {"a.dm5", version_4, -1024},
        {"short.dm3", bytes_t(version_3.begin(), version_3.begin() + 13), int_min},
        {"exact.dm3", bytes_t(version_3.begin(), version_3.begin() + 14), 0},
        {"short.dm4", bytes_t(version_4.begin(), version_4.begin() + 17), int_min},
        {"exact.dm4", bytes_t(version_4.begin(), version_4.begin() + 18), 0},
        {"three.dm3", bytes_t(version_3.begin(), version_3.begin() + 3), int_min},
        {"empty.dm3", {}, int_min},
        {"flag.dm3", flag_2, int_min},
        {"flag.dm4", second_flag_2, int_min},
        {"order.dm3", order_2, int_min},
        {"version.dm3", version_5, int_min},
    };
    dm_file_read_format format;
    for (auto const& c : cases)
        EXPECT_EQ(format.get_suitability(image_file_probe(write(c.name, c.bytes))), c.score) << c.name;
    // A file that can not be opened is scored like an unreadable one; no error leaves the call.
    EXPECT_EQ(format.get_suitability(image_file_probe(path_of("missing.dm3"))), int_min);
    EXPECT_EQ(format.get_name(), "DM");
    EXPECT_EQ(make_dm_file_read_format()->get_name(), "DM");
}

TEST_F(dm_file_read_format_test, is_chosen_by_the_shared_selector) {
    // Goes through the shared selector and not the format itself, so it also covers the format's
    // registration. The name image.dat shows that a foreign extension lowers the score without
    // ruling the format out.
    dm_file_writer const writer(3, false);
    bytes_t const file = writer.write({group("ImageList", {int16_image(writer, 3, 2)})});
    for (std::string const name : {"image.dm3", "image.dat"}) {
        auto const reader = image_file_read_format_selector::get_shared()->open(write(name, file));
        ASSERT_NE(reader, nullptr) << name;
        EXPECT_EQ(extents_of(*reader), (extents_t{2, 3})) << name;
    }
}

// The values of a NumPy file of format 1 or 2: the bytes after its header.
bytes_t read_npy_values(std::string const& path) {
    // Gives no bytes when the signature is missing or the stated header runs past the end, so the
    // caller has to check for an empty result before it trusts a comparison.
    bytes_t const bytes = file_test::read_file(path);
    if (bytes.size() < 10 || std::memcmp(bytes.data(), "\x93NUMPY", 6) != 0) return {};
    std::uint64_t header_end = 0;
    // The header's length is little-endian, in two bytes at index 8 for format 1 and in four for
    // format 2. A format 1 header of 118 bytes, stored as 0x76 0x00, puts the values at 10 + 118 =
    // 128. The highest of the four bytes is widened before its shift, as 24 places could overflow
    // an int.
    if (bytes[6] == 1)
        header_end = 10 + (bytes[8] | (bytes[9] << 8));
    else if (bytes.size() >= 12)
        header_end = 12 + (bytes[8] | (bytes[9] << 8) | (bytes[10] << 16) | (static_cast<std::uint64_t>(bytes[11]) << 24));
    if (header_end > bytes.size()) return {};
    return bytes_t(bytes.begin() + static_cast<long>(header_end), bytes.end());
}

// The folder comes from a macro that the build has to define.
std::filesystem::path const fixtures = std::filesystem::path(NURVEL_FIXTURES_DIR) / "dm";

TEST(dm_fixtures, read_as_an_independent_reader_does) {
    if (!std::filesystem::exists(fixtures)) GTEST_SKIP() << "No DM fixtures in " << fixtures;
    struct case_t {
        std::string name;
        numerical_type type;
        extents_t extents;
    } const cases[] = {
        {"image-int16.dm3", numerical_type::int16, {2, 2}},
        {"stack-float32.dm4", numerical_type::float32, {2, 2, 2}},
        {"image-complex128.dm4", numerical_type::complex_float64, {2, 2}},
    };
    // The type and extents are checked against the table because only the value bytes are taken
    // from the NumPy file; what its header says of them is not looked at.
    for (auto const& c : cases) {
        std::string const path = (fixtures / c.name).string();
        auto const reader = image_file_read_format_selector::get_shared()->open(path);
        ASSERT_NE(reader, nullptr) << c.name;
        EXPECT_EQ(reader->get_descriptor().get_data_type(), c.type) << c.name;
        EXPECT_EQ(extents_of(*reader), c.extents) << c.name;
        bytes_t const expected = read_npy_values(path + ".expected.npy");
        // Stops with a clear failure when the expected file is absent or malformed, before its
        // empty bytes are compared.
        ASSERT_FALSE(expected.empty()) << c.name;
        EXPECT_EQ(read_all(*reader), expected) << c.name;
    }
    // The RGB fixture has no expected values: it must be refused, and with the message for its
    // data type.
    EXPECT_EQ(raised_by([] { dm_file_read_format().open(image_file_probe((fixtures / "image-rgba.dm3").string())); }),
              (raised{"unsupported_operation_error", "dm::get_data_type: The image holds RGB values, which are not read."}));
}

// The camera's files are small enough to be read whole at the open; padded
// past that, they are mapped, and read the same.
TEST_F(dm_file_read_format_test, fixtures_read_the_same_read_whole_and_mapped) {
    if (!std::filesystem::exists(fixtures)) GTEST_SKIP() << "No DM fixtures in " << fixtures;
    for (std::string const name : {"image-int16.dm3", "stack-float32.dm4", "image-complex128.dm4"}) {
        std::string const path = (fixtures / name).string();
        opened_image_file_probe const probe(path);
        // A fixture that outgrew the limit would make both readers take the same path.
        ASSERT_TRUE(probe.get_file()->is_read_whole()) << name;
        auto const read_whole = dm_file_read_format().open(probe.get());
        // The padded copy goes into the temporary folder, so the stored fixture is left as it is.
        auto const mapped = open(write(name, padded_past_read_whole(file_test::read_file(path))));
        // The expected values anchor the first reader, and the second is compared with the first.
        EXPECT_EQ(read_all(*read_whole), read_npy_values(path + ".expected.npy")) << name;
        EXPECT_EQ(read_all(*mapped), read_all(*read_whole)) << name;
    }
}

}  // namespace
}  // namespace nurvel::dm
