/*
 * Turns an image_descriptor into a header and a file size, and a header back into a descriptor.
 * Reading parses the probe's leading bytes, maps the path and checks the mapped size before any
 * transfer; writing creates the file at its full size, maps it and stores the header at once, and
 * later write calls fill in regions. Reader and writer take their strides and value offset from
 * the same helpers as the header code, so a change of layout must keep all of them in step. Files
 * are recognized by content for reading and by extension for writing.
 */
#pragma once
// A file format that exists only in the tests: a small header that states the
// descriptor, then the values row-major and little-endian, read and written
// through a whole-file mapping and the region-transfer dispatch. Register it
// in a test's own selector only, never in the library's registries.
//
// Layout: "NRVLRAW1", then int32 numerical type, uint32 core rank, uint32
// rank, uint32 zero, then rank uint64 extents; the values start at the next
// multiple of 16 bytes.

#include <nurvel/exceptions.hpp>
#include <nurvel/image_descriptor.hpp>
#include <nurvel/image_file_format.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_file_probe.hpp>
#include <nurvel/image_metadata.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_writer.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/array_memory.hpp"
#include "formats/memory_mapping/image_file_mapping.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel::testing {

// Exactly eight characters without a terminating null, so sizeof gives the number of bytes to copy
// and compare.
inline constexpr char raw_test_signature[8] = {'N', 'R', 'V', 'L', 'R', 'A', 'W', '1'};
inline constexpr char raw_test_extension[] = ".rawtest";
// At this rank the fields and extents take 24 + 8 * 16 = 152 bytes, all of which must be among the
// leading bytes the parser gets.
inline constexpr std::uint64_t raw_test_max_rank = 16;
// The signature's 8 bytes and four fields of 4 bytes; the extents start here.
inline constexpr std::uint64_t raw_test_fixed_header_size = 24;

// Rounds the end of the extents up to a multiple of 16: rank 2 ends at 40 and gives 48, rank 3
// ends at 48 and stays there.
inline std::uint64_t get_raw_test_value_offset(std::uint64_t rank) {
    return (raw_test_fixed_header_size + 8 * rank + 15) / 16 * 16;
}

