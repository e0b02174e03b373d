#pragma once
// What the file-format fuzz targets share: the input as a file, and a small
// read from both ends of an image's values.

#include <nurvel/array.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_transfer_plan.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace nurvel::fuzz {

// The input as a file that needs no disk; closed when it goes.
class memory_file {
public:
    memory_file(char const* name, std::uint8_t const* data, std::size_t size)
        : descriptor_(::memfd_create(name, MFD_CLOEXEC)) {
        if (descriptor_ < 0) std::abort();
        for (std::size_t written = 0; written < size;) {
            ssize_t const count = ::write(descriptor_, data + written, size - written);
            if (count <= 0) std::abort();
            written += static_cast<std::size_t>(count);
        }
    }
    memory_file(memory_file const&) = delete;
    memory_file& operator=(memory_file const&) = delete;
    ~memory_file() { ::close(descriptor_); }
    std::string get_path() const { return "/proc/self/fd/" + std::to_string(descriptor_); }

private:
    int descriptor_;
};

// Reads at most 3 values along each axis at the first and at the last
// place of the values, into an array of the file's own type.
inline void read_corners(image_reader const& reader) {
    auto const& descriptor = reader.get_descriptor();
    auto const extents = descriptor.get_extents();
    std::vector<std::uint64_t> shape(extents.size());
    for (std::size_t i = 0; i < extents.size(); ++i) shape[i] = std::min<std::uint64_t>(extents[i], 3);
    array target = make_array(make_contiguous_array_descriptor(shape, descriptor.get_data_type()));
    image_transfer_plan plan(image_transfer_shape(shape, shape.size(), shape.size()));
    std::vector<std::uint64_t> const zero(shape.size(), 0);
    std::vector<std::uint64_t> last(shape.size());
    for (std::size_t i = 0; i < extents.size(); ++i) last[i] = extents[i] - shape[i];
    plan.add(zero, zero);
    plan.add(last, zero);
    reader.read(array_ref(target), plan);
}

}  // namespace nurvel::fuzz
