#pragma once
// The reads of uncompressed values that do not go through a mapping of the
// file: regions that are the array's bytes already, read straight into
// place; and all others, read a window at a time (read_window_bytes) into
// the thread's buffer, which stays in the cache, and converted from there.
// Nearby regions share a window; a region longer than a window, or whose
// rows lie far apart, is read in parts that fit one. A window begins at the
// first byte it holds, so values at any byte offset are read at an address
// their type can be addressed at. Internal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nurvel/exceptions.hpp>
#include <nurvel/numerical_type.hpp>

#include "formats/memory_mapping/thread_read_buffer.hpp"
#include "io/probed_image_file.hpp"
#include "transfer/byte_order.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel {

// Where a file's bytes come from for these reads.
// The refusal of a file shorter than the values a reader is to read, with
// what the file holds and how far the values reach (no end where they reach
// past the largest offset a file can have).
image_file_format_error make_file_too_short_error(std::string const& path, char const* reader_name,
                                                  std::uint64_t file_size, std::optional<std::uint64_t> value_end);

class image_file_byte_source {
public:
    virtual ~image_file_byte_source() = default;
    // The bytes of the file from the offset on; refuses a file that no
    // longer holds them all.
    virtual void copy(std::uint64_t offset, std::span<std::byte> bytes) const = 0;
};

// The open file, by pread (or from the bytes read at its open). A file cut
// short is refused with image_file_format_error, a failed read with
// image_file_error, both naming the path and the reader.
class probed_file_byte_source final : public image_file_byte_source {
public:
    probed_file_byte_source(probed_image_file const& file, std::string const& path, char const* reader_name) noexcept
        : file_(file), path_(path), reader_name_(reader_name) {}
    void copy(std::uint64_t offset, std::span<std::byte> bytes) const override;

private:
    probed_image_file const& file_;
    std::string const& path_;
    char const* reader_name_;
};

// The bytes a mapping (or any memory) holds; the caller has checked that
// every read lies inside them.
class memory_byte_source final : public image_file_byte_source {
public:
    explicit memory_byte_source(std::byte const* data) noexcept : data_(data) {}
    void copy(std::uint64_t offset, std::span<std::byte> bytes) const override;

private:
    std::byte const* data_;
};

// Where the values of the traversal's file side lie.
struct file_values {
    numerical_type type;
    // Of the file's first value, at any byte.
    std::uint64_t byte_offset;
    byte_order order;
    // The file's bytes end here; every region lies before it.
    std::uint64_t file_size;
};

// Bytes from the first value of a region of the axes to just past its
// last; 0 for regions of no values. The axes are those of a read traversal,
// whose regions all lie in the file.
std::uint64_t get_file_span(image_region_axes const& axes, std::uint64_t element_size) noexcept;

// Each region read by one copy straight into the array: regions of one run
// of values on both sides, in the file's type and byte order.
void read_regions_in_place(image_region_traversal const& traversal, file_values const& values,
                           std::byte* array_data, std::uint64_t region_span, image_file_byte_source const& source);

void read_regions_through_windows(image_region_traversal const& traversal, file_values const& values,
                                  std::byte* array_data, numerical_type array_type,
                                  image_file_byte_source const& source);

}  // namespace nurvel
