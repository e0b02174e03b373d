#pragma once
// The widths of the fields of an EER event code, as a page declares them.
// Internal.

#include <cstdint>

namespace nurvel::eer {

class eer_encoding {
public:
    // Raises the standard invalid-argument error for widths that no code
    // can have: a run field of 1 to 16 bits, subpixel fields of at most 8
    // bits each, at most 24 bits in all. Where escapes carry subpixel
    // fields, an all-ones run code (an escape, which places no event) is
    // followed by subpixel fields that mean nothing, and so is as long as an
    // event code; otherwise it is its run field alone.
    eer_encoding(unsigned long run_length_bits, unsigned long horizontal_subpixel_bits,
                 unsigned long vertical_subpixel_bits, bool escapes_carry_subpixel_fields = false);

    unsigned long get_run_length_bits() const noexcept { return run_length_bits_; }
    unsigned long get_horizontal_subpixel_bits() const noexcept { return horizontal_subpixel_bits_; }
    unsigned long get_vertical_subpixel_bits() const noexcept { return vertical_subpixel_bits_; }
    unsigned long get_code_bits() const noexcept {
        return run_length_bits_ + horizontal_subpixel_bits_ + vertical_subpixel_bits_;
    }
    unsigned long get_escape_bits() const noexcept {
        return escapes_carry_subpixel_fields_ ? get_code_bits() : run_length_bits_;
    }

    bool operator==(eer_encoding const&) const = default;

private:
    unsigned long run_length_bits_;
    unsigned long horizontal_subpixel_bits_;
    unsigned long vertical_subpixel_bits_;
    bool escapes_carry_subpixel_fields_;
};

}  // namespace nurvel::eer
