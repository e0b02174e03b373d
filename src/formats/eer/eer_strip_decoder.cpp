#include "formats/eer/eer_strip_decoder.hpp"

#include "formats/eer/eer_strip_lanes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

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
// shifts and masks are immediates and a window's codes are unrolled. An
// escape (an all-ones run) is E bits long: its run field alone, or as long as
// an event code where its subpixel fields follow.
template <std::uint64_t R, std::uint64_t H, std::uint64_t V, std::uint64_t E>
struct fixed_widths {
    static constexpr std::uint64_t run = R;
    static constexpr std::uint64_t horizontal = H;
    static constexpr std::uint64_t vertical = V;
    static constexpr std::uint64_t escape = E;
};

struct stated_widths {
    std::uint64_t run;
    std::uint64_t horizontal;
    std::uint64_t vertical;
    std::uint64_t escape;
};

// Where the events of a strip go: appended to coordinates, or counted.
// Each code's event is handed over as its row and column coordinates, its
// pixel's column, and whether it is one (an all-ones run hands over a
// position in the strip that takes nothing); room is made before each window
// of codes, and the row's coordinate told whenever it changes.
class position_sink {
public:
    explicit position_sink(std::vector<std::uint32_t>& positions) noexcept
        : positions_(&positions), out_(positions.data() + positions.size()), room_end_(out_) {}

    void make_room(std::uint64_t codes) {
        if (static_cast<std::uint64_t>(room_end_ - out_) >= 2 * codes) return;
        std::size_t const used = static_cast<std::size_t>(out_ - positions_->data());
        positions_->resize(used + 2 * events_per_block);
        out_ = positions_->data() + used;
        room_end_ = positions_->data() + positions_->size();
    }

    // An all-ones code writes an event too, which the next overwrites: a
    // test whether to write, taken at random as skip codes come, decoded a
    // fifth slower.
    void put(std::uint64_t row, std::uint64_t column, std::uint64_t, std::uint64_t is_event) noexcept {
        out_[0] = static_cast<std::uint32_t>(row);
        out_[1] = static_cast<std::uint32_t>(column);
        out_ += 2 * is_event;
    }

    void on_row(std::uint64_t) noexcept {}

    void finish() { positions_->resize(static_cast<std::size_t>(out_ - positions_->data())); }

private:
    std::vector<std::uint32_t>* positions_;
    std::uint32_t* out_;
    std::uint32_t* room_end_;
};

// The shift from a pixel's column to its counter's: a constant where it is
// one of the binnings that matter most (1 and 2), stated otherwise.
constexpr int stated_shift = -1;

// Counts events into image pixels no smaller than a detector pixel: the
// vertical offset never changes the image row, whose counters are found
// once per row, nor the horizontal offset the column.
template <int column_shift, class count>
class pixel_counting_sink {
public:
    static constexpr bool counts_by_columns = true;

    pixel_counting_sink(detector_event_counter::shifted_counters const& counters, unsigned horizontal_bits) noexcept
        : counts_(static_cast<count*>(counters.counts)),
          row_counts_(counts_),
          row_shift_(counters.row_shift),
          pixel_column_shift_(counters.column_shift - horizontal_bits),
          column_count_(counters.column_count) {}

    void make_room(std::uint64_t) noexcept {}
    void on_row(std::uint64_t row) noexcept { row_counts_ = counts_ + (row >> row_shift_) * column_count_; }

    // An all-ones code adds nothing to a counter of its row.
    void put(std::uint64_t, std::uint64_t, std::uint64_t pixel_column, std::uint64_t is_event) noexcept {
        row_counts_[get_counter_column(pixel_column)] += static_cast<count>(is_event);
    }

    // The counters of the row on_row was last told of, and a pixel's among
    // them.
    count* get_row_counts() const noexcept { return row_counts_; }
    std::uint64_t get_counter_column(std::uint64_t pixel_column) const noexcept {
        return column_shift == stated_shift ? pixel_column >> pixel_column_shift_ : pixel_column >> column_shift;
    }

private:
    count* counts_;
    count* row_counts_;
    unsigned row_shift_;
    unsigned pixel_column_shift_;
    std::uint64_t column_count_;
};

