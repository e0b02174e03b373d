#pragma once
// Reading a whole TIFF file, or one region of one page, into arrays of the
// file's own type, for comparison with the samples that were written.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_writer.hpp>

#include "formats/tiff/tiff_test_files.hpp"

namespace nurvel::tiff_test {

using extents_t = std::vector<std::uint64_t>;

inline extents_t extents_of(image_reader const& reader) {
    auto const extents = reader.get_descriptor().get_extents();
    return extents_t(extents.begin(), extents.end());
}

inline extents_t extents_of_writer(image_writer& writer) {
    auto const extents = writer.get_descriptor().get_extents();
    return extents_t(extents.begin(), extents.end());
}

inline image_transfer_plan make_whole_plan(extents_t const& extents) {
    image_transfer_plan plan(image_transfer_shape(extents, extents.size(), extents.size()));
    extents_t const zero(extents.size(), 0);
    plan.add(zero, zero);
    return plan;
}

// Every page, concatenated.
inline bytes_t read_whole(image_reader const& reader) {
    extents_t const extents = extents_of(reader);
    numerical_type const type = reader.get_descriptor().get_data_type();
    array target = make_array(make_contiguous_array_descriptor(extents, type));
    reader.read(array_ref(target), make_whole_plan(extents));
    std::uint64_t bytes = get_size(type);
    for (auto extent : extents) bytes *= extent;
    auto const* const data = reinterpret_cast<unsigned char const*>(target.get_data());
    return bytes_t(data, data + bytes);
}

inline bytes_t concatenate(std::vector<bytes_t> const& pages) {
    bytes_t all;
    for (auto const& page : pages) all.insert(all.end(), page.begin(), page.end());
    return all;
}

// The rows and columns from (row, column) to the page's end of the last
// page, read into an array whose rows are padded, so that nothing can be
// decoded straight into it; compared with the same part of the samples.
inline void expect_last_page_corner(image_reader const& reader, bytes_t const& page_samples, std::uint64_t row,
                                    std::uint64_t column) {
    extents_t const extents = extents_of(reader);
    std::uint64_t const rank = extents.size();
    std::uint64_t const height = extents[rank - 2];
    std::uint64_t const width = extents[rank - 1];
    numerical_type const type = reader.get_descriptor().get_data_type();
    std::uint64_t const size = get_size(type);
    std::uint64_t const rows = height - row;
    std::uint64_t const columns = width - column;
    std::uint64_t const padded = columns + 3;
    array_descriptor const descriptor({rows, columns}, {static_cast<std::int64_t>(padded), 1}, 0, type);
    std::vector<std::byte> memory(rows * padded * size + 64);
    array_ref const view(std::span<std::byte>(memory), descriptor);
    image_transfer_plan plan(image_transfer_shape({rows, columns}, rank, 2));
    extents_t file_offset = {row, column};
    if (rank == 3) file_offset.insert(file_offset.begin(), extents[0] - 1);
    plan.add(file_offset, extents_t{0, 0});
    reader.read(view, plan);
    for (std::uint64_t r = 0; r < rows; ++r) {
        auto const* const got = reinterpret_cast<unsigned char const*>(memory.data()) + r * padded * size;
        auto const* const expected = page_samples.data() + ((row + r) * width + column) * size;
        ASSERT_EQ(bytes_t(got, got + columns * size), bytes_t(expected, expected + columns * size)) << "row " << row + r;
    }
}

}  // namespace nurvel::tiff_test
