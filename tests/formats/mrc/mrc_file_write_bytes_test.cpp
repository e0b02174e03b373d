// The MRC writer's files, byte for byte beside what converting the same
// writes into a mapping of the whole new file leaves there (the header, the
// values, and zeros where no region wrote), for every mode the writer makes,
// sources of the file's type and of others, and plans of every shape: whole
// stacks, images, strided, flipped and broadcast sources, parts of rows,
// columns and scattered patches; converted through buffers of the writer's
// own size, and through small ones that cut every plan into many pieces.

#include <gtest/gtest.h>

#include <nurvel/array.hpp>
#include <nurvel/image_file_probe.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "formats/file_test_support.hpp"
#include "formats/memory_mapping/image_file_value_writer.hpp"
#include "formats/memory_mapping/mapped_image_writer.hpp"
#include "formats/mrc/mrc_file_formats.hpp"
#include "formats/mrc/mrc_geometry.hpp"
#include "formats/mrc/mrc_header.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel::mrc {
namespace {

using extents_t = std::vector<std::uint64_t>;
using strides_t = std::vector<std::int64_t>;
using bytes_t = std::vector<unsigned char>;

// An array over memory of its own, of any strides and offset.
struct source_array {
    source_array(array_descriptor made, std::uint64_t element_count, std::uint32_t seed) : descriptor(std::move(made)) {
        std::uint64_t const bytes = element_count * get_size(descriptor.get_data_type());
        memory.resize(bytes);
        std::uint64_t state = 0x9e3779b97f4a7c15u * (seed + 1);
        auto const next = [&state] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        numerical_type const type = descriptor.get_data_type();
        for (std::uint64_t k = 0; k < bytes / 8; ++k) {
            std::uint64_t bits = next();
            if (type == numerical_type::float64 || type == numerical_type::complex_float64) {
                // Beyond every integer type's range on both sides, and
                // fractions.
                double const value = static_cast<double>(static_cast<std::int64_t>(bits % 140000000) - 70000000) / 1000;
                std::memcpy(&bits, &value, 8);
            }
            // Otherwise any bits, NaN payloads among them: the file's own
            // type goes into the file as it is.
            std::memcpy(memory.data() + 8 * k, &bits, 8);
        }
        for (std::uint64_t k = bytes / 8 * 8; k < bytes; ++k) memory[k] = static_cast<std::byte>(next());
    }
    const_array_ref get() const { return const_array_ref(std::span<std::byte const>(memory), descriptor); }

