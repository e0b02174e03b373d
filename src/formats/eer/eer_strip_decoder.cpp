#include "formats/eer/eer_strip_decoder.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace nurvel::eer {
namespace {

// Bytes of one window load. A window shifted by up to 7 bits still holds 57
// valid bits, more than the 24 of the longest code.
constexpr std::uint64_t window_bytes = 8;
// Room for the events of one block is made at a time: a strip's events
// need no more than that beyond what they fill.
constexpr std::size_t events_per_block = 4096;

inline std::uint64_t load_window(unsigned char const* bytes) noexcept {
    std::uint64_t window;
    std::memcpy(&window, bytes, window_bytes);
    if constexpr (std::endian::native == std::endian::big) window = __builtin_bswap64(window);
    return window;
}

}  // namespace

eer_strip_decoder::eer_strip_decoder(eer_encoding const& encoding, unsigned long row_width) noexcept
    : run_length_bits_(encoding.get_run_length_bits()),
      horizontal_subpixel_bits_(encoding.get_horizontal_subpixel_bits()),
      vertical_subpixel_bits_(encoding.get_vertical_subpixel_bits()),
      row_width_(row_width) {}

bool eer_strip_decoder::decode(unsigned char const* bytes, unsigned long byte_count, unsigned long first_row,
                               unsigned long row_count, std::vector<std::uint32_t>& positions) const {
    std::uint64_t pixel_count;
    if (__builtin_mul_overflow(std::uint64_t{row_count}, row_width_, &pixel_count))
        pixel_count = std::numeric_limits<std::uint64_t>::max();
    if (pixel_count == 0) return true;
    // More bytes than bits can count are more than any strip in memory.
    if (byte_count > std::numeric_limits<std::uint64_t>::max() / 8) return false;

    std::uint64_t const run_bits = run_length_bits_;
    std::uint64_t const horizontal_bits = horizontal_subpixel_bits_;
    std::uint64_t const vertical_bits = vertical_subpixel_bits_;
    std::uint64_t const code_bits = run_bits + horizontal_bits + vertical_bits;
    std::uint64_t const run_mask = (std::uint64_t{1} << run_bits) - 1;
    std::uint64_t const horizontal_mask = (std::uint64_t{1} << horizontal_bits) - 1;
    std::uint64_t const vertical_mask = (std::uint64_t{1} << vertical_bits) - 1;
    // The stored fields are the offsets exclusive-or'ed with their widths.
    std::uint64_t const horizontal_flip = horizontal_bits & horizontal_mask;
    std::uint64_t const vertical_flip = vertical_bits & vertical_mask;
    std::uint64_t const width = row_width_;

    std::uint64_t position = 0;
    // The position as row and column, kept in step so that no event needs a
    // division.
    std::uint64_t row = first_row;
    std::uint64_t column = 0;

    // Events are written through a pointer into room made block by block,
    // and the positions cut back to what was written at the end.
    std::size_t used = positions.size();
    std::size_t room = used;
    std::uint32_t* out = positions.data();

    // The codes are read from the strip itself while a whole window lies in
    // it, then from a zero-padded copy of its tail, so no load passes the
    // strip's last byte.
    unsigned char tail[2 * window_bytes] = {};
    unsigned char const* data = bytes;
    std::uint64_t bit = 0;
    std::uint64_t bit_count = std::uint64_t{byte_count} * 8;
    std::uint64_t loadable_bits = byte_count >= window_bytes ? (byte_count - window_bytes + 1) * 8 : 0;
    bool in_tail = false;
    bool clean;

    for (;;) {
        if (bit_count - bit < run_bits) {
            clean = true;
            break;
        }
        if (bit >= loadable_bits && !in_tail) {
            // At most 7 bytes from the current one on remain.
            std::uint64_t const first_byte = bit >> 3;
            std::uint64_t const rest = byte_count - first_byte;
            std::memcpy(tail, bytes + first_byte, rest);
            data = tail;
            bit &= 7;
            bit_count = rest * 8;
            loadable_bits = (sizeof(tail) - window_bytes + 1) * 8;
            in_tail = true;
        }
        // One load serves every code that lies whole in the window, so that
        // the codes wait on shifts of a register rather than on loads.
        std::uint64_t window = load_window(data + (bit >> 3)) >> (bit & 7);
        std::uint64_t valid = window_bytes * 8 - (bit & 7);
        bool stop = false;
        while (valid >= code_bits) {
            if (bit_count - bit < run_bits) {
                clean = true;
                stop = true;
                break;
            }
            std::uint64_t const run = window & run_mask;
            position += run;
            if (position >= pixel_count) {
                clean = position == pixel_count;
                stop = true;
                break;
            }
            column += run;
            if (column >= width) {
                row += column / width;
                column %= width;
            }
            // All-ones runs and event codes mix at random in a strip; they
            // take one path without branches, so none is mispredicted. An
            // all-ones code writes an event too, which the next overwrites.
            std::uint64_t const is_event = run != run_mask;
            if ((is_event != 0) & (bit_count - bit < code_bits)) {
                clean = false;
                stop = true;
                break;
            }
            if (used + 2 > room) {
                positions.resize(used + 2 * events_per_block);
                room = positions.size();
                out = positions.data();
            }
            std::uint64_t const horizontal = ((window >> run_bits) & horizontal_mask) ^ horizontal_flip;
            std::uint64_t const vertical =
                ((window >> (run_bits + horizontal_bits)) & vertical_mask) ^ vertical_flip;
            out[used] = static_cast<std::uint32_t>((row << vertical_bits) | vertical);
            out[used + 1] = static_cast<std::uint32_t>((column << horizontal_bits) | horizontal);
            used += 2 * is_event;
            std::uint64_t const consumed = run_bits + is_event * (code_bits - run_bits);
            bit += consumed;
            window >>= consumed;
            valid -= consumed;
            position += is_event;
            if (position >= pixel_count) {
                clean = true;
                stop = true;
                break;
            }
            column += is_event;
            if (column == width) {
                column = 0;
                ++row;
            }
        }
        if (stop) break;
    }
    positions.resize(used);
    return clean;
}

}  // namespace nurvel::eer
