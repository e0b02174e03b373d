// libFuzzer target over EER event data: the input decoded as one strip
// under widths taken from its first bytes, and the input as an EER file,
// opened and read frame by frame. Any input must end in events or an
// exception, never in a crash, an access outside a buffer or an allocation
// that the input's size does not justify.

#include <nurvel/detector_event_timeline.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "formats/eer/eer_detector_event_timeline_file_read_format.hpp"
#include "formats/eer/eer_detector_event_timeline_reader.hpp"
#include "formats/eer/eer_encoding.hpp"
#include "formats/eer/eer_strip_decoder.hpp"
#include "fuzz_support.hpp"

namespace nurvel {
namespace {

constexpr std::uint64_t frames_read = 16;

// The first 4 bytes choose the widths, the row width and the rows; the rest
// is the strip, copied into a block of exactly its size.
void decode_strip(std::uint8_t const* data, std::size_t size) {
    if (size < 4) return;
    try {
        eer::eer_encoding const encoding(1 + data[0] % 16, data[1] % 9, (data[1] >> 4) % 9);
        unsigned long const width = 1 + data[2];
        unsigned long const rows = data[3];
        std::vector<std::uint8_t> const strip(data + 4, data + size);
        std::vector<std::uint32_t> positions;
        bool const clean = eer::eer_strip_decoder(encoding, width).decode(strip.data(), strip.size(), 3, rows, positions);
        // At most one event per pixel and per code.
        if (positions.size() / 2 > rows * width || (clean && positions.size() % 2 != 0)) std::abort();
    } catch (std::invalid_argument const&) {
    }
}

void read_file(std::uint8_t const* data, std::size_t size) {
    fuzz::memory_file const input("eer-fuzz", data, size);
    try {
        eer::eer_detector_event_timeline_reader const reader(input.get_path());
        auto const& descriptor = reader.get_descriptor();
        std::uint64_t const frames = std::min(descriptor.get_time_extent(), frames_read);
        detector_event_timeline timeline(2);
        for (std::uint64_t f = 0; f < frames; ++f) {
            try {
                reader.read(f, f + 1, timeline);
            } catch (std::exception const&) {
            }
        }
        reader.read(0, frames, timeline);
        for (std::uint64_t g = 0; g < timeline.get_group_count(); ++g) {
            auto const positions = timeline.get_positions(g);
            for (std::uint64_t i = 0; i < positions.get_coordinate_count(); i += 2)
                if (positions.get_data()[i] >= descriptor.get_extents()[0] ||
                    positions.get_data()[i + 1] >= descriptor.get_extents()[1])
                    std::abort();
        }
    } catch (std::exception const&) {
        // Every refusal is an exception of the library or of the standard
        // library; anything else escapes.
    }
}

}  // namespace
}  // namespace nurvel

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    nurvel::decode_strip(data, size);
    nurvel::read_file(data, size);
    return 0;
}
