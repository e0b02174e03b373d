#pragma once
// Decodes the bit stream of one EER strip into event coordinates on the
// subpixel grid. Internal.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/eer/eer_encoding.hpp"

namespace nurvel::eer {

// A strip is a sequence of codes read least significant bit first: a run
// field that skips pixels, then, unless the run field is all ones, the two
// subpixel fields of the event on the pixel reached. Pixels are counted in
// row-major order from the first pixel of the strip's first row.
class eer_strip_decoder {
public:
    eer_strip_decoder(eer_encoding const& encoding, unsigned long row_width) noexcept;

    // Appends the row and then the column coordinate of every event of the
    // strip, in stream order. False when a run passes the strip's last pixel
    // or the strip ends within an event code; what was appended before stays.
    // Never reads outside the byte_count bytes given.
    // Room for up to this many coordinates more than it appends may be made
    // in the positions while decoding.
    static constexpr std::size_t spare_coordinates = 2 * 4096;

    bool decode(unsigned char const* bytes, unsigned long byte_count, unsigned long first_row,
                unsigned long row_count, std::vector<std::uint32_t>& positions) const;

private:
    std::uint64_t run_length_bits_;
    std::uint64_t horizontal_subpixel_bits_;
    std::uint64_t vertical_subpixel_bits_;
    std::uint64_t row_width_;
};

}  // namespace nurvel::eer
