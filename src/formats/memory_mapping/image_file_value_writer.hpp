#pragma once
// Writes the regions of write traversals into an open file by pwrite: from
// the array where its bytes are those of the file, and through buffers of a
// few MiB, reused from one write to the next, where values are converted or
// byte-swapped. The page cache takes the bytes without a page fault, where
// stores into a shared mapping of a new file fault on every page and have it
// zeroed first. Writes of disjoint regions may run on many threads at once.
// Internal.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <nurvel/numerical_type.hpp>

#include "transfer/byte_order.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel {

class image_file_value_writer {
public:
    // Bytes of one conversion buffer, unless a test asks for smaller ones.
    static constexpr std::uint64_t default_buffer_bytes = std::uint64_t{2} << 20;

    // The descriptor is not owned; the file's element 0 lies at the byte
    // offset. A buffer holds at least one value, whatever its size says.
    image_file_value_writer(int descriptor, std::uint64_t byte_offset, numerical_type file_type, byte_order order,
                            std::uint64_t buffer_bytes = default_buffer_bytes) noexcept;
    image_file_value_writer(image_file_value_writer const&) = delete;
    image_file_value_writer& operator=(image_file_value_writer const&) = delete;

    // Bytes written as they are at a position in the file (a header).
    struct file_bytes {
        std::uint64_t position;
        void const* data;
        std::uint64_t size;
    };

    // Raises what the conversion raises before any byte is written, and
    // std::system_error when the file takes fewer bytes than it is given
    // (a full disk, a file-size limit). Leading bytes, where given, are
    // written with the first values, in the same system call where they
    // end where those begin.
    void write(image_region_traversal const& traversal, std::byte const* array_data, numerical_type array_type,
               file_bytes const* leading = nullptr);

    // The descriptor later writes go to, where the file is open anew; not
    // while a write runs.
    void use_descriptor(int descriptor) noexcept { descriptor_ = descriptor; }

    // Writes bytes as they are at the position in the file (a header);
    // raises std::system_error as write does.
    void write_bytes(std::uint64_t position, void const* bytes, std::uint64_t size);

    // Where the file ends, as far as the writes have made it: the end of the
    // last byte written furthest on.
    std::uint64_t get_written_end() const noexcept { return written_end_.load(std::memory_order_acquire); }

private:
    using buffer = std::unique_ptr<std::byte[]>;
    class lent_buffer;

    // write, with the file-size signal held back.
    void write_held(image_region_traversal const& traversal, std::byte const* array_data, numerical_type array_type,
                    file_bytes const* leading);
    void write_converted(image_region_traversal const& traversal, std::uint64_t region, std::byte const* array_data,
                         numerical_type array_type, std::byte* buffer, file_bytes const* leading);

    int descriptor_;
    std::uint64_t byte_offset_;
    numerical_type file_type_;
    byte_order order_;
    std::uint64_t element_size_;
    std::uint64_t buffer_values_;
    std::atomic<std::uint64_t> written_end_{0};
    // The buffers that no write holds: one per write running at once.
    std::mutex spare_mutex_;
    std::vector<buffer> spare_buffers_;
};

}  // namespace nurvel
