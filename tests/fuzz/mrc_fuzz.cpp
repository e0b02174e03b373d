// libFuzzer target over MRC files: the header parser, the geometry, the
// read format's scoring and opening, and a small read from each corner of
// the values. Any input must end in a value or an exception of the library,
// never in a crash, a read outside the file or an unbounded allocation.

#include <nurvel/array.hpp>
#include <nurvel/exceptions.hpp>
#include <nurvel/image_file_probe.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "formats/memory_mapping/mapped_image_reader.hpp"
#include "formats/mrc/mrc_file_formats.hpp"
#include "formats/mrc/mrc_geometry.hpp"
#include "formats/mrc/mrc_header.hpp"
#include "logger.hpp"

namespace {

using namespace nurvel;

// The input as a file that needs no disk; closed when it goes.
class memory_file {
public:
    memory_file(std::uint8_t const* data, std::size_t size) : descriptor_(::memfd_create("mrc-fuzz", MFD_CLOEXEC)) {
        if (descriptor_ < 0) std::abort();
        for (std::size_t written = 0; written < size;) {
            ssize_t const count = ::write(descriptor_, data + written, size - written);
            if (count <= 0) std::abort();
            written += static_cast<std::size_t>(count);
        }
    }
    ~memory_file() { ::close(descriptor_); }
    std::string get_path() const { return "/proc/self/fd/" + std::to_string(descriptor_); }

private:
    int descriptor_;
};

// Reads at most 3 values along each axis at the first and at the last
// place of the values, into an array of the file's own type.
void read_corners(image_reader const& reader) {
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

// A parsed header serializes into bytes that parse back into the same
// bytes: nothing read is lost or invented.
void check_round_trip(mrc::mrc_header const& header) {
    std::vector<unsigned char> first(mrc::header_size);
    std::vector<unsigned char> second(mrc::header_size);
    mrc::serialize_header(header, first);
    mrc::serialize_header(mrc::parse_header(first), second);
    if (first != second) std::abort();
}

void fuzz_one(std::uint8_t const* data, std::size_t size) {
    std::span<unsigned char const> const bytes(data, size);
    mrc::mrc_header header;
    try {
        header = mrc::parse_header(bytes);
    } catch (image_file_format_error const&) {
        return;
    }
    check_round_trip(header);

    memory_file const file(data, size);
    for (bool const named_as_stack : {false, true}) {
        try {
            mapped_image_reader const reader(file.get_path(), mrc::derive_file_layout(header, named_as_stack),
                                             image_metadata());
            read_corners(reader);
        } catch (std::exception const&) {
            // Every refusal is an exception of the library or the standard
            // library; anything else would escape and be reported.
        }
    }
    try {
        image_file_probe const probe(file.get_path());
        mrc::mrc_file_read_format format;
        (void)format.get_suitability(probe);
        read_corners(*format.open(probe));
    } catch (std::exception const&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The warning about an unstated axis order would flood the output.
    nurvel::get_logger().set_level(spdlog::level::err);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    fuzz_one(data, size);
    return 0;
}
