#include "formats/eer/eer_strip_lanes.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's intrinsics start some results from a register they leave
// undefined on purpose, and warn of it where they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#define NURVEL_STRIP_LANES 1
#endif

namespace nurvel::eer {

#if defined(NURVEL_STRIP_LANES)
namespace {

constexpr std::size_t lane_count = 8;
// Two vectors of lanes go side by side: a lane's next code waits on its code
// before, and its next window's load on its last code, so that one vector's
// lanes alone would leave the processor waiting.
constexpr std::size_t group_count = 2;
// A block of parts is taken where at least this many go on, and the rest of
// each part left to the scalar code once fewer do.
constexpr int fewest_lanes = static_cast<int>(fewest_strip_lanes);
// A window of a lane, loaded at a byte and shifted by up to 7 bits, holds 57
// bits.
constexpr std::uint64_t window_bits = 57;

// The lanes' state, one part to a lane, as the scalar decoder keeps a
// strip counted along rows, but from the frame's first pixel: the position
// a count of pixels, the limit its pixel.
struct lane_block {
    alignas(64) std::uint64_t bytes[strip_lanes] = {};
    alignas(64) std::uint64_t byte_count[strip_lanes] = {};
    alignas(64) std::uint64_t bit[strip_lanes] = {};
    alignas(64) std::uint64_t pixel[strip_lanes] = {};
    alignas(64) std::uint64_t limit[strip_lanes] = {};
};

struct lane_group {
    __m512i bytes;
    __m512i byte_count;
    __m512i limit;
    __m512i bit;
    __m512i pixel;
    __m512i window;
    __m512i spare;
    __mmask8 active;
};

// How a pixel's position, counted from the frame's first pixel, finds its
// counter. Binned, the row width is a power of two: the position holds the
// row above the column's bits, so that shifted by the column's binning it
// holds the counter's column in its low bits, and shifted by both binnings
// the counter's row above them.
struct counter_place {
    std::uint64_t counts;
    std::uint64_t column_shift;
    std::uint64_t row_and_column_shift;
    std::uint64_t column_mask;
};

// The index of each event's counter is worked out in the lanes and its
// count added by scalar code from a table of them: there is no scattered add
// of 8- or 16-bit counters. A code that places no event, or a lane that has
// stopped, adds to a counter of its own lane in the table's place, its index
// taken from the counters' first as an address is, modulo 2^64.
template <class count, int codes, bool binned>
[[gnu::target("avx512f")]] void count_block(lane_block& block, unsigned active, strip_lane_widths const& w,
                                            counter_place const& place) {
    // The counters of one window are added to while the next window is
    // decoded: loaded back at once, each index would wait for the store of
    // its vector to complete.
    alignas(64) std::uint64_t tables[2][codes * strip_lanes];
    std::uint64_t* addresses = tables[0];
    std::uint64_t* added = nullptr;
    count spare[strip_lanes] = {};
    alignas(64) std::uint64_t spare_table[strip_lanes];
    for (std::size_t i = 0; i < strip_lanes; ++i) {
        std::intptr_t const distance =
            reinterpret_cast<std::intptr_t>(spare + i) - static_cast<std::intptr_t>(place.counts);
        spare_table[i] = static_cast<std::uint64_t>(distance / static_cast<std::intptr_t>(sizeof(count)));
    }
    // Unrolled: the loop's own count and test cost as much as an add.
    auto const add_counts = [counts = place.counts](std::uint64_t const* table) __attribute__((always_inline)) {
#pragma GCC unroll 16
        for (std::size_t i = 0; i < codes * strip_lanes; ++i)
            ++*reinterpret_cast<count*>(counts + table[i] * sizeof(count));
    };
    lane_group g[group_count];
    for (std::size_t j = 0; j < group_count; ++j) {
        std::size_t const first = j * lane_count;
        g[j].bytes = _mm512_load_si512(block.bytes + first);
        g[j].byte_count = _mm512_load_si512(block.byte_count + first);
        g[j].limit = _mm512_load_si512(block.limit + first);
        g[j].bit = _mm512_load_si512(block.bit + first);
        g[j].pixel = _mm512_load_si512(block.pixel + first);
        g[j].spare = _mm512_load_si512(spare_table + first);
        g[j].active = static_cast<__mmask8>(active >> first);
    }
    __m512i const run_mask = _mm512_set1_epi64(static_cast<long long>((std::uint64_t{1} << w.run) - 1));
    __m512i const code_bits = _mm512_set1_epi64(static_cast<long long>(w.code));
    __m512i const escape_bits = _mm512_set1_epi64(static_cast<long long>(w.escape));
    __m512i const one = _mm512_set1_epi64(1);
    __m512i const seven = _mm512_set1_epi64(7);
    __m512i const window_bytes = _mm512_set1_epi64(8);
    __m512i const column_shift = _mm512_set1_epi64(static_cast<long long>(place.column_shift));
    __m512i const row_and_column_shift = _mm512_set1_epi64(static_cast<long long>(place.row_and_column_shift));
    __m512i const column_mask = _mm512_set1_epi64(static_cast<long long>(place.column_mask));
    for (;;) {
        int going = 0;
#pragma GCC unroll 2
        for (lane_group& l : g) {
            __m512i const byte = _mm512_srli_epi64(l.bit, 3);
            l.active = _mm512_mask_cmple_epu64_mask(l.active, _mm512_add_epi64(byte, window_bytes), l.byte_count);
            going += std::popcount(static_cast<unsigned>(l.active));
            l.window = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), l.active, _mm512_add_epi64(l.bytes, byte),
                                                   nullptr, 1);
            l.window = _mm512_srlv_epi64(l.window, _mm512_and_si512(l.bit, seven));
        }
        if (going < fewest_lanes) break;
#pragma GCC unroll 8
        for (int k = 0; k < codes; ++k) {
#pragma GCC unroll 2
            for (std::size_t j = 0; j < group_count; ++j) {
                lane_group& l = g[j];
                __m512i const run = _mm512_and_si512(l.window, run_mask);
                __mmask8 const escape = _mm512_cmpeq_epi64_mask(run, run_mask);
                // The run that reaches the limit stops the lane before its
                // code, which the scalar decoder takes again and tells how
                // the strip stopped.
                __m512i const reached = _mm512_add_epi64(l.pixel, run);
                l.active = _mm512_mask_cmplt_epu64_mask(l.active, reached, l.limit);
                __mmask8 const event = l.active & static_cast<__mmask8>(~escape);
                __m512i counter_index = reached;
                if constexpr (binned)
                    // The column's bits from one shift, the row's from the
                    // other (a bitwise selection: mask ? first : second).
                    counter_index = _mm512_ternarylogic_epi64(column_mask, _mm512_srlv_epi64(reached, column_shift),
                                                              _mm512_srlv_epi64(reached, row_and_column_shift), 0xCA);
                l.pixel = _mm512_mask_mov_epi64(l.pixel, l.active, reached);
                l.pixel = _mm512_mask_add_epi64(l.pixel, event, l.pixel, one);
                _mm512_store_si512(addresses + (k * group_count + j) * lane_count,
                                   _mm512_mask_mov_epi64(l.spare, event, counter_index));
                // Both shifts are made before the test is known, so that the
                // next code waits on the test and one selection alone.
                __m512i const after_event = _mm512_srlv_epi64(l.window, code_bits);
                __m512i const after_escape = _mm512_srlv_epi64(l.window, escape_bits);
                l.window = _mm512_mask_mov_epi64(after_event, escape, after_escape);
                l.bit = _mm512_mask_add_epi64(l.bit, l.active, l.bit,
                                              _mm512_mask_mov_epi64(code_bits, escape, escape_bits));
            }
        }
        if (added != nullptr) add_counts(added);
        added = addresses;
        addresses = addresses == tables[0] ? tables[1] : tables[0];
    }
    if (added != nullptr) add_counts(added);
    for (std::size_t j = 0; j < group_count; ++j) {
        std::size_t const first = j * lane_count;
        _mm512_store_si512(block.bit + first, g[j].bit);
        _mm512_store_si512(block.pixel + first, g[j].pixel);
    }
}

