/*
 * Checks the field widths of an event code once, at construction, so that the decoder can build
 * shifts and masks from them untested.
 */
#include "formats/eer/eer_encoding.hpp"

#include <stdexcept>

namespace nurvel::eer {

eer_encoding::eer_encoding(unsigned long run_length_bits, unsigned long horizontal_subpixel_bits,
                           unsigned long vertical_subpixel_bits, bool escapes_carry_subpixel_fields)
    : run_length_bits_(run_length_bits),
      horizontal_subpixel_bits_(horizontal_subpixel_bits),
      vertical_subpixel_bits_(vertical_subpixel_bits),
      escapes_carry_subpixel_fields_(escapes_carry_subpixel_fields) {
    // A run of 0 bits would give a run mask of 0: every code would pass for an escape, by default
    // 0 bits long, and decoding would never advance.
    if (run_length_bits == 0 || run_length_bits > 16)
        throw std::invalid_argument("eer_encoding: The run length must be of 1 to 16 bits.");
    // Zero passes: that field's mask and offset are then 0.
    if (horizontal_subpixel_bits > 8 || vertical_subpixel_bits > 8)
        throw std::invalid_argument("eer_encoding: A subpixel must be of 8 bits at most.");
    // Each width is at most 16 here, so the sum can not wrap.
    if (run_length_bits + horizontal_subpixel_bits + vertical_subpixel_bits > 24)
        throw std::invalid_argument("eer_encoding: A code must be of 24 bits at most.");
}

}  // namespace nurvel::eer
