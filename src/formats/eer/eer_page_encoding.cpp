#include "formats/eer/eer_page_encoding.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <nurvel/exceptions.hpp>

#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"

namespace nurvel::eer {
namespace {

constexpr std::uint16_t compression_eer_8_bit_runs = 65000;
constexpr std::uint16_t compression_eer_7_bit_runs = 65001;
constexpr std::uint16_t compression_eer_stated_widths = 65002;

// A width above 25 fails the encoding's checks as 25 does; limiting it keeps
// a forged 64-bit value from reaching the narrower parameters.
constexpr std::uint64_t largest_width_passed = 25;

unsigned long get_width_tag(tiff::tiff_file& file, int tag, unsigned long missing) {
    std::uint64_t value = 0;
    if (!file.get_unsigned_tag(tag, value)) return missing;
    return static_cast<unsigned long>(std::min(value, largest_width_passed));
}

}  // namespace

eer_encoding get_page_eer_encoding(tiff::tiff_file& file, std::string const& path) {
    std::uint16_t const compression = file.get_compression();
    // The detectors' 8-bit scheme writes its codes in whole nibbles, an
    // escape too, as RELION reads them: 3 bytes hold two codes.
    if (compression == compression_eer_8_bit_runs) return eer_encoding(8, 2, 2, true);
    if (compression == compression_eer_7_bit_runs) return eer_encoding(7, 2, 2);
    if (compression != compression_eer_stated_widths)
        throw image_file_format_error(display_path(path) + ": eer: The page is not compressed with a scheme of EER.");
    unsigned long const run_length_bits = get_width_tag(file, run_length_bits_tag, 7);
    unsigned long const horizontal_bits = get_width_tag(file, horizontal_subpixel_bits_tag, 2);
    unsigned long const vertical_bits = get_width_tag(file, vertical_subpixel_bits_tag, 2);
    try {
        return eer_encoding(run_length_bits, horizontal_bits, vertical_bits);
    } catch (std::invalid_argument const& error) {
        throw image_file_format_error(
            give_reason(display_path(path) + ": eer: The page states an encoding there is not.", error.what()));
    }
}

}  // namespace nurvel::eer
