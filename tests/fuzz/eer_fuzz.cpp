// libFuzzer target over EER event data: the input decoded as one strip
// under widths taken from its first bytes, those events spread over time and
// counted into fraction images under a fractionation and binning taken from
// its last bytes, and the input as an EER file, opened, read frame by frame
// and counted. Any input must end in events and images or an exception,
// never in a crash, an access outside a buffer or an allocation that the
// input's size does not justify.

#include <nurvel/counting_detector_event_renderer.hpp>
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_fractionation.hpp>
#include <nurvel/detector_event_image_reader.hpp>
#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/detector_event_timeline_descriptor.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "events/detector_event_counter.hpp"
#include "formats/eer/eer_detector_event_timeline_file_read_format.hpp"
#include "formats/eer/eer_detector_event_timeline_reader.hpp"
#include "formats/eer/eer_encoding.hpp"
#include "formats/eer/eer_strip_decoder.hpp"
#include "fuzz_support.hpp"
#include "../support/fake_detector_event_timeline_format.hpp"

namespace nurvel {
namespace {

constexpr std::uint64_t frames_read = 16;

// Counts the events into the fraction images of an image reader and reads
// a corner of the first and the last fraction, and all of one fraction when
// it is small.
void render_fractions(std::shared_ptr<detector_event_timeline_reader const> events, std::uint64_t fraction_count,
                      std::uint64_t factor) {
    try {
        detector_event_image_reader const reader(
            std::move(events), detector_event_fractionation(fraction_count),
            std::make_shared<counting_detector_event_renderer>(detector_event_binning(factor)));
        fuzz::read_corners(reader);
        auto const extents = reader.get_descriptor().get_extents();
        std::uint64_t const rows = extents[extents.size() - 2];
        std::uint64_t const columns = extents[extents.size() - 1];
        if (rows * columns > 1 << 16) return;
        std::vector<std::uint64_t> const image{rows, columns};
        array target = make_array(make_contiguous_array_descriptor(image, reader.get_descriptor().get_data_type()));
        image_transfer_plan plan(image_transfer_shape(image, extents.size(), 2));
        std::vector<std::uint64_t> offset(extents.size(), 0);
        if (extents.size() == 3) offset[0] = (fraction_count - 1) / 2;
        plan.add(offset, std::vector<std::uint64_t>{0, 0});
        reader.read(array_ref(target), plan);
    } catch (std::exception const&) {
    }
}

// The last 4 bytes choose the time extent, how many events share a time
// quantum, the fraction count and the binning factor; the grid is the
// strip's, subdivided as its encoding says.
void render_strip(std::uint8_t const* data, std::size_t size, eer::eer_encoding const& encoding, unsigned long width,
                  unsigned long rows, std::vector<std::uint32_t> const& positions) {
    if (size < 8) return;
    std::uint8_t const* const choice = data + size - 4;
    std::uint64_t const time_extent = 1 + choice[0] % 16;
    std::uint64_t const per_quantum = 1 + choice[1] % 8;
    std::uint64_t const fraction_count = 1 + choice[2] % 20;
    std::uint64_t const factor = 1 + choice[3] % 6;
    std::uint64_t const vertical = std::uint64_t{1} << encoding.get_vertical_subpixel_bits();
    std::uint64_t const horizontal = std::uint64_t{1} << encoding.get_horizontal_subpixel_bits();
    std::vector<std::vector<std::uint32_t>> quanta(time_extent);
    for (std::size_t i = 0; i + 1 < positions.size(); i += 2) {
        auto& quantum = quanta[std::min<std::uint64_t>(time_extent - 1, i / 2 / per_quantum)];
        quantum.push_back(positions[i]);
        quantum.push_back(positions[i + 1]);
    }
    try {
        std::uint64_t const extents[] = {(3 + rows) * vertical, width * horizontal};
        std::uint64_t const subdivisions[] = {vertical, horizontal};
        auto const events = std::make_shared<testing::in_memory_detector_event_timeline_reader>(
            detector_event_timeline_descriptor(extents, subdivisions, time_extent, 0.0), std::move(quanta));
        render_fractions(events, fraction_count, factor);
    } catch (std::invalid_argument const&) {
    }
}

// Counts the strip's leading parts, each cut at its own length (from half the
// strip to all of it) and in its own block of exactly its size, together and
// band of rows by band of rows, as a movie's frames are counted: through the
// vector lanes where the processor has them and through the scalar code
// alone, which must agree to the last counter, cursor position and result.
template <class count>
void count_strip_parts(eer::eer_encoding const& encoding, unsigned long width, unsigned long rows,
                       std::vector<std::uint8_t> const& strip, std::uint8_t choice) {
    if (rows == 0) return;
    unsigned const shift = choice % 3;
    // Enough parts that the lanes take them: they take many at once, or none.
    std::size_t const part_count = 12 + choice / 3 % 8;
    unsigned long const band_rows = 1 + choice / 24 % rows;
    std::uint64_t const image_rows = ((rows - 1) >> shift) + 1;
    std::uint64_t const image_columns = ((width - 1) >> shift) + 1;
    std::vector<std::unique_ptr<std::uint8_t[]>> copies;
    std::vector<std::size_t> sizes;
    for (std::size_t j = 0; j < part_count; ++j) {
        sizes.push_back(strip.size() * (part_count + j + 1) / (2 * part_count));
        copies.emplace_back(new std::uint8_t[sizes.back()]);
        std::copy(strip.begin(), strip.begin() + static_cast<long>(sizes.back()), copies.back().get());
    }
    numerical_type const type = sizeof(count) == 1   ? numerical_type::uint8
                                : sizeof(count) == 2 ? numerical_type::uint16
                                                     : numerical_type::uint32;
    auto const count_with = [&](eer::eer_strip_decoder::lanes lanes, std::vector<count>& counts,
                                std::vector<eer::eer_strip_decoder::cursor>& cursors,
                                std::vector<eer::eer_strip_decoder::progress>& results) {
        eer::eer_strip_decoder const decoder(encoding, width, lanes);
        counts.assign(image_rows * image_columns, 0);
        cursors.assign(part_count, {});
        results.assign(part_count, eer::eer_strip_decoder::progress::paused);
        detector_event_counter::shifted_counters const counters{
            counts.data(),
            type,
            static_cast<unsigned>(encoding.get_vertical_subpixel_bits()) + shift,
            static_cast<unsigned>(encoding.get_horizontal_subpixel_bits()) + shift,
            image_rows,
            image_columns,
            true};
        for (unsigned long band_end = band_rows;; band_end += band_rows) {
            std::vector<eer::eer_strip_decoder::strip_part> parts;
            std::vector<std::size_t> taken;
            for (std::size_t j = 0; j < part_count; ++j) {
                if (results[j] != eer::eer_strip_decoder::progress::paused) continue;
                parts.push_back({copies[j].get(), sizes[j], 0, rows, band_end, &cursors[j]});
                taken.push_back(j);
            }
            if (parts.empty()) break;
            std::vector<eer::eer_strip_decoder::progress> band_results(parts.size());
            decoder.count(parts, band_results.data(), counters);
            for (std::size_t k = 0; k < parts.size(); ++k) results[taken[k]] = band_results[k];
            if (band_end >= rows) break;
        }
    };
    std::vector<count> lane_counts, scalar_counts;
    std::vector<eer::eer_strip_decoder::cursor> lane_cursors, scalar_cursors;
    std::vector<eer::eer_strip_decoder::progress> lane_results, scalar_results;
    count_with(eer::eer_strip_decoder::lanes::where_available, lane_counts, lane_cursors, lane_results);
    count_with(eer::eer_strip_decoder::lanes::none, scalar_counts, scalar_cursors, scalar_results);
    if (lane_counts != scalar_counts || lane_results != scalar_results) std::abort();
    // A cursor after an event on a row's last pixel may stand at that row's
    // end or at the next row's start, both one pixel: the decoder resumes
    // alike from either.
    auto const pixel_of = [width](eer::eer_strip_decoder::cursor const& c) { return c.row * width + c.column; };
    for (std::size_t j = 0; j < part_count; ++j)
        if (lane_cursors[j].bit != scalar_cursors[j].bit || pixel_of(lane_cursors[j]) != pixel_of(scalar_cursors[j]))
            std::abort();
}

// The first 4 bytes choose the widths and whether escapes carry subpixel
// fields (bit 4 of the first), the row width and the rows; the rest
// is the strip, copied into a block of exactly its size.
void decode_strip(std::uint8_t const* data, std::size_t size) {
    if (size < 4) return;
    try {
        eer::eer_encoding const encoding(1 + data[0] % 16, data[1] % 9, (data[1] >> 4) % 9, (data[0] & 0x10) != 0);
        unsigned long const width = 1 + data[2];
        unsigned long const rows = data[3];
        std::vector<std::uint8_t> const strip(data + 4, data + size);
        std::vector<std::uint32_t> positions;
        bool const clean = eer::eer_strip_decoder(encoding, width).decode(strip.data(), strip.size(), 3, rows, positions);
        // At most one event per pixel and per code.
        if (positions.size() / 2 > rows * width || (clean && positions.size() % 2 != 0)) std::abort();
        render_strip(data, size, encoding, width, rows, positions);
        std::uint8_t const choice = size > 4 ? data[size - 1] : 0;
        if (choice % 4 == 0)
            count_strip_parts<std::uint8_t>(encoding, width, rows, strip, choice / 4);
        else if (choice % 4 == 1)
            count_strip_parts<std::uint16_t>(encoding, width, rows, strip, choice / 4);
        else
            count_strip_parts<std::uint32_t>(encoding, width, rows, strip, choice / 4);
    } catch (std::invalid_argument const&) {
    }
}

void read_file(std::uint8_t const* data, std::size_t size) {
    fuzz::memory_file const input("eer-fuzz", data, size);
    try {
        auto const events = std::make_shared<eer::eer_detector_event_timeline_reader const>(input.get_path());
        eer::eer_detector_event_timeline_reader const& reader = *events;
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
        // A small file may state a large detector; its image is made whole
        // (4 bytes a pixel), which the input does not justify.
        std::uint64_t const pixels = descriptor.get_extents()[0] / descriptor.get_subdivisions()[0] *
                                     (descriptor.get_extents()[1] / descriptor.get_subdivisions()[1]);
        if (pixels <= std::uint64_t{1} << 22) render_fractions(events, 1 + data[size / 2] % 4, 1 << (data[size - 1] % 3));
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
