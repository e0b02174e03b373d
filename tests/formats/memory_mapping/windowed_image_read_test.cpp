#include "formats/memory_mapping/windowed_image_read.hpp"

#include <gtest/gtest.h>

#include <nurvel/array.hpp>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/file_test_support.hpp"
#include "formats/memory_mapping/mapped_image_reader.hpp"
#include "formats/memory_mapping/unaligned_mapped_image_reader.hpp"
#include "io/probed_image_file.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;
using origins_t = std::vector<extents_t>;

// A read of regions of one shape from a file of any values: the whole file
// when there are no origins; each region goes to its own index of the
// array's first axis.
struct window_case {
    char const* name;
    numerical_type file_type;
    extents_t extents;
    // Element strides of the file; row-major when empty.
    std::vector<std::int64_t> strides;
    byte_order order;
    numerical_type array_type;
    extents_t shape;
    origins_t origins;
};

std::vector<std::int64_t> get_row_major_strides(extents_t const& extents) {
    std::vector<std::int64_t> strides(extents.size(), 1);
    for (std::size_t i = extents.size() - 1; i > 0; --i)
        strides[i - 1] = strides[i] * static_cast<std::int64_t>(extents[i]);
    return strides;
}

std::uint64_t count_of(extents_t const& extents) {
    std::uint64_t count = 1;
    for (auto const extent : extents) count *= extent;
    return count;
}

image_transfer_plan make_plan(window_case const& c, extents_t& array_extents) {
    if (c.origins.empty()) {
        array_extents = c.extents;
        image_transfer_plan plan(image_transfer_shape(c.extents, c.extents.size(), c.extents.size()));
        plan.add(extents_t(c.extents.size(), 0), extents_t(c.extents.size(), 0));
        return plan;
    }
    array_extents = c.shape;
    array_extents.insert(array_extents.begin(), c.origins.size());
    image_transfer_plan plan(image_transfer_shape(c.shape, c.extents.size(), array_extents.size()));
    for (std::uint64_t i = 0; i < c.origins.size(); ++i) {
        extents_t array_origin(array_extents.size(), 0);
        array_origin[0] = i;
        plan.add(c.origins[i], array_origin);
    }
    return plan;
}

// The bytes the read leaves in an array of the case's type, filled first so
// that a value left out shows.
std::vector<std::byte> read_case(image_reader const& reader, window_case const& c) {
    extents_t array_extents;
    image_transfer_plan const plan = make_plan(c, array_extents);
    std::uint64_t const bytes = count_of(array_extents) * get_size(c.array_type);
    array target = make_array(make_contiguous_array_descriptor(array_extents, c.array_type));
    std::memset(target.get_data(), 0x77, bytes);
    reader.read(array_ref(target), plan);
    return std::vector<std::byte>(target.get_data(), target.get_data() + bytes);
}

mapped_read_path get_next_path(mapped_image_reader const& reader, window_case const& c) {
    extents_t array_extents;
    image_transfer_plan const plan = make_plan(c, array_extents);
    return reader.get_next_read_path(make_contiguous_array_descriptor(array_extents, c.array_type), plan);
}

class windowed_image_read_test : public file_test::temporary_folder_test {
protected:
    // A header of the given bytes, then bytes of no pattern a window could
    // hide a misplaced value in; the values' bytes are those at any offset.
    std::string write_file(std::string const& name, std::uint64_t header_bytes, std::uint64_t value_bytes) {
        std::vector<unsigned char> bytes(header_bytes + value_bytes, 0xEE);
        std::uint32_t state = 12345;
        for (std::uint64_t i = 0; i < value_bytes; ++i) {
            state = state * 1103515245u + 12345u;
            bytes[header_bytes + i] = static_cast<unsigned char>(state >> 16);
        }
        std::string const path = path_of(name);
        file_test::write_file(path, bytes);
        return path;
    }
};

std::shared_ptr<probed_image_file const> open_probed(std::string const& path) {
    auto file = probed_image_file::open(path);
    if (file == nullptr) throw std::runtime_error(path + ": not opened");
    return file;
}

constexpr auto i8 = numerical_type::int8;
constexpr auto u8 = numerical_type::uint8;
constexpr auto i16 = numerical_type::int16;
constexpr auto u16 = numerical_type::uint16;
constexpr auto f16 = numerical_type::float16;
constexpr auto f32 = numerical_type::float32;
constexpr auto f64 = numerical_type::float64;
constexpr auto c32 = numerical_type::complex_float32;
constexpr auto c64 = numerical_type::complex_float64;
constexpr auto little = byte_order::little_endian;
constexpr auto big = byte_order::big_endian;

origins_t every_other_row(std::uint64_t rows) {
    origins_t origins;
    for (std::uint64_t row = 0; row < rows; row += 2) origins.push_back({row, 0});
    return origins;
}

