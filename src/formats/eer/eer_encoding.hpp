#pragma once
// The widths of the fields of an EER event code, as a page declares them.
// Internal.

#include <cstdint>

namespace nurvel::eer {

class eer_encoding {
public:
    // Raises the standard invalid-argument error for widths that no code
    // can have: a run field of 1 to 16 bits, subpixel fields of at most 8
    // bits each, at most 24 bits in all.
    eer_encoding(unsigned long run_length_bits, unsigned long horizontal_subpixel_bits,
                 unsigned long vertical_subpixel_bits);

    unsigned long get_run_length_bits() const noexcept { return run_length_bits_; }
    unsigned long get_horizontal_subpixel_bits() const noexcept { return horizontal_subpixel_bits_; }
    unsigned long get_vertical_subpixel_bits() const noexcept { return vertical_subpixel_bits_; }
    unsigned long get_code_bits() const noexcept {
        return run_length_bits_ + horizontal_subpixel_bits_ + vertical_subpixel_bits_;
    }

    bool operator==(eer_encoding const&) const = default;

private:
    unsigned long run_length_bits_;
    unsigned long horizontal_subpixel_bits_;
    unsigned long vertical_subpixel_bits_;
};

}  // namespace nurvel::eer