// Strides count values, not bytes, and are built from the last dimension backwards: extents 2, 3,
// 4 give 12, 4, 1. An extent of zero makes the strides of all dimensions before it zero.
inline std::vector<std::int64_t> get_raw_test_strides(std::span<std::uint64_t const> extents) {
    std::vector<std::int64_t> strides(extents.size());
    std::int64_t stride = 1;
    for (std::size_t i = extents.size(); i-- > 0;) {
        strides[i] = stride;
        // The range check comes first because a larger extent would turn negative in the cast. The
        // first extent is multiplied in too, though no stride needs it, so a total count that
        // overflows is refused as well.
        if (extents[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            !checked_multiply(stride, static_cast<std::int64_t>(extents[i]), stride))
            throw std::out_of_range("raw test format: The extents are too large.");
    }
    return strides;
}

// Bytes of the whole file: header and values.
inline std::uint64_t get_raw_test_file_size(image_descriptor const& descriptor) {
    std::int64_t count = 1;
    for (std::uint64_t const extent : descriptor.get_extents())
        if (extent > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            !checked_multiply(count, static_cast<std::int64_t>(extent), count))
            throw std::out_of_range("raw test format: The extents are too large.");
    std::int64_t bytes;
    std::int64_t size;
    // For 2 by 3 float32 values this is 6 * 4 = 24 bytes, plus the value offset 48, so 72. With an
    // extent of zero only the header remains.
    if (!checked_multiply(count, static_cast<std::int64_t>(get_size(descriptor.get_data_type())), bytes) ||
        !checked_add(bytes, static_cast<std::int64_t>(get_raw_test_value_offset(descriptor.get_extents().size())),
                     size))
        throw std::out_of_range("raw test format: The extents are too large.");
    return static_cast<std::uint64_t>(size);
}

inline std::vector<unsigned char> make_raw_test_header(image_descriptor const& descriptor) {
    std::uint64_t const rank = descriptor.get_extents().size();
    // The zero fill supplies the unused field at byte 20 and the padding after the extents. Since
    // the header is as long as the value offset, values can be appended to it directly.
    std::vector<unsigned char> header(get_raw_test_value_offset(rank), 0);
    std::memcpy(header.data(), raw_test_signature, sizeof raw_test_signature);
    auto const type = static_cast<std::int32_t>(descriptor.get_data_type());
    auto const core_rank = static_cast<std::uint32_t>(descriptor.get_core_rank());
    auto const rank32 = static_cast<std::uint32_t>(rank);
    std::memcpy(header.data() + 8, &type, 4);
    std::memcpy(header.data() + 12, &core_rank, 4);
    std::memcpy(header.data() + 16, &rank32, 4);
    std::memcpy(header.data() + raw_test_fixed_header_size, descriptor.get_extents().data(), 8 * rank);
    return header;
}

inline bool has_raw_test_signature(std::span<unsigned char const> bytes) {
    return bytes.size() >= sizeof raw_test_signature &&
           std::memcmp(bytes.data(), raw_test_signature, sizeof raw_test_signature) == 0;
}

inline image_descriptor parse_raw_test_header(std::span<unsigned char const> bytes, std::string const& path) {
    // Always throws; the return type only lets the checks below end with a return of the
    // descriptor.
    auto const refuse = [&path]() -> image_descriptor {
        throw image_file_format_error(path + ": raw test format: The header is broken.");
    };
    // The fixed fields may be read only once 24 bytes are known to be there.
    if (!has_raw_test_signature(bytes) || bytes.size() < raw_test_fixed_header_size) return refuse();
    std::int32_t type;
    std::uint32_t core_rank;
    std::uint32_t rank;
    std::memcpy(&type, bytes.data() + 8, 4);
    std::memcpy(&core_rank, bytes.data() + 12, 4);
    std::memcpy(&rank, bytes.data() + 16, 4);
    // The rank is bounded before it is used for the length: 8 * rank is computed in 32 bits, where
    // a rank of 2^29 would wrap to 0 and pass. The padding need not be present, so rank 2 is
    // content with 40 bytes.
    if (rank == 0 || rank > raw_test_max_rank || core_rank == 0 || core_rank > rank || type == -1 ||
        bytes.size() < raw_test_fixed_header_size + 8 * rank)
        return refuse();
    std::vector<std::uint64_t> extents(rank);
    std::memcpy(extents.data(), bytes.data() + raw_test_fixed_header_size, 8 * rank);
    return image_descriptor(extents, core_rank, static_cast<numerical_type>(type));
}

// Writes a file of the format byte by byte, without the writer: the header of
// the descriptor, then the given value bytes.
inline void write_raw_test_file(std::string const& path, image_descriptor const& descriptor,
                                std::span<std::byte const> values) {
    // The number of value bytes is not compared with the descriptor, so a test can pass too few
    // and get a file that the reader refuses as too short.
    std::vector<unsigned char> const header = make_raw_test_header(descriptor);
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<char const*>(header.data()), static_cast<std::streamsize>(header.size()));
    stream.write(reinterpret_cast<char const*>(values.data()), static_cast<std::streamsize>(values.size()));
    // One check covers the opening and both writes, as the stream stays in its failed state.
    if (!stream) throw std::runtime_error(path + ": raw test format: The file could not be written.");
}

class raw_test_image_reader final : public image_reader {
public:
    // The strides and the offset are computed from descriptor_, not from the parameter, which has
    // been moved from by then.
    raw_test_image_reader(std::string const& path, image_descriptor descriptor)
        : descriptor_(std::move(descriptor)),
          strides_(get_raw_test_strides(descriptor_.get_extents())),
          offset_(get_raw_test_value_offset(descriptor_.get_extents().size())),
          mapping_(path, 0) {
        // Keeps the values that the descriptor states within the mapping that read uses. A longer
        // file is accepted and its extra bytes are ignored.
        if (mapping_.get_size() < get_raw_test_file_size(descriptor_))
            throw image_file_format_error(path + ": raw test format: The file is shorter than its header says.");
    }

    image_descriptor const& get_descriptor() const override { return descriptor_; }
    image_metadata const& get_metadata() const override { return metadata_; }

    void read(array_ref destination, image_transfer_plan const& plan) const override {
        std::byte* const data = get_initialized_data(destination);
        array_descriptor const& layout = destination.get_descriptor();
        // The file's side is described by its own extents and strides, counted from the first
        // value, which is why the transfer below gets the mapping's start plus offset_.
        image_region_traversal const traversal =
            make_image_region_read_traversal(plan, descriptor_.get_extents(), strides_, layout.get_extents(),
                                             layout.get_strides(), layout.get_offset());
        transfer_file_to_array(traversal, data, layout.get_data_type(), mapping_.get_data() + offset_,
                               descriptor_.get_data_type(), byte_order::little_endian);
    }

private:
    image_descriptor descriptor_;
    image_metadata metadata_;
    std::vector<std::int64_t> strides_;
    std::uint64_t offset_;
    image_file_mapping mapping_;
};

