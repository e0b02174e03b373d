#include "formats/eer/eer_strip_decoder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace nurvel::eer {
namespace {

// Bytes of one window load. A window shifted by up to 7 bits still holds 57
// valid bits, more than the 24 of the longest code.
constexpr std::uint64_t window_bytes = 8;
constexpr std::uint64_t window_bits = window_bytes * 8 - 7;
// Room for the events of one block is made at a time: a strip's events
// need no more than that beyond what they fill. A block holds more events
// than one window has codes.
constexpr std::size_t events_per_block = eer_strip_decoder::spare_coordinates / 2;

inline std::uint64_t load_window(unsigned char const* bytes) noexcept {
    std::uint64_t window;
    std::memcpy(&window, bytes, window_bytes);
    if constexpr (std::endian::native == std::endian::big) window = __builtin_bswap64(window);
    return window;
}

// The window at a bit near the strip's end, the bytes past it counting as
// zeros.
inline std::uint64_t load_last_window(unsigned char const* bytes, std::uint64_t byte_count,
                                      std::uint64_t bit) noexcept {
    unsigned char padded[window_bytes] = {};
    std::uint64_t const first_byte = bit >> 3;
    if (first_byte < byte_count)
        std::memcpy(padded, bytes + first_byte, std::min(window_bytes, byte_count - first_byte));
    return load_window(padded) >> (bit & 7);
}

// The widths of the schemes 65000 and 65001 as constants, so that their
// shifts and masks are immediates and a window's codes are unrolled.
template <std::uint64_t R, std::uint64_t H, std::uint64_t V>
struct fixed_widths {
    static constexpr std::uint64_t run = R;
    static constexpr std::uint64_t horizontal = H;
    static constexpr std::uint64_t vertical = V;
};

struct stated_widths {
    std::uint64_t run;
    std::uint64_t horizontal;
    std::uint64_t vertical;
};

// The position is kept as row and column, and a run tested against the
// strip's end only when it passes the end of a row: the position reaches the
// strip's last pixel exactly when the row reaches the row count.
template <class widths>
bool decode_with(widths const w, std::uint64_t const width, unsigned char const* bytes, std::uint64_t byte_count,
                 std::uint64_t first_row, std::uint64_t row_count, std::vector<std::uint32_t>& positions) {
    std::uint64_t const run_bits = w.run;
    std::uint64_t const horizontal_bits = w.horizontal;
    std::uint64_t const vertical_bits = w.vertical;
    std::uint64_t const code_bits = run_bits + horizontal_bits + vertical_bits;
    std::uint64_t const run_mask = (std::uint64_t{1} << run_bits) - 1;
    std::uint64_t const horizontal_mask = (std::uint64_t{1} << horizontal_bits) - 1;
    std::uint64_t const vertical_mask = (std::uint64_t{1} << vertical_bits) - 1;
    // The stored fields are the offsets exclusive-or'ed with their widths.
    std::uint64_t const horizontal_flip = horizontal_bits & horizontal_mask;
    std::uint64_t const vertical_flip = vertical_bits & vertical_mask;
    std::uint64_t const codes_per_window = window_bits / code_bits;

    // Rows are counted from the strip's first row; the row's coordinate
    // without its offset changes only with the row.
    std::uint64_t row = 0;
    std::uint64_t row_coordinate = first_row << vertical_bits;
    std::uint64_t column = 0;
    std::uint64_t bit = 0;
    std::uint64_t const bit_count = byte_count * 8;

    // Events are written through a pointer into room made block by block,
    // and the positions cut back to what was written at the end.
    std::uint32_t* out = positions.data() + positions.size();
    std::uint32_t* room_end = out;
    auto const make_room = [&] {
        std::size_t const used = static_cast<std::size_t>(out - positions.data());
        positions.resize(used + 2 * events_per_block);
        out = positions.data() + used;
        room_end = positions.data() + positions.size();
    };
    bool clean;

    // While a whole window lies in the strip, every code a window holds lies
    // in the strip too: the ends of the stream need no test per code. All-ones
    // runs and event codes mix at random in a strip; they take one path
    // without branches, so none is mispredicted. An all-ones code writes an
    // event too, which the next overwrites.
    while ((bit >> 3) + window_bytes <= byte_count) {
        if (static_cast<std::uint64_t>(room_end - out) < 2 * codes_per_window) make_room();
        std::uint64_t window = load_window(bytes + (bit >> 3)) >> (bit & 7);
        for (std::uint64_t code = 0; code < codes_per_window; ++code) {
            std::uint64_t const run = window & run_mask;
            column += run;
            if (column >= width) [[unlikely]] {
                row += column / width;
                column %= width;
                if (row >= row_count) {
                    clean = row == row_count && column == 0;
                    goto finished;
                }
                row_coordinate = (first_row + row) << vertical_bits;
            }
            std::uint64_t const is_event = run != run_mask;
            std::uint64_t const horizontal = ((window >> run_bits) & horizontal_mask) ^ horizontal_flip;
            std::uint64_t const vertical = ((window >> (run_bits + horizontal_bits)) & vertical_mask) ^ vertical_flip;
            out[0] = static_cast<std::uint32_t>(row_coordinate | vertical);
            out[1] = static_cast<std::uint32_t>((column << horizontal_bits) | horizontal);
            out += 2 * is_event;
            // The next window is chosen between two shifts made beforehand,
            // so that a code waits on one test and one selection only; told
            // that the test goes either way, the compiler selects without a
            // branch.
            std::uint64_t const after_event = window >> code_bits;
            std::uint64_t const after_run = window >> run_bits;
            bool const event = __builtin_expect_with_probability(is_event != 0, true, 0.5);
            window = event ? after_event : after_run;
            bit += run_bits + ((0 - is_event) & (code_bits - run_bits));
            column += is_event;
            if (column == width) [[unlikely]] {
                column = 0;
                ++row;
                if (row == row_count) {
                    clean = true;
                    goto finished;
                }
                row_coordinate = (first_row + row) << vertical_bits;
            }
        }
    }

    // The last few codes, each from a window padded with zeros past the strip.
    for (;;) {
        if (bit_count - bit < run_bits) {
            clean = true;
            break;
        }
        std::uint64_t const window = load_last_window(bytes, byte_count, bit);
        std::uint64_t const run = window & run_mask;
        column += run;
        if (column >= width) {
            row += column / width;
            column %= width;
            if (row >= row_count) {
                clean = row == row_count && column == 0;
                break;
            }
            row_coordinate = (first_row + row) << vertical_bits;
        }
        if (run == run_mask) {
            bit += run_bits;
            continue;
        }
        if (bit_count - bit < code_bits) {
            clean = false;
            break;
        }
        if (room_end - out < 2) make_room();
        std::uint64_t const horizontal = ((window >> run_bits) & horizontal_mask) ^ horizontal_flip;
        std::uint64_t const vertical = ((window >> (run_bits + horizontal_bits)) & vertical_mask) ^ vertical_flip;
        out[0] = static_cast<std::uint32_t>(row_coordinate | vertical);
        out[1] = static_cast<std::uint32_t>((column << horizontal_bits) | horizontal);
        out += 2;
        bit += code_bits;
        ++column;
        if (column == width) {
            column = 0;
            ++row;
            if (row == row_count) {
                clean = true;
                break;
            }
            row_coordinate = (first_row + row) << vertical_bits;
        }
    }

finished:
    positions.resize(static_cast<std::size_t>(out - positions.data()));
    return clean;
}

}  // namespace