// Counts events into image pixels that are detector pixels, row after row
// in the counters as in the strip: a code's position in the strip is its
// counter's beside the strip's first, so that passing a row's end costs the
// decoding nothing, neither a test that goes the other way once a row nor a
// new row's counters.
template <class count>
class strip_counting_sink {
public:
    static constexpr bool counts_along_rows = true;

    strip_counting_sink(detector_event_counter::shifted_counters const& counters, unsigned vertical_bits) noexcept
        : counts_(static_cast<count*>(counters.counts)),
          strip_counts_(counts_),
          vertical_bits_(vertical_bits),
          column_count_(counters.column_count) {}

    void make_room(std::uint64_t) noexcept {}
    void on_strip(std::uint64_t first_row) noexcept { strip_counts_ = counts_ + first_row * column_count_; }
    void on_row(std::uint64_t) noexcept {}
    // The counters of the strip's pixels, the first pixel's first.
    count* get_strip_counts() const noexcept { return strip_counts_; }
    // The last codes of a strip, decoded by row and column.
    void put(std::uint64_t row_coordinate, std::uint64_t, std::uint64_t pixel_column, std::uint64_t is_event) noexcept {
        counts_[(row_coordinate >> vertical_bits_) * column_count_ + pixel_column] += static_cast<count>(is_event);
    }

private:
    count* counts_;
    count* strip_counts_;
    unsigned vertical_bits_;
    std::uint64_t column_count_;
};

template <class sink>
concept counting_along_rows = sink::counts_along_rows;
template <class sink>
concept counting_by_columns = sink::counts_by_columns;

using progress = eer_strip_decoder::progress;

// One strip being decoded: the position is kept as row and column, and a run
// tested against the strip's end only when it passes the end of a row: the
// position reaches the strip's last pixel exactly when the row reaches the
// row count. The row limit, at most the row count, is tested at the same
// place.
template <class widths>
struct strip_stream {
    strip_stream(widths const w_, std::uint64_t width_, eer_strip_decoder::strip_part const& part) noexcept
        : w(w_),
          width(width_),
          bytes(part.bytes),
          byte_count(part.byte_count),
          first_row(part.first_row),
          row_count(part.row_count),
          row_limit(std::min<std::uint64_t>(part.row_limit, part.row_count)),
          row(part.at->row),
          column(part.at->column),
          bit(part.at->bit),
          row_coordinate((first_row + row) << w.vertical),
          stopped(row >= row_limit),
          result(progress::paused) {}

    void leave(eer_strip_decoder::cursor& at) const noexcept { at = {bit, row, column}; }

    // The position as one count of pixels from the strip's first, for the
    // sinks that count along whole rows, and back: a position at the start
    // of a row after the first goes back as the one just past the last pixel
    // of the row before, from where every run goes on alike.
    void to_pixel() noexcept { pixel = row * width + column; }
    void from_pixel() noexcept {
        row = pixel == 0 ? 0 : (pixel - 1) / width;
        column = pixel - row * width;
        row_coordinate = (first_row + row) << w.vertical;
    }

    widths const w;
    std::uint64_t const width;
    unsigned char const* const bytes;
    std::uint64_t const byte_count;
    std::uint64_t const first_row;
    std::uint64_t const row_count;
    std::uint64_t const row_limit;
    // Rows are counted from the strip's first row; the column reaches the
    // width after an event on a row's last pixel, and the next code's run
    // moves the position on into the next row. The row's coordinate without
    // its offset changes only with the row.
    std::uint64_t row;
    std::uint64_t column;
    std::uint64_t bit;
    std::uint64_t row_coordinate;
    std::uint64_t pixel = 0;
    bool stopped;
    progress result;
};

template <class widths>
struct field_masks {
    explicit field_masks(widths const w) noexcept
        : code_bits(w.run + w.horizontal + w.vertical),
          run_mask((std::uint64_t{1} << w.run) - 1),
          horizontal_mask((std::uint64_t{1} << w.horizontal) - 1),
          vertical_mask((std::uint64_t{1} << w.vertical) - 1),
          horizontal_flip(w.horizontal & horizontal_mask),
          vertical_flip(w.vertical & vertical_mask),
          codes_per_window(window_bits / code_bits) {}