class raw_test_image_writer final : public image_writer {
public:
    // The strides are computed before create runs, so extents that overflow throw before the path
    // is touched.
    raw_test_image_writer(std::string const& path, image_descriptor descriptor)
        : descriptor_(std::move(descriptor)),
          strides_(get_raw_test_strides(descriptor_.get_extents())),
          offset_(get_raw_test_value_offset(descriptor_.get_extents().size())),
          mapping_(create(path, descriptor_)) {
        std::vector<unsigned char> const header = make_raw_test_header(descriptor_);
        // Stored at construction, so the file states its descriptor before the first write. It
        // fits because the file size passed on creation includes the whole header.
        std::memcpy(mapping_.get_data(), header.data(), header.size());
    }

    image_descriptor const& get_descriptor() override { return descriptor_; }

    // Mirrors the reader's read with source and destination exchanged; the values go into the
    // mapping, and flush passes on to it.
    void write(const_array_ref source, image_transfer_plan const& plan) override {
        std::byte const* const data = get_initialized_data(source);
        array_descriptor const& layout = source.get_descriptor();
        image_region_traversal const traversal =
            make_image_region_write_traversal(plan, descriptor_.get_extents(), strides_, layout.get_extents(),
                                              layout.get_strides(), layout.get_offset());
        transfer_array_to_file(traversal, data, layout.get_data_type(), mapping_.get_data() + offset_,
                               descriptor_.get_data_type(), byte_order::little_endian);
    }

    void flush() override { mapping_.flush(); }

private:
    // Static because it runs in the initializer list, before mapping_ exists. It applies the
    // parser's rank limit, so that no file is made with a rank too high to be read back.
    static image_file_mapping create(std::string const& path, image_descriptor const& descriptor) {
        if (descriptor.get_extents().size() > raw_test_max_rank)
            throw unsupported_operation_error(path + ": raw test format: The rank is too large.");
        // The file must have its full size before it is mapped, since writes go through the
        // mapping and do not extend the file.
        create_image_file(path, get_raw_test_file_size(descriptor));
        return image_file_mapping(path, 1);
    }

    // The order of the fields matters: strides_, offset_ and mapping_ are all initialized from
    // descriptor_, so it must stay ahead of them.
    image_descriptor descriptor_;
    std::vector<std::int64_t> strides_;
    std::uint64_t offset_;
    image_file_mapping mapping_;
};

class raw_test_file_read_format final : public image_file_read_format {
public:
    std::string get_name() override { return "RAWTEST"; }
    // Looks at the signature alone, so a file whose header is broken further on still gets 0 here
    // and is refused with an error in open.
    int get_suitability(image_file_probe const& probe) override {
        return has_raw_test_signature(probe.get_leading_bytes()) ? 0 : std::numeric_limits<int>::min();
    }
    std::shared_ptr<image_reader> open(image_file_probe const& probe) override {
        return std::make_shared<raw_test_image_reader>(
            probe.get_path(), parse_raw_test_header(probe.get_leading_bytes(), probe.get_path()));
    }
};

class raw_test_file_write_format final : public image_file_write_format {
public:
    std::string get_name() override { return "RAWTEST"; }
    // Goes by the extension, as a file about to be written has no content to judge by.
    int get_suitability(image_file_probe const& probe) override {
        return probe.get_extension() == raw_test_extension ? 0 : std::numeric_limits<int>::min();
    }
    // The metadata is dropped, as the layout has no place for it; the reader answers with
    // default-constructed metadata.
    std::shared_ptr<image_writer> open(image_file_probe const& probe, image_descriptor const& descriptor,
                                       image_metadata const&) override {
        return std::make_shared<raw_test_image_writer>(probe.get_path(), descriptor);
    }
};

// Selectors of a test's own that know the raw test format alone.
inline std::shared_ptr<image_file_read_format_selector const> make_raw_test_read_selector() {
    // Filled while still non-const, then handed out as a pointer to const, through which a test
    // can't register further formats.
    auto selector = std::make_shared<image_file_read_format_selector>();
    selector->register_format(std::make_unique<raw_test_file_read_format>());
    return selector;
}

inline std::shared_ptr<image_file_write_format_selector const> make_raw_test_write_selector() {
    auto selector = std::make_shared<image_file_write_format_selector>();
    selector->register_format(std::make_unique<raw_test_file_write_format>());
    return selector;
}

}  // namespace nurvel::testing