template <class count>
void count_parts(strip_lane_widths const& w, std::span<eer_strip_decoder::strip_part const> parts,
                 counter_place const& place) {
    if (parts.size() < static_cast<std::size_t>(fewest_lanes)) return;
    // The parts are spread evenly over the vectors.
    std::size_t const taken = std::min(strip_lanes, parts.size());
    auto const lane_of = [](std::size_t i) { return (i % group_count) * lane_count + i / group_count; };
    lane_block block;
    unsigned active = 0;
    for (std::size_t k = 0; k < taken; ++k) {
        std::size_t const i = lane_of(k);
        eer_strip_decoder::strip_part const& part = parts[k];
        std::uint64_t const row_limit = std::min<std::uint64_t>(part.row_limit, part.row_count);
        std::uint64_t const first_pixel = part.first_row * w.row_width;
        block.bytes[i] = reinterpret_cast<std::uintptr_t>(part.bytes);
        block.byte_count[i] = part.byte_count;
        block.bit[i] = part.at->bit;
        block.pixel[i] = first_pixel + part.at->row * w.row_width + part.at->column;
        block.limit[i] = first_pixel + row_limit * w.row_width;
        if (part.at->row < row_limit) active |= 1u << i;
    }
    if (std::popcount(active) < fewest_lanes) return;
    bool const binned = place.row_and_column_shift != 0;
    bool const five_codes = w.code * 5 <= window_bits;
    if (five_codes && binned)
        count_block<count, 5, true>(block, active, w, place);
    else if (five_codes)
        count_block<count, 5, false>(block, active, w, place);
    else if (binned)
        count_block<count, 4, true>(block, active, w, place);
    else
        count_block<count, 4, false>(block, active, w, place);
    for (std::size_t k = 0; k < taken; ++k) {
        std::size_t const i = lane_of(k);
        // As the scalar decoder leaves a position counted along rows: the
        // start of a row after the first as the end of the row before.
        std::uint64_t const pixel = block.pixel[i] - parts[k].first_row * w.row_width;
        std::uint64_t const row = pixel == 0 ? 0 : (pixel - 1) / w.row_width;
        *parts[k].at = {block.bit[i], row, pixel - row * w.row_width};
    }
}

}  // namespace