eer_strip_decoder::eer_strip_decoder(eer_encoding const& encoding, unsigned long row_width) noexcept
    : run_length_bits_(encoding.get_run_length_bits()),
      horizontal_subpixel_bits_(encoding.get_horizontal_subpixel_bits()),
      vertical_subpixel_bits_(encoding.get_vertical_subpixel_bits()),
      row_width_(row_width) {}

bool eer_strip_decoder::decode(unsigned char const* bytes, unsigned long byte_count, unsigned long first_row,
                               unsigned long row_count, std::vector<std::uint32_t>& positions) const {
    if (row_count == 0 || row_width_ == 0) return true;
    // More bytes than bits can count are more than any strip in memory.
    if (byte_count > std::numeric_limits<std::uint64_t>::max() / 8) return false;
    std::uint64_t const run = run_length_bits_;
    std::uint64_t const horizontal = horizontal_subpixel_bits_;
    std::uint64_t const vertical = vertical_subpixel_bits_;
    if (run == 7 && horizontal == 2 && vertical == 2)
        return decode_with(fixed_widths<7, 2, 2>{}, row_width_, bytes, byte_count, first_row, row_count, positions);
    if (run == 8 && horizontal == 2 && vertical == 2)
        return decode_with(fixed_widths<8, 2, 2>{}, row_width_, bytes, byte_count, first_row, row_count, positions);
    return decode_with(stated_widths{run, horizontal, vertical}, row_width_, bytes, byte_count, first_row, row_count,
                       positions);
}

}  // namespace nurvel::eer