    std::uint64_t const code_bits;
    std::uint64_t const run_mask;
    std::uint64_t const horizontal_mask;
    std::uint64_t const vertical_mask;
    // The stored fields are the offsets exclusive-or'ed with their widths.
    std::uint64_t const horizontal_flip;
    std::uint64_t const vertical_flip;
    std::uint64_t const codes_per_window;
};

// Whether the strip holds a whole window from the stream's bit on, and the
// window at a bit of it.
template <class widths>
[[gnu::always_inline]] inline bool holds_window(strip_stream<widths> const& s) noexcept {
    return (s.bit >> 3) + window_bytes <= s.byte_count;
}

[[gnu::always_inline]] inline std::uint64_t load_window_at(unsigned char const* bytes, std::uint64_t bit) noexcept {
    return load_window(bytes + (bit >> 3)) >> (bit & 7);
}

// Takes the code at the window's low bits whose run is given: moves the
// window and the bit position past it, and tells whether it was an event
// (1) or an escape (0). The next window is chosen between two shifts made
// beforehand, so that a code waits on one test and one selection only. Left
// to itself, the compiler tests the run again for each use of the test and
// widens the flag it made of it: one test, one flag and one selection are
// all a code needs.
template <class widths>
[[gnu::always_inline]] inline std::uint64_t take_code(widths const w, field_masks<widths> const& m, std::uint64_t run,
                                                      std::uint64_t& window, std::uint64_t& bit) noexcept {
    std::uint64_t const after_event = window >> m.code_bits;
    std::uint64_t const after_escape = window >> w.escape;
#if defined(__x86_64__)
    std::uint64_t is_event = 0;
    window = after_event;
    asm("cmp %[mask], %[run]\n\t"
        "setne %b[is_event]\n\t"
        "cmove %[after_escape], %[window]"
        : [is_event] "+&r"(is_event), [window] "+r"(window)
        : [run] "r"(run), [mask] "re"(m.run_mask), [after_escape] "r"(after_escape)
        : "cc");
#else
    std::uint64_t const is_event = run != m.run_mask;
    window = is_event ? after_event : after_escape;
#endif
    bit += w.escape + is_event * (m.code_bits - w.escape);
    return is_event;
}

// Takes the codes of a window in turn: moves(run) moves the position by a
// code's run, or tells that the stream stops before the code; places(code,
// is_event) then places the code at the window's low bits, an event or not.
// False where the stream stopped, the window at the code it stopped before.
// Unrolled, the codes of a window need no count of their own.
template <class widths, class moving, class placing>
[[gnu::always_inline]] inline bool take_window_codes(widths const w, field_masks<widths> const& m,
                                                     std::uint64_t& window, std::uint64_t& bit, moving&& moves,
                                                     placing&& places) {
#pragma GCC unroll 8
    for (std::uint64_t code = 0; code < m.codes_per_window; ++code) {
        std::uint64_t const run = window & m.run_mask;
        if (!moves(run)) [[unlikely]]
            return false;
        std::uint64_t const this_code = window;
        places(this_code, take_code(w, m, run, window, bit));
    }
    return true;
}

