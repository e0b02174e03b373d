#pragma once
// What the MRC writer's byte tests share: arrays over memory of their own,
// plans, and the bytes that converting writes into a mapping of the whole
// new file leaves there, to compare a written file with.

#include <gtest/gtest.h>

#include <nurvel/array.hpp>
#include <nurvel/image_transfer_plan.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "formats/memory_mapping/image_file_layout.hpp"
#include "formats/mrc/mrc_geometry.hpp"
#include "formats/mrc/mrc_header.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel::mrc_written_bytes {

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
inline strides_t padded_strides(extents_t const& extents, std::uint64_t row_length) {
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

inline image_transfer_plan make_plan(extents_t const& shape, std::vector<std::pair<extents_t, extents_t>> const& regions,
                              std::uint64_t file_rank = 3, std::uint64_t array_rank = 3) {
    image_transfer_plan plan(image_transfer_shape(shape, file_rank, array_rank));
    for (auto const& [file, array] : regions) plan.add(file, array);
    return plan;
}

inline array_descriptor contiguous(extents_t const& extents, numerical_type type) {
    return make_contiguous_array_descriptor(extents, type);
}

inline std::uint64_t count_of(extents_t const& extents) {
    std::uint64_t count = 1;
    for (std::uint64_t const extent : extents) count *= extent;
    return count;
}

// What the writes leave in a mapping of the whole new file: the header at
// its start, the values converted in place, zeros elsewhere.
inline bytes_t map_writes(bytes_t const& header, image_file_layout const& layout, std::vector<planned_write> const& writes) {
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
inline void expect_same_bytes(std::string const& path, bytes_t const& mapped) {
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

// The path only names the file in the writer's refusals, which these
// descriptors never meet.
inline std::string const written_name = "written.mrcs";

inline bytes_t make_header_bytes(image_descriptor const& descriptor) {
    bytes_t bytes(mrc::header_size);
    serialize_header(mrc::make_header(descriptor, written_name), bytes);
    return bytes;
}

inline image_file_layout make_written_layout(image_descriptor const& descriptor) {
    return mrc::derive_file_layout(mrc::make_header(descriptor, written_name), true, written_name);
}

}  // namespace nurvel::mrc_written_bytes
