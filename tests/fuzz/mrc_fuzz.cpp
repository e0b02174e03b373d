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

#include "formats/memory_mapping/mapped_image_reader.hpp"
#include "formats/mrc/mrc_file_formats.hpp"
#include "formats/mrc/mrc_geometry.hpp"
#include "formats/mrc/mrc_header.hpp"
#include "fuzz_support.hpp"
#include "core/logger.hpp"

namespace {

using namespace nurvel;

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

    fuzz::memory_file const file("mrc-fuzz", data, size);
    for (bool const named_as_stack : {false, true}) {
        try {
            mapped_image_reader const reader(file.get_path(),
                                             mrc::derive_file_layout(header, named_as_stack, file.get_path()),
                                             image_metadata());
            fuzz::read_corners(reader);
        } catch (std::exception const&) {
            // Every refusal is an exception of the library or the standard
            // library; anything else would escape and be reported.
        }
    }
    try {
        image_file_probe const probe(file.get_path());
        mrc::mrc_file_read_format format;
        (void)format.get_suitability(probe);
        fuzz::read_corners(*format.open(probe));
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