// Moves the position by a code's run: the one place where a strip moves to
// a later row, and so the one place where it stops, before the first code
// whose run reaches the row limit. Short of the strip's last row, that code
// is decoded again on resuming (paused). At the end of the strip, decoding
// has finished where an event lay on the last pixel or the run lands just
// past it, whatever the code; a run further on is malformed.
template <class widths, class sink>
[[gnu::always_inline]] inline bool move_by_run(strip_stream<widths>& s, std::uint64_t run, std::uint64_t& row,
                                               std::uint64_t& column, std::uint64_t& row_coordinate, sink& events) {
    column += run;
    if (column < s.width) [[likely]]
        return true;
    // A run passes a row's end once in a row's codes, and mostly onto the
    // next row: a division only for the runs that pass more.
    std::uint64_t rows_passed = 1;
    std::uint64_t rest = column - s.width;
    if (rest >= s.width) [[unlikely]] {
        rows_passed = column / s.width;
        rest = column % s.width;
    }
    std::uint64_t const reached = row + rows_passed;
    if (reached >= s.row_limit) {
        column -= run;
        if (reached < s.row_count) {
            s.result = progress::paused;
        } else {
            bool const after_last_pixel = row + 1 == s.row_count && column == s.width;
            bool const lands_past_last_pixel = reached == s.row_count && (column + run) % s.width == 0;
            s.result = after_last_pixel || lands_past_last_pixel ? progress::finished : progress::malformed;
        }
        return false;
    }
    row = reached;
    column = rest;
    row_coordinate = (s.first_row + row) << s.w.vertical;
    events.on_row(row_coordinate);
    return true;
}

// Hands the code at the window's low bits to the sink, an event or not.
template <class widths, class sink>
[[gnu::always_inline]] inline void put_code(strip_stream<widths> const& s, field_masks<widths> const& m,
                                            std::uint64_t window, std::uint64_t row_coordinate, std::uint64_t column,
                                            std::uint64_t is_event, sink& events) {
    std::uint64_t const horizontal = ((window >> s.w.run) & m.horizontal_mask) ^ m.horizontal_flip;
    std::uint64_t const vertical = ((window >> (s.w.run + s.w.horizontal)) & m.vertical_mask) ^ m.vertical_flip;
    events.put(row_coordinate | vertical, (column << s.w.horizontal) | horizontal, column, is_event);
}

// The codes of one window, as decode_window below takes them, for a sink
// that counts into the counters of a row: a window takes the row's counters
// and the column alone, and the row, its coordinate and the rest of the
// sink only where a run passes the row's end, so that what the codes use
// stays in registers beside the other stream's, not loaded and stored again
// around every window.
template <class widths, class sink>
[[gnu::always_inline]] inline bool decode_window_by_columns(strip_stream<widths>& s, field_masks<widths> const& m,
                                                            sink& kept) {
    if (!holds_window(s)) return false;
    auto* row_counts = kept.get_row_counts();
    std::uint64_t column = s.column;
    std::uint64_t bit = s.bit;
    std::uint64_t window = load_window_at(s.bytes, bit);
    bool const more = take_window_codes(
        s.w, m, window, bit,
        [&](std::uint64_t run) __attribute__((always_inline)) {
            if (column + run < s.width) [[likely]] {
                column += run;
                return true;
            }
            if (!move_by_run(s, run, s.row, column, s.row_coordinate, kept)) return false;
            row_counts = kept.get_row_counts();
            return true;
        },
        [&](std::uint64_t, std::uint64_t is_event) __attribute__((always_inline)) {
            row_counts[kept.get_counter_column(column)] +=
                static_cast<std::remove_pointer_t<decltype(row_counts)>>(is_event);
            column += is_event;
        });
    s.column = column;
    s.bit = bit;
    s.stopped = !more;
    return more;
}

// The codes of one window, while a whole window lies in the strip: every
// code it holds lies in the strip too, so the ends of the stream need no
// test per code. False when the stream stopped, or when less than a window
// is left. All-ones runs and event codes mix at random in a strip; they take
// one path without branches, so none is mispredicted.
template <class widths, class sink>
[[gnu::always_inline]] inline bool decode_window(strip_stream<widths>& s, field_masks<widths> const& m,
                                                 sink& kept) {
    if constexpr (counting_by_columns<sink>) return decode_window_by_columns(s, m, kept);
    if (!holds_window(s)) return false;
    // Counters of one byte may alias anything, the sink's own pointers too:
    // a copy of the sink that nothing else can reach keeps them in
    // registers, not loaded again after every count.
    sink events = kept;
    std::uint64_t row = s.row;
    std::uint64_t column = s.column;
    std::uint64_t bit = s.bit;
    std::uint64_t row_coordinate = s.row_coordinate;
    events.make_room(m.codes_per_window);
    std::uint64_t window = load_window_at(s.bytes, bit);
    bool const more = take_window_codes(
        s.w, m, window, bit,
        [&](std::uint64_t run)
            __attribute__((always_inline)) { return move_by_run(s, run, row, column, row_coordinate, events); },
        [&](std::uint64_t code, std::uint64_t is_event) __attribute__((always_inline)) {
            put_code(s, m, code, row_coordinate, column, is_event, events);
            column += is_event;
        });
    s.row = row;
    s.column = column;
    s.bit = bit;
    s.row_coordinate = row_coordinate;
    s.stopped = !more;
    kept = events;
    return more;
}