bool has_strip_lanes() noexcept {
    static bool const has = __builtin_cpu_supports("avx512f");
    return has;
}

bool fits_strip_lanes(strip_lane_widths const& widths) noexcept { return widths.code * 4 <= window_bits; }

void count_in_strip_lanes(strip_lane_widths const& widths, std::span<eer_strip_decoder::strip_part const> parts,
                          detector_event_counter::shifted_counters const& counters) {
    if (counters.column_shift < widths.horizontal || counters.row_shift < widths.vertical) return;
    std::uint64_t const column_binning = counters.column_shift - widths.horizontal;
    std::uint64_t const row_binning = counters.row_shift - widths.vertical;
    counter_place place{reinterpret_cast<std::uintptr_t>(counters.counts), 0, 0, 0};
    if (column_binning == 0 && row_binning == 0) {
        if (counters.column_count != widths.row_width) return;
    } else {
        if (!std::has_single_bit(widths.row_width)) return;
        std::uint64_t const width_shift = static_cast<std::uint64_t>(std::countr_zero(widths.row_width));
        if (column_binning > width_shift || counters.column_count != widths.row_width >> column_binning) return;
        place.column_shift = column_binning;
        place.row_and_column_shift = row_binning + column_binning;
        place.column_mask = (std::uint64_t{1} << (width_shift - column_binning)) - 1;
    }
    if (counters.count_type == numerical_type::uint8)
        count_parts<std::uint8_t>(widths, parts, place);
    else if (counters.count_type == numerical_type::uint16)
        count_parts<std::uint16_t>(widths, parts, place);
    else
        count_parts<std::uint32_t>(widths, parts, place);
}

#else

bool has_strip_lanes() noexcept { return false; }
bool fits_strip_lanes(strip_lane_widths const&) noexcept { return false; }
void count_in_strip_lanes(strip_lane_widths const&, std::span<eer_strip_decoder::strip_part const>,
                          detector_event_counter::shifted_counters const&) {}

#endif

}  // namespace nurvel::eer
