#pragma once
// Decodes the bit stream of one EER strip into event coordinates on the
// subpixel grid, or counts its events straight into an image. Internal.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "events/detector_event_counter.hpp"
#include "formats/eer/eer_encoding.hpp"

namespace nurvel::eer {

// A strip is a sequence of codes read least significant bit first: a run
// field that skips pixels, then, unless the run field is all ones, the two
// subpixel fields of the event on the pixel reached (an all-ones run, an
// escape, places none and is as long as the encoding says). Pixels are
// counted in row-major order from the first pixel of the strip's first row.
class eer_strip_decoder {
public:
    // Where counting paused in a strip: the bit of the next code and the
    // pixel its run starts from, rows counted from the strip's first row (the
    // column is the row width after an event on the row's last pixel). A
    // strip begins at the zero cursor.
    struct cursor {
        std::uint64_t bit = 0;
        std::uint64_t row = 0;
        std::uint64_t column = 0;
    };

    enum class progress { paused, finished, malformed };

    // Counting takes many parts at once in the lanes of vector registers
    // where the processor has them, or in scalar code alone: both count
    // alike, and tests run both.
    enum class lanes { where_available, none };

    eer_strip_decoder(eer_encoding const& encoding, unsigned long row_width,
                      lanes counting_lanes = lanes::where_available) noexcept;

    // Whether counting takes parts in vector lanes.
    bool has_counting_lanes() const noexcept { return lanes_; }

    // Appends the row and then the column coordinate of every event of the
    // strip, in stream order. False when a run passes the strip's last pixel
    // or the strip ends within an event code; what was appended before stays.
    // Never reads outside the byte_count bytes given.
    // Room for up to this many coordinates more than it appends may be made
    // in the positions while decoding.
    static constexpr std::size_t spare_coordinates = 2 * 4096;

    bool decode(unsigned char const* bytes, unsigned long byte_count, unsigned long first_row,
                unsigned long row_count, std::vector<std::uint32_t>& positions) const;

    // A part of a strip to count: from the cursor on, up to the first code
    // whose run reaches a row at or past row_limit, counted from the strip's
    // first row.
    struct strip_part {
        unsigned char const* bytes;
        unsigned long byte_count;
        unsigned long first_row;
        unsigned long row_count;
        std::uint64_t row_limit;
        cursor* at;
    };

    // Counts the events of the strip parts into the counters: many at a time
    // in vector lanes where a counter is a pixel, or a binned pixel of rows
    // whose width is a power of two, the rest two side by side. Each cursor
    // is left where its part ended, with its result: paused before the row
    // limit, finished at the strip's end, malformed where decode returns
    // false, the events before counted. The events lie in the grid of the
    // strip's rows and the row width; an image pixel is no smaller than a
    // detector pixel.
    void count(std::span<strip_part const> parts, progress* results,
               detector_event_counter::shifted_counters const& counters) const;

private:
    // Counts as many parts as the lanes take at once, or fewer.
    void count_share(std::span<strip_part const> parts, progress* results,
                     detector_event_counter::shifted_counters const& counters) const;

    std::uint64_t run_length_bits_;
    std::uint64_t horizontal_subpixel_bits_;
    std::uint64_t vertical_subpixel_bits_;
    std::uint64_t escape_bits_;
    std::uint64_t row_width_;
    bool lanes_;
};

}  // namespace nurvel::eer