// decode_window for a sink that counts along rows: the position is one count
// of pixels, tested against the row limit's pixel alone; the code whose run
// reaches it is left to move_by_run, which tells how the stream stopped.
template <class widths, class sink>
[[gnu::always_inline]] inline bool decode_window_along_rows(strip_stream<widths>& s, field_masks<widths> const& m,
                                                            sink& kept) {
    if (!holds_window(s)) return false;
    // Counting along rows changes nothing of the sink but its counters: the
    // strip's counters are all a window takes from it.
    auto* const counts = kept.get_strip_counts();
    std::uint64_t const pixel_limit = s.row_limit * s.width;
    std::uint64_t pixel = s.pixel;
    std::uint64_t bit = s.bit;
    std::uint64_t window = load_window_at(s.bytes, bit);
    std::uint64_t reached = pixel;
    bool const more = take_window_codes(
        s.w, m, window, bit,
        [&](std::uint64_t run) __attribute__((always_inline)) {
            reached = pixel + run;
            return reached < pixel_limit;
        },
        [&](std::uint64_t, std::uint64_t is_event) __attribute__((always_inline)) {
            counts[reached] += static_cast<std::remove_pointer_t<decltype(counts)>>(is_event);
            pixel = reached + is_event;
        });
    s.pixel = pixel;
    s.bit = bit;
    if (!more) {
        s.from_pixel();
        (void)move_by_run(s, window & m.run_mask, s.row, s.column, s.row_coordinate, kept);
        s.stopped = true;
    }
    return more;
}

// The last few codes, each from a window padded with zeros past the strip.
template <class widths, class sink>
void decode_tail(strip_stream<widths>& s, field_masks<widths> const& m, sink& events) {
    std::uint64_t const bit_count = s.byte_count * 8;
    for (;;) {
        if (bit_count - s.bit < s.w.run) {
            s.result = progress::finished;
            break;
        }
        std::uint64_t const window = load_last_window(s.bytes, s.byte_count, s.bit);
        std::uint64_t const run = window & m.run_mask;
        if (!move_by_run(s, run, s.row, s.column, s.row_coordinate, events)) break;
        // An escape cut off in its subpixel fields, which mean nothing, ends
        // the stream as bits too few for a run do.
        if (run == m.run_mask) {
            s.bit += std::min(s.w.escape, bit_count - s.bit);
            continue;
        }
        if (bit_count - s.bit < m.code_bits) {
            s.result = progress::malformed;
            break;
        }
        events.make_room(1);
        put_code(s, m, window, s.row_coordinate, s.column, 1, events);
        s.bit += m.code_bits;
        ++s.column;
    }
    s.stopped = true;
}

template <class widths, class sink>
void decode_rest(strip_stream<widths>& s, field_masks<widths> const& m, sink& events) {
    if (s.stopped) return;
    if constexpr (counting_along_rows<sink>) {
        s.to_pixel();
        while (decode_window_along_rows(s, m, events)) {
        }
        if (s.stopped) return;
        s.from_pixel();
    } else {
        while (decode_window(s, m, events)) {
        }
    }
    if (!s.stopped) decode_tail(s, m, events);
}

