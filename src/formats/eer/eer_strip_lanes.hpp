#pragma once
// Counts the events of many strip parts at once, a part to a lane of a
// vector register: a strip's bit stream waits on each of its codes for the
// next one's place, while different strips' codes wait on each other not at
// all.
// Internal to the strip decoder, which finishes what the lanes leave.

#include <cstddef>
#include <cstdint>
#include <span>

#include "events/detector_event_counter.hpp"
#include "formats/eer/eer_strip_decoder.hpp"

namespace nurvel::eer {

struct strip_lane_widths {
    std::uint64_t run;
    std::uint64_t code;
    std::uint64_t escape;
    std::uint64_t horizontal;
    std::uint64_t vertical;
    std::uint64_t row_width;
};

// Whether this processor has the lanes' instructions, and whether codes of
// these widths fit them: a window of a lane holds four codes.
bool has_strip_lanes() noexcept;
bool fits_strip_lanes(strip_lane_widths const& widths) noexcept;

// The parts counted at once, and the fewest that the lanes take: they count
// faster than the scalar code only while most of them are busy.
constexpr std::size_t strip_lanes = 16;
constexpr std::size_t fewest_strip_lanes = 12;

// Counts the codes of up to strip_lanes parts at once into counters of one
// pixel each (of the detector's pixels, as many columns as the row width),
// or of binned pixels where the row width is a power of two that the
// binning divides, while a whole window of each lies in its strip and until
// the first code whose run reaches the part's row limit, moving the parts'
// cursors past the codes counted; nothing where fewer parts go on than keep
// the lanes busy, or where counters are of other binnings or widths. What is
// left of each part, its results too, is the scalar
// decoder's: the lanes count no code it would not, nor one it would
// differently. Parts of no rows, of more bytes than bits can count or of a
// zero row width are not given.
void count_in_strip_lanes(strip_lane_widths const& widths, std::span<eer_strip_decoder::strip_part const> parts,
                          detector_event_counter::shifted_counters const& counters);

}  // namespace nurvel::eer
