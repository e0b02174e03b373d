// The MRC writer's files, byte for byte beside what converting the same
// writes into a mapping of the whole new file leaves there (the header, the
// values, and zeros where no region wrote), for every mode the writer makes,
// sources of the file's type and of others, and plans of every shape: whole
// stacks, images, strided, flipped and broadcast sources, parts of rows,
// columns and scattered patches; converted through buffers of the writer's
// own size, and through small ones that cut every plan into many pieces.

#include <gtest/gtest.h>

#include <nurvel/image_file_probe.hpp>

#include <functional>
#include <string>
#include <vector>

#include "formats/file_test_support.hpp"
#include "formats/memory_mapping/image_file_value_writer.hpp"
#include "formats/memory_mapping/mapped_image_writer.hpp"
#include "formats/mrc/mrc_file_formats.hpp"
#include "formats/mrc/mrc_written_bytes.hpp"

namespace nurvel::mrc {
namespace {

using namespace mrc_written_bytes;

// The writes of one case into a stack of the extents, from sources of the
// given type.
struct plan_case {
    char const* name;
    extents_t extents;
    std::function<std::vector<planned_write>(extents_t const& extents, numerical_type type)> make;
};

std::vector<planned_write> one(planned_write&& write) {
    std::vector<planned_write> writes;
    writes.push_back(std::move(write));
    return writes;
}

std::vector<plan_case> const& get_plan_cases() {
    static std::vector<plan_case> const cases = {
        {"whole stack", {3, 37, 53},
         [](extents_t const& e, numerical_type type) {
             return one({source_array(contiguous(e, type), count_of(e), 1), make_plan(e, {{{0, 0, 0}, {0, 0, 0}}})});
         }},
        {"image by image", {3, 37, 53},
         [](extents_t const& e, numerical_type type) {
             std::vector<planned_write> writes;
             for (std::uint64_t i = 0; i < e[0]; ++i)
                 writes.push_back({source_array(contiguous({1, e[1], e[2]}, type), e[1] * e[2], 2 + static_cast<std::uint32_t>(i)),
                                   make_plan({1, e[1], e[2]}, {{{i, 0, 0}, {0, 0, 0}}})});
             return writes;
         }},
        {"padded rows", {3, 37, 53},
         [](extents_t const& e, numerical_type type) {
             array_descriptor descriptor(e, padded_strides(e, 64), 0, type);
             return one({source_array(std::move(descriptor), e[0] * e[1] * 64, 3), make_plan(e, {{{0, 0, 0}, {0, 0, 0}}})});
         }},
        {"flipped rows", {3, 37, 53},
         [](extents_t const& e, numerical_type type) {
             strides_t strides = padded_strides(e, e[2]);
             strides[1] = -strides[1];
             auto const offset = static_cast<std::int64_t>((e[1] - 1) * e[2]);
             array_descriptor descriptor(e, strides, offset, type);
             return one({source_array(std::move(descriptor), count_of(e), 4), make_plan(e, {{{0, 0, 0}, {0, 0, 0}}})});
         }},
        {"one image broadcast to every image", {3, 37, 53},
         [](extents_t const& e, numerical_type type) {
             array_descriptor descriptor(e, {0, static_cast<std::int64_t>(e[2]), 1}, 0, type);
             return one({source_array(std::move(descriptor), e[1] * e[2], 5), make_plan(e, {{{0, 0, 0}, {0, 0, 0}}})});
         }},
        {"parts of rows from a larger array", {3, 37, 53},
         [](extents_t const&, numerical_type type) {
             extents_t const big{2, 40, 60};
             return one({source_array(contiguous(big, type), count_of(big), 6),
                         make_plan({2, 20, 30}, {{{1, 5, 7}, {0, 3, 4}}})});
         }},
        {"a column", {3, 37, 53},
         [](extents_t const& e, numerical_type type) {
             return one({source_array(contiguous({1, e[1], 1}, type), e[1], 7),
                         make_plan({1, e[1], 1}, {{{2, 0, 11}, {0, 0, 0}}})});
         }},
        {"scattered patches, out of order", {3, 37, 53},
         [](extents_t const&, numerical_type type) {
             extents_t const patches{24, 4, 5};
             std::vector<std::pair<extents_t, extents_t>> regions;
             for (std::uint64_t i = 0; i < patches[0]; ++i)
                 regions.push_back({{i % 3, (i * 7) % 8 * 4, (i * 5) % 10 * 5}, {patches[0] - 1 - i, 0, 0}});
             return one({source_array(contiguous(patches, type), count_of(patches), 8),
                         make_plan({1, 4, 5}, regions)});
         }},
    };
    return cases;
}

struct file_case {
    numerical_type file_type;
    std::vector<numerical_type> source_types;
};

// Every type the MRC writer makes a mode for, from its own type and from
// another.
std::vector<file_case> const file_cases = {
    {numerical_type::int8, {numerical_type::int8, numerical_type::float64}},
    {numerical_type::uint8, {numerical_type::uint8, numerical_type::float64}},
    {numerical_type::int16, {numerical_type::int16, numerical_type::float64}},
    {numerical_type::uint16, {numerical_type::uint16, numerical_type::float64}},
    {numerical_type::float16, {numerical_type::float16, numerical_type::float64}},
    {numerical_type::float32, {numerical_type::float32, numerical_type::float64}},
    {numerical_type::complex_float32, {numerical_type::complex_float32, numerical_type::complex_float64}},
};

// Runs the check on every file type, source type and plan, up to the first
// that fails.
void for_each_case(std::function<void(image_descriptor const&, std::vector<planned_write> const&)> const& check) {
    for (file_case const& file : file_cases) {
        for (numerical_type const source_type : file.source_types) {
            for (plan_case const& plan : get_plan_cases()) {
                SCOPED_TRACE(std::string(to_string(file.file_type)) + " from " + to_string(source_type) + ", " +
                             plan.name);
                ASSERT_NO_FATAL_FAILURE(check(image_descriptor(plan.extents, 2, file.file_type),
                                              plan.make(plan.extents, source_type)));
            }
        }
    }
}

using mrc_file_write_bytes_test = file_test::temporary_folder_test;

TEST_F(mrc_file_write_bytes_test, every_mode_holds_what_a_mapping_of_the_file_would) {
    for_each_case([&](image_descriptor const& descriptor, std::vector<planned_write> const& writes) {
        bytes_t const mapped =
            map_writes(make_header_bytes(descriptor), make_written_layout(descriptor), writes);
        std::string const path = path_of("written.mrcs");
        {
            auto const writer = mrc_file_write_format().open(image_file_probe(path), descriptor, image_metadata());
            for (auto const& write : writes) writer->write(write.source.get(), write.plan);
            writer->flush();
        }
        expect_same_bytes(path, mapped);
    });
}

// Larger than one of the writer's buffers in every mode, one-byte ones too.
TEST_F(mrc_file_write_bytes_test, a_stack_larger_than_a_buffer_holds_what_a_mapping_would) {
    extents_t const extents{2, 1024, image_file_value_writer::default_buffer_bytes / 2048 + 16};
    for (file_case const& file : file_cases) {
        numerical_type const source_type = file.source_types.back();
        SCOPED_TRACE(std::string(to_string(file.file_type)) + " from " + to_string(source_type));
        image_descriptor const descriptor(extents, 2, file.file_type);
        std::vector<planned_write> writes;
        writes.push_back({source_array(contiguous(extents, source_type), count_of(extents), 12),
                          make_plan(extents, {{{0, 0, 0}, {0, 0, 0}}})});
        bytes_t const mapped =
            map_writes(make_header_bytes(descriptor), make_written_layout(descriptor), writes);
        std::string const path = path_of("large.mrcs");
        {
            auto const writer = mrc_file_write_format().open(image_file_probe(path), descriptor, image_metadata());
            writer->write(writes[0].source.get(), writes[0].plan);
        }
        ASSERT_NO_FATAL_FAILURE(expect_same_bytes(path, mapped));
    }
}

// Buffers of a few values cut every region into many pieces, rows apart
// in the file where the region is; in both byte orders, the other one
// converting values of the file's own type too.
TEST_F(mrc_file_write_bytes_test, small_buffers_hold_what_a_mapping_would_in_either_byte_order) {
    for (byte_order const order : {byte_order::little_endian, byte_order::big_endian}) {
        for (std::uint64_t const buffer_bytes : {24, 700}) {
            SCOPED_TRACE(std::to_string(buffer_bytes) + " bytes" + (order == byte_order::big_endian ? ", big endian" : ""));
            for_each_case([&](image_descriptor const& descriptor, std::vector<planned_write> const& writes) {
                image_file_layout const own = make_written_layout(descriptor);
                std::vector<std::int64_t> const strides(own.get_strides().begin(), own.get_strides().end());
                image_file_layout const layout(descriptor, strides, 8, order);
                bytes_t const preamble{'P', 'R', 'E'};
                bytes_t const mapped = map_writes(preamble, layout, writes);
                std::string const path = path_of("small_buffers.raw");
                {
                    mapped_image_writer writer(path, layout, preamble.data(), preamble.size(), buffer_bytes);
                    for (auto const& write : writes) writer.write(write.source.get(), write.plan);
                }
                expect_same_bytes(path, mapped);
            });
        }
    }
}

}  // namespace
}  // namespace nurvel::mrc