// Decodes a strip, or two side by side, each into its sink: the bit
// position of a strip waits on every code before it, and two strips' codes
// decoded in turn wait on each other not at all. Each pair of widths and
// sink is a function of its own: inlined into its caller beside the other
// kinds, the loop of a window loses its unrolling and keeps its position on
// the stack.
template <class widths, class sink>
[[gnu::noinline]] void decode_with(widths const w, std::uint64_t const width, eer_strip_decoder::strip_part const* parts,
                 progress* results, std::size_t count, sink* events) {
    field_masks<widths> const m(w);
    if (count == 1) {
        strip_stream<widths> s(w, width, parts[0]);
        events[0].on_row(s.row_coordinate);
        if constexpr (counting_along_rows<sink>) events[0].on_strip(s.first_row);
        decode_rest(s, m, events[0]);
        s.leave(*parts[0].at);
        results[0] = s.result;
        return;
    }
    strip_stream<widths> a(w, width, parts[0]);
    strip_stream<widths> b(w, width, parts[1]);
    events[0].on_row(a.row_coordinate);
    events[1].on_row(b.row_coordinate);
    if constexpr (counting_along_rows<sink>) {
        events[0].on_strip(a.first_row);
        events[1].on_strip(b.first_row);
    }
    // Both windows are decoded on every turn, so that the two streams'
    // chains of dependent loads overlap; the turns end when either runs out.
    if (!a.stopped && !b.stopped) {
        if constexpr (counting_along_rows<sink>) {
            a.to_pixel();
            b.to_pixel();
            for (;;) {
                bool const a_goes_on = decode_window_along_rows(a, m, events[0]);
                bool const b_goes_on = decode_window_along_rows(b, m, events[1]);
                if (!a_goes_on || !b_goes_on) break;
            }
            if (!a.stopped) a.from_pixel();
            if (!b.stopped) b.from_pixel();
        } else {
            for (;;) {
                bool const a_goes_on = decode_window(a, m, events[0]);
                bool const b_goes_on = decode_window(b, m, events[1]);
                if (!a_goes_on || !b_goes_on) break;
            }
        }
    }
    decode_rest(a, m, events[0]);
    decode_rest(b, m, events[1]);
    a.leave(*parts[0].at);
    b.leave(*parts[1].at);
    results[0] = a.result;
    results[1] = b.result;
}

// The decoding with the widths as constants where a scheme fixes them.
template <class sink>
void decode_any(stated_widths const e, std::uint64_t width, eer_strip_decoder::strip_part const* parts,
                progress* results, std::size_t count, sink* events) {
    if (e.run == 7 && e.horizontal == 2 && e.vertical == 2 && e.escape == 7)
        return decode_with(fixed_widths<7, 2, 2, 7>{}, width, parts, results, count, events);
    if (e.run == 8 && e.horizontal == 2 && e.vertical == 2 && e.escape == 12)
        return decode_with(fixed_widths<8, 2, 2, 12>{}, width, parts, results, count, events);
    return decode_with(e, width, parts, results, count, events);
}

}  // namespace

eer_strip_decoder::eer_strip_decoder(eer_encoding const& encoding, unsigned long row_width,
                                     lanes counting_lanes) noexcept
    : run_length_bits_(encoding.get_run_length_bits()),
      horizontal_subpixel_bits_(encoding.get_horizontal_subpixel_bits()),
      vertical_subpixel_bits_(encoding.get_vertical_subpixel_bits()),
      escape_bits_(encoding.get_escape_bits()),
      row_width_(row_width),
      lanes_(counting_lanes == lanes::where_available && has_strip_lanes() &&
             fits_strip_lanes({run_length_bits_, encoding.get_code_bits(), escape_bits_, horizontal_subpixel_bits_,
                               vertical_subpixel_bits_, row_width})) {}

bool eer_strip_decoder::decode(unsigned char const* bytes, unsigned long byte_count, unsigned long first_row,
                               unsigned long row_count, std::vector<std::uint32_t>& positions) const {
    if (row_count == 0 || row_width_ == 0) return true;
    // More bytes than bits can count are more than any strip in memory.
    if (byte_count > std::numeric_limits<std::uint64_t>::max() / 8) return false;
    position_sink sink(positions);
    cursor at;
    strip_part const part{bytes, byte_count, first_row, row_count, row_count, &at};
    progress result;
    stated_widths const widths{run_length_bits_, horizontal_subpixel_bits_, vertical_subpixel_bits_, escape_bits_};
    decode_any(widths, row_width_, &part, &result, 1, &sink);
    sink.finish();
    return result == progress::finished;
}