// Every case is far larger than a file read whole at its open, and larger
// than a window, or holds regions that are.
std::vector<window_case> const& get_cases() {
    static std::vector<window_case> const cases{
        {"stack, one region longer than many windows", i16, {4, 300, 500}, {}, little, f32, {}, {}},
        {"stack, swapped", i16, {4, 300, 500}, {}, big, f32, {}, {}},
        {"float16 image", f16, {640, 512}, {}, little, f32, {}, {}},
        {"uint8 image", u8, {1000, 700}, {}, little, f32, {}, {}},
        {"int8 rows longer than a window", i8, {2, 300000}, {}, little, f32, {1, 300000}, {{1, 0}, {0, 0}}},
        {"complex image", c32, {300, 300}, {}, little, c64, {}, {}},
        {"short rows, several to a window", i16, {600, 500}, {}, little, f32, {500}, every_other_row(600)},
        {"short rows of the array's type", f32, {600, 512}, {}, little, f32, {512}, every_other_row(600)},
        {"swapped short rows", u16, {600, 500}, {}, big, f64, {500}, every_other_row(600)},
        {"regions of a window each", u16, {1000, 400}, {}, little, f32, {200, 400}, {{0, 0}, {300, 0}, {800, 0}}},
        {"regions out of file order, one of them twice", f32, {1000, 400}, {}, little, f64, {300, 400},
         {{700, 0}, {0, 0}, {700, 0}}},
        {"a crop of rows near each other, longer than a window", f32, {1024, 1024}, {}, little, f64, {100, 100},
         {{37, 53}}},
        {"a crop of rows far apart", f32, {600, 8192}, {}, little, f64, {10, 10}, {{5, 8000}, {590, 0}}},
        {"a box across images", i16, {4, 300, 400}, {}, big, f32, {2, 50, 60}, {{1, 20, 30}, {0, 250, 340}}},
        {"transposed axes", f32, {600, 500}, {1, 600}, little, f64, {}, {}},
        {"transposed axes, a crop", i16, {600, 500}, {1, 600}, little, f32, {300, 7}, {{10, 400}}},
    };
    return cases;
}

TEST_F(windowed_image_read_test, a_fresh_reader_reads_through_windows_what_the_mapping_reads) {
    for (auto const& c : get_cases()) {
        SCOPED_TRACE(c.name);
        std::uint64_t const header = 1024;
        auto const strides = c.strides.empty() ? get_row_major_strides(c.extents) : c.strides;
        image_file_layout const layout(image_descriptor(c.extents, c.extents.size(), c.file_type), strides, header,
                                       c.order);
        std::string const path = write_file(c.name, header, count_of(c.extents) * get_size(c.file_type));
        mapped_image_reader const mapped(path, layout, image_metadata());
        auto const expected = read_case(mapped, c);
        mapped_image_reader const reader(path, open_probed(path), layout, image_metadata());
        // A first pass over one long region may be mapped, where mapping
        // has read this file's first passes faster: the next pass is then
        // read through windows, to time them.
        mapped_read_path const first = get_next_path(reader, c);
        EXPECT_TRUE(first == mapped_read_path::windows || first == mapped_read_path::mapping) << get_name(first);
        EXPECT_EQ(read_case(reader, c), expected);
        // Read again, as a held reader is: by pread, or from a mapping for
        // regions of short runs, the same values.
        EXPECT_EQ(read_case(reader, c), expected);
        EXPECT_EQ(read_case(reader, c), expected);
    }
}

TEST_F(windowed_image_read_test, the_unaligned_reader_reads_through_windows_what_the_mapping_reads_of_aligned_values) {
    // The same values behind a header of 1024 bytes, read by the mapped
    // reader, and behind one of an odd size, read by the unaligned reader
    // made on the open file and on a mapping.
    for (auto const& c : get_cases()) {
        if (!c.strides.empty() || c.extents.size() > 3 || get_size(c.file_type) == 1) continue;
        SCOPED_TRACE(c.name);
        std::uint64_t const value_bytes = count_of(c.extents) * get_size(c.file_type);
        image_descriptor const descriptor(c.extents, 2, c.file_type);
        std::string const aligned = write_file(std::string(c.name) + " aligned", 1024, value_bytes);
        std::string const odd = write_file(std::string(c.name) + " odd", 1027, value_bytes);
        image_file_layout const layout(descriptor, get_row_major_strides(c.extents), 1024, c.order);
        auto const expected = read_case(mapped_image_reader(aligned, layout, image_metadata()), c);
        unaligned_mapped_image_reader const opened(odd, open_probed(odd), descriptor, 1027, c.order,
                                                   image_metadata());
        unaligned_mapped_image_reader const mapped(odd, descriptor, 1027, c.order, image_metadata());
        EXPECT_EQ(read_case(opened, c), expected);
        EXPECT_EQ(read_case(opened, c), expected);
        EXPECT_EQ(read_case(mapped, c), expected);
    }
}

TEST_F(windowed_image_read_test, values_of_the_arrays_type_are_read_into_place_at_any_offset) {
    window_case const whole{"whole", i16, {3, 300, 500}, {}, little, i16, {}, {}};
    window_case const rows{"rows", i16, {3, 300, 40000}, {}, little, i16, {40000}, {{2, 7, 0}, {0, 299, 0}}};
    for (auto const& c : {whole, rows}) {
        SCOPED_TRACE(c.name);
        std::uint64_t const value_bytes = count_of(c.extents) * 2;
        image_descriptor const descriptor(c.extents, 2, i16);
        std::string const aligned = write_file(std::string(c.name) + " aligned", 1024, value_bytes);
        std::string const odd = write_file(std::string(c.name) + " odd", 1025, value_bytes);
        image_file_layout const layout(descriptor, get_row_major_strides(c.extents), 1024, little);
        mapped_image_reader const reader(aligned, open_probed(aligned), layout, image_metadata());
        EXPECT_EQ(get_next_path(reader, c), mapped_read_path::in_place);
        auto const expected = read_case(mapped_image_reader(aligned, layout, image_metadata()), c);
        EXPECT_EQ(read_case(reader, c), expected);
        unaligned_mapped_image_reader const opened(odd, open_probed(odd), descriptor, 1025, little,
                                                   image_metadata());
        EXPECT_EQ(read_case(opened, c), expected);
    }
}

}  // namespace
}  // namespace nurvel