    array_descriptor descriptor;
    std::vector<std::byte> memory;
};

// Row-major strides with the rows padded to the given length.
strides_t padded_strides(extents_t const& extents, std::uint64_t row_length) {
    strides_t strides(extents.size());
    std::int64_t stride = 1;
    for (std::size_t i = extents.size(); i-- > 0;) {
        strides[i] = stride;
        stride *= static_cast<std::int64_t>(i + 1 == extents.size() ? row_length : extents[i]);
    }
    return strides;
}

struct planned_write {
    source_array source;
    image_transfer_plan plan;
};

image_transfer_plan make_plan(extents_t const& shape, std::vector<std::pair<extents_t, extents_t>> const& regions,
                              std::uint64_t file_rank = 3, std::uint64_t array_rank = 3) {
    image_transfer_plan plan(image_transfer_shape(shape, file_rank, array_rank));
    for (auto const& [file, array] : regions) plan.add(file, array);
    return plan;
}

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

array_descriptor contiguous(extents_t const& extents, numerical_type type) {
    return make_contiguous_array_descriptor(extents, type);
}

std::uint64_t count_of(extents_t const& extents) {
    std::uint64_t count = 1;
    for (std::uint64_t const extent : extents) count *= extent;
    return count;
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

// What the writes leave in a mapping of the whole new file: the header at
// its start, the values converted in place, zeros elsewhere.
bytes_t map_writes(bytes_t const& header, image_file_layout const& layout, std::vector<planned_write> const& writes) {
    bytes_t bytes(static_cast<std::size_t>(*get_value_end(layout)), 0);
    std::copy(header.begin(), header.end(), bytes.begin());
    auto const& file = layout.get_descriptor();
    for (auto const& write : writes) {
        const_array_ref const source = write.source.get();
        auto const& array = source.get_descriptor();
        auto const traversal = make_image_region_write_traversal(write.plan, file.get_extents(), layout.get_strides(),
                                                                 array.get_extents(), array.get_strides(),
                                                                 array.get_offset());
        transfer_array_to_file(traversal, source.get_data(), array.get_data_type(),
                               bytes.data() + layout.get_byte_offset(), file.get_data_type(), layout.get_byte_order());
    }
    return bytes;
}

// Large files are compared without printing their bytes. The file is
// removed: one renamed over another makes ext4 write it out at once.
void expect_same_bytes(std::string const& path, bytes_t const& mapped) {
    bytes_t written;
    {
        std::ifstream stream(path, std::ios::binary | std::ios::ate);
        written.resize(static_cast<std::size_t>(stream.tellg()));
        stream.seekg(0);
        stream.read(reinterpret_cast<char*>(written.data()), static_cast<std::streamsize>(written.size()));
    }
    std::filesystem::remove(path);
    ASSERT_EQ(written.size(), mapped.size());
    auto const differing = std::mismatch(written.begin(), written.end(), mapped.begin());
    ASSERT_TRUE(differing.first == written.end())
        << "byte " << (differing.first - written.begin()) << " is " << int{*differing.first} << ", not "
        << int{*differing.second};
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

bytes_t make_header_bytes(image_descriptor const& descriptor) {
    bytes_t bytes(header_size);
    serialize_header(make_header(descriptor), bytes);
    return bytes;
}

using mrc_file_write_bytes_test = file_test::temporary_folder_test;

TEST_F(mrc_file_write_bytes_test, every_mode_holds_what_a_mapping_of_the_file_would) {
    for_each_case([&](image_descriptor const& descriptor, std::vector<planned_write> const& writes) {
        bytes_t const mapped =
            map_writes(make_header_bytes(descriptor), derive_file_layout(make_header(descriptor), true), writes);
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
            map_writes(make_header_bytes(descriptor), derive_file_layout(make_header(descriptor), true), writes);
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
                image_file_layout const own = derive_file_layout(make_header(descriptor), true);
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

// Threads that write disjoint regions at once, some of them interleaved
// within the same rows, each through buffers of its own or from the array.
TEST_F(mrc_file_write_bytes_test, regions_written_on_many_threads_at_once_hold_what_a_mapping_would) {
    extents_t const extents{16, 64, 96};
    constexpr std::uint64_t thread_count = 4;
    for (numerical_type const source_type : {numerical_type::float32, numerical_type::float64}) {
        SCOPED_TRACE(to_string(source_type));
        image_descriptor const descriptor(extents, 2, numerical_type::float32);
        source_array const source(contiguous(extents, source_type), count_of(extents), 11);
        // Each image in two halves of its columns, by different threads.
        std::vector<std::vector<planned_write>> per_thread(thread_count);
        std::vector<planned_write> all;
        for (std::uint64_t image = 0; image < extents[0]; ++image) {
            for (std::uint64_t half = 0; half < 2; ++half) {
                image_transfer_plan plan = make_plan({1, extents[1], extents[2] / 2},
                                                     {{{image, 0, half * extents[2] / 2}, {image, 0, half * extents[2] / 2}}});
                source_array copy(source.descriptor, count_of(extents), 11);
                per_thread[(2 * image + half) % thread_count].push_back({std::move(copy), plan});
                all.push_back({source_array(source.descriptor, count_of(extents), 11), std::move(plan)});
            }
        }
        bytes_t const mapped =
            map_writes(make_header_bytes(descriptor), derive_file_layout(make_header(descriptor), true), all);

        std::string const path = path_of("threads.mrcs");
        {
            auto const writer = mrc_file_write_format().open(image_file_probe(path), descriptor, image_metadata());
            std::vector<std::thread> threads;
            for (auto const& writes : per_thread)
                threads.emplace_back([&writer, &writes] {
                    for (auto const& write : writes) writer->write(write.source.get(), write.plan);
                });
            for (auto& thread : threads) thread.join();
            writer->flush();
        }
        ASSERT_NO_FATAL_FAILURE(expect_same_bytes(path, mapped));
    }
}

}  // namespace
}  // namespace nurvel::mrc