void eer_strip_decoder::count(std::span<strip_part const> parts, progress* results,
                              detector_event_counter::shifted_counters const& counters) const {
    // The parts are shared out evenly, as many to a share as the lanes count
    // at once or fewer, where every share still fills the lanes enough;
    // otherwise in full shares, the last share what is left.
    std::size_t const shares = (parts.size() + strip_lanes - 1) / strip_lanes;
    bool const even = shares > 0 && parts.size() / shares >= fewest_strip_lanes;
    for (std::size_t share = 0, begin = 0; begin < parts.size(); ++share) {
        std::size_t const end =
            even ? parts.size() * (share + 1) / shares : std::min(parts.size(), begin + strip_lanes);
        count_share(parts.subspan(begin, end - begin), results + begin, counters);
        begin = end;
    }
}

void eer_strip_decoder::count_share(std::span<strip_part const> parts, progress* results,
                                    detector_event_counter::shifted_counters const& counters) const {
    strip_part taken[strip_lanes];
    std::size_t positions[strip_lanes];
    std::size_t decoded = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        strip_part const& part = parts[i];
        if (part.row_count == 0 || row_width_ == 0)
            results[i] = progress::finished;
        else if (part.byte_count > std::numeric_limits<std::uint64_t>::max() / 8)
            results[i] = progress::malformed;
        else {
            positions[decoded] = i;
            taken[decoded++] = part;
        }
    }
    if (decoded == 0) return;
    unsigned const horizontal = static_cast<unsigned>(horizontal_subpixel_bits_);
    unsigned const vertical = static_cast<unsigned>(vertical_subpixel_bits_);
    // The lanes count the bulk of the parts; the scalar code below finishes
    // each from where its lane stopped.
    if (lanes_)
        count_in_strip_lanes({run_length_bits_, run_length_bits_ + horizontal_subpixel_bits_ + vertical_subpixel_bits_,
                              escape_bits_, horizontal_subpixel_bits_, vertical_subpixel_bits_, row_width_},
                             std::span(taken, decoded), counters);
    stated_widths const widths{run_length_bits_, horizontal_subpixel_bits_, vertical_subpixel_bits_, escape_bits_};
    for (std::size_t first = 0; first < decoded; first += 2) {
        std::size_t const pair = std::min<std::size_t>(2, decoded - first);
        progress pair_results[2];
        auto const count_into = [&]<class count>(count*) {
            if (counters.column_shift == horizontal && counters.row_shift == vertical &&
                counters.column_count == row_width_) {
                strip_counting_sink<count> sinks[2] = {{counters, vertical}, {counters, vertical}};
                decode_any(widths, row_width_, taken + first, pair_results, pair, sinks);
            } else if (counters.column_shift == horizontal) {
                pixel_counting_sink<0, count> sinks[2] = {{counters, horizontal}, {counters, horizontal}};
                decode_any(widths, row_width_, taken + first, pair_results, pair, sinks);
            } else if (counters.column_shift == horizontal + 1) {
                pixel_counting_sink<1, count> sinks[2] = {{counters, horizontal}, {counters, horizontal}};
                decode_any(widths, row_width_, taken + first, pair_results, pair, sinks);
            } else {
                pixel_counting_sink<stated_shift, count> sinks[2] = {{counters, horizontal}, {counters, horizontal}};
                decode_any(widths, row_width_, taken + first, pair_results, pair, sinks);
            }
        };
        if (counters.count_type == numerical_type::uint8)
            count_into(static_cast<std::uint8_t*>(nullptr));
        else if (counters.count_type == numerical_type::uint16)
            count_into(static_cast<std::uint16_t*>(nullptr));
        else
            count_into(static_cast<std::uint32_t*>(nullptr));
        for (std::size_t i = 0; i < pair; ++i) results[positions[first + i]] = pair_results[i];
    }
}

}  // namespace nurvel::eer
