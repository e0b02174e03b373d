#include "formats/eer/eer_strip_decoder.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "formats/eer/eer_encoding.hpp"
#include "formats/eer/eer_test_writer.hpp"
#include "support/vector_upper_state.hpp"

namespace nurvel::eer {
namespace {

using positions_t = std::vector<std::uint32_t>;

TEST(eer_encoding_test, accepts_the_widths_a_code_can_have_and_names_the_first_rule_broken) {
    eer_encoding const encoding(7, 2, 3);
    EXPECT_EQ(encoding.get_run_length_bits(), 7u);
    EXPECT_EQ(encoding.get_horizontal_subpixel_bits(), 2u);
    EXPECT_EQ(encoding.get_vertical_subpixel_bits(), 3u);
    EXPECT_EQ(encoding.get_code_bits(), 12u);
    EXPECT_EQ(eer_encoding(16, 8, 0).get_code_bits(), 24u);
    EXPECT_EQ(eer_encoding(1, 0, 0).get_code_bits(), 1u);
    EXPECT_TRUE(eer_encoding(8, 2, 2) == eer_encoding(8, 2, 2));
    EXPECT_FALSE(eer_encoding(8, 2, 2) == eer_encoding(8, 2, 1));
    EXPECT_FALSE(eer_encoding(8, 2, 2) == eer_encoding(8, 2, 2, true));
    EXPECT_EQ(eer_encoding(8, 2, 2).get_escape_bits(), 8u);
    EXPECT_EQ(eer_encoding(8, 2, 2, true).get_escape_bits(), 12u);

    struct refused {
        unsigned long run, horizontal, vertical;
        char const* message;
    };
    std::string const run_message = "eer_encoding: The run length must be of 1 to 16 bits.";
    std::string const subpixel_message = "eer_encoding: A subpixel must be of 8 bits at most.";
    std::string const code_message = "eer_encoding: A code must be of 24 bits at most.";
    for (refused const& c : {refused{0, 2, 2, run_message.c_str()}, refused{17, 2, 2, run_message.c_str()},
                             refused{17, 9, 9, run_message.c_str()}, refused{8, 9, 2, subpixel_message.c_str()},
                             refused{8, 2, 9, subpixel_message.c_str()}, refused{16, 8, 8, code_message.c_str()},
                             refused{9, 8, 8, code_message.c_str()}}) {
        try {
            eer_encoding(c.run, c.horizontal, c.vertical);
            ADD_FAILURE() << c.run << " " << c.horizontal << " " << c.vertical << " accepted";
        } catch (std::invalid_argument const& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.run << " " << c.horizontal << " " << c.vertical;
        }
    }
}

eer_encoding encoding_of(eer_test::widths const& w) {
    return eer_encoding(w.run, w.horizontal, w.vertical, w.escapes_carry_subpixel_fields);
}

// The strip's bytes in a block of exactly their size, so that the sanitizer
// sees any read past them.
positions_t decode_exact(eer_encoding const& encoding, unsigned long width, std::vector<unsigned char> const& bytes,
                         unsigned long first_row, unsigned long rows, bool& clean) {
    std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    positions_t positions;
    clean = eer_strip_decoder(encoding, width).decode(exact.get(), bytes.size(), first_row, rows, positions);
    return positions;
}

struct vector_case {
    char const* name;
    eer_encoding encoding;
    unsigned long width;
    unsigned long first_row;
    unsigned long rows;
    std::vector<unsigned char> bytes;
    bool clean;
    positions_t positions;
};

TEST(eer_strip_decoder_test, decodes_the_worked_strips_and_refuses_runs_past_the_strip_and_cut_off_codes) {
    std::vector<unsigned char> gap_of_256 = {0xFF, 0x01, 0x0A};
    std::vector<vector_case> const cases = {
        {"two events in one row", {7, 2, 2}, 4, 5, 1, {0x02, 0x03, 0x28}, true, {23, 8, 20, 12}},
        {"an empty strip", {7, 2, 2}, 4, 5, 1, {}, true, {}},
        {"a strip of no pixels", {7, 2, 2}, 4, 5, 0, {0x02, 0x03, 0x28}, true, {}},
        {"an all-ones run, then an event after it", {8, 2, 2}, 300, 0, 1, gap_of_256, true, {0, 1024}},
        {"an event at pixel 256 of a later row", {8, 2, 2}, 100, 7, 3, gap_of_256, true, {9 * 4, 56 * 4}},
        {"a first event at pixel 0", {8, 2, 2}, 10, 3, 1, {0x00, 0x0A}, true, {12, 0}},
        // Run 4 with fields 2 and 2 on a strip of 4 pixels: the run reaches
        // the end, and the code carries no event.
        {"a run that lands on the last pixel", {8, 2, 2}, 4, 0, 1, {0x04, 0x0A}, true, {}},
        {"a run one past the last pixel", {8, 2, 2}, 4, 0, 1, {0x05, 0x0A}, false, {}},
        // After an event on the last pixel the rest of the strip is not
        // read: here a run past the strip, in the strip's last bytes and in
        // a whole window of them.
        {"an event on the last pixel, then a run past it", {8, 2, 2}, 4, 0, 1, {0x03, 0x5A, 0xA0}, true, {0, 12}},
        {"an event on the last pixel, then a window past it",
         {8, 2, 2},
         4,
         0,
         1,
         {0x03, 0x5A, 0xA0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         true,
         {0, 12}},
        {"an all-ones run past the last pixel", {8, 2, 2}, 100, 0, 1, {0xFF}, false, {}},
        // Escapes of 12 bits, as RELION reads those of 65000: the escape's
        // subpixel fields (1, then 0) mean nothing; the next code, from bit
        // 12, has run 0xA0 = 160 and both fields 0 (offsets 2), and puts its
        // event at pixel 255 + 160 = 415.
        {"an escape with subpixel fields, then an event", {8, 2, 2, true}, 500, 0, 1, gap_of_256, true, {2, 1662}},
        // Escapes 0x0FF, 0x0FF, then run 90 with fields 2 and 2: pixel 600.
        {"two escapes with subpixel fields, then an event",
         {8, 2, 2, true},
         700,
         3,
         1,
         {0xFF, 0xF0, 0x0F, 0x5A, 0x0A},
         true,
         {12, 2400}},
        {"an escape with subpixel fields past the last pixel", {8, 2, 2, true}, 100, 0, 1, {0xFF, 0x00}, false, {}},
        // Two events at pixels 0 and 1, then an escape of which 8 bits are
        // left: its fields mean nothing, so the stream just ends there.
        {"an escape cut off in its subpixel fields",
         {8, 2, 2, true},
         300,
         0,
         1,
         {0x00, 0x0A, 0xA0, 0xFF},
         true,
         {0, 0, 0, 4}},
        // The second code of (6, 2, 2) starts at bit 10: its run field is
        // whole, its subpixel fields are not.
        {"a code cut off in its subpixel fields", {6, 2, 2}, 4, 5, 1, {0x80, 0x02}, false, {20, 0}},
        {"a code cut off after its run field", {8, 2, 2}, 8, 0, 1, {0x01}, false, {}},
        // 5 bits left after the first event's 11, fewer than the 7 of a run.
        {"fewer bits than a run after the last code", {7, 2, 2}, 4, 5, 1, {0x02, 0x03}, true, {23, 8}},
        {"fields of 0 bits", {4, 0, 0}, 16, 0, 1, {0x21}, true, {0, 1, 0, 4}},
        // A 1-bit field inverts its bit, a 3-bit one its two lower bits.
        {"fields of 1 and 3 bits", {4, 1, 3}, 16, 0, 1, {0x10, 0x00}, true, {3, 0, 3, 3}},
    };
    for (vector_case const& c : cases) {
        bool clean = false;
        positions_t const positions = decode_exact(c.encoding, c.width, c.bytes, c.first_row, c.rows, clean);
        EXPECT_EQ(clean, c.clean) << c.name;
        EXPECT_EQ(positions, c.positions) << c.name;
    }
}

TEST(eer_strip_decoder_test, a_strip_ending_within_a_run_field_after_its_last_code_is_clean) {
    // One event code of 12 bits at pixel 0, then 4 zero bits: fewer than
    // the 8 of a run field.
    eer_test::bit_writer writer;
    writer.put(0, 8);
    writer.put(2, 2);
    writer.put(2, 2);
    writer.put(0, 4);
    bool clean = false;
    positions_t const positions = decode_exact(eer_encoding(8, 2, 2), 100, writer.bytes(), 0, 1, clean);
    EXPECT_TRUE(clean);
    EXPECT_EQ(positions, (positions_t{0, 0}));
}

TEST(eer_strip_decoder_test, strips_of_the_writer_decode_into_their_events_for_every_width_and_length) {
    // Every length from 0 bytes up crosses the point where the decoder stops
    // reading the strip itself and reads the copy of its tail.
    for (eer_test::widths const w : {eer_test::widths_65000, eer_test::widths{8, 2, 2}, eer_test::widths{7, 2, 2},
                                     eer_test::widths{1, 0, 0}, eer_test::widths{3, 8, 8, true},
                                     eer_test::widths{16, 8, 0}, eer_test::widths{5, 3, 1}, eer_test::widths{3, 8, 8}}) {
        for (std::uint32_t seed = 0; seed < 40; ++seed) {
            eer_test::movie const m = eer_test::make_movie(13, 3, w, 1, seed % 4 == 0 ? 0.9 : 0.05 * (seed % 5), seed);
            std::vector<unsigned char> const bytes = eer_test::encode_strip(w, m.width, 0, m.height, m.frames[0]);
            bool clean = false;
            positions_t const positions =
                decode_exact(encoding_of(w), m.width, bytes, 4, m.height, clean);
            positions_t expected;
            for (eer_test::event const& e : m.frames[0]) {
                expected.push_back(static_cast<std::uint32_t>(((e.row + 4) << w.vertical) + e.vertical));
                expected.push_back(static_cast<std::uint32_t>((e.column << w.horizontal) + e.horizontal));
            }
            EXPECT_TRUE(clean) << w.run << " " << seed;
            EXPECT_EQ(positions, expected) << w.run << " " << seed;
        }
    }
}

// A page of readable memory followed by one that faults when touched, as
// where the mapping of a file of whole pages ends.
class guarded_page {
public:
    guarded_page() : size_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        void* const memory = ::mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::runtime_error("guarded_page: no memory");
        memory_ = static_cast<unsigned char*>(memory);
        if (::mprotect(memory_ + size_, size_, PROT_NONE) != 0) throw std::runtime_error("guarded_page: no guard");
    }
    guarded_page(guarded_page const&) = delete;
    guarded_page& operator=(guarded_page const&) = delete;
    ~guarded_page() { ::munmap(memory_, 2 * size_); }

    // The bytes placed so that their last one is the page's last.
    unsigned char const* place_at_end(std::vector<unsigned char> const& bytes) {
        if (bytes.size() > size_) throw std::length_error("guarded_page: more bytes than a page");
        unsigned char* const at = memory_ + size_ - bytes.size();
        std::copy(bytes.begin(), bytes.end(), at);
        return at;
    }

private:
    std::size_t size_;
    unsigned char* memory_ = nullptr;
};

// Counts the events of a strip that holds the movie's whole first frame,
// one counter per pixel; tells how far the decoder got.
eer_strip_decoder::progress count_whole_strip(eer_strip_decoder const& decoder, unsigned char const* bytes,
                                              std::size_t byte_count, eer_test::widths const& w,
                                              eer_test::movie const& m, std::vector<std::uint32_t>& counts) {
    detector_event_counter::shifted_counters const counters{counts.data(),
                                                            numerical_type::uint32,
                                                            static_cast<unsigned>(w.vertical),
                                                            static_cast<unsigned>(w.horizontal),
                                                            m.height,
                                                            m.width,
                                                            true};
    eer_strip_decoder::cursor cursor;
    eer_strip_decoder::strip_part const part{bytes, byte_count, 0, m.height, m.height, &cursor};
    eer_strip_decoder::progress result = eer_strip_decoder::progress::paused;
    decoder.count(std::span(&part, 1), &result, counters);
    return result;
}

TEST(eer_strip_decoder_test, a_strip_ending_where_readable_memory_ends_is_decoded_and_counted_within_it) {
    guarded_page page;
    for (eer_test::widths const w : {eer_test::widths_65000, eer_test::widths_65001, eer_test::widths{5, 3, 1}}) {
        for (std::uint32_t seed = 0; seed < 12; ++seed) {
            eer_test::movie const m = eer_test::make_movie(29, 5, w, 1, 0.05 * (seed % 6), seed);
            std::vector<unsigned char> const bytes = eer_test::encode_strip(w, m.width, 0, m.height, m.frames[0]);
            unsigned char const* const at = page.place_at_end(bytes);
            eer_strip_decoder const decoder(encoding_of(w), m.width);
            positions_t positions;
            EXPECT_TRUE(decoder.decode(at, bytes.size(), 0, m.height, positions)) << w.run << " " << seed;
            EXPECT_EQ(positions.size(), 2 * m.frames[0].size()) << w.run << " " << seed;

            std::vector<std::uint32_t> counts(m.width * m.height, 0);
            std::vector<std::uint32_t> expected(counts.size(), 0);
            for (eer_test::event const& e : m.frames[0]) ++expected[e.row * m.width + e.column];
            EXPECT_EQ(count_whole_strip(decoder, at, bytes.size(), w, m, counts), eer_strip_decoder::progress::finished)
                << w.run << " " << seed;
            EXPECT_EQ(counts, expected) << w.run << " " << seed;
        }
    }
}

TEST(eer_strip_decoder_test, appends_to_what_the_positions_already_hold) {
    positions_t positions = {7, 9};
    std::vector<unsigned char> const bytes = {0x02, 0x03, 0x28};
    EXPECT_TRUE(eer_strip_decoder(eer_encoding(7, 2, 2), 4).decode(bytes.data(), bytes.size(), 5, 1, positions));
    EXPECT_EQ(positions, (positions_t{7, 9, 23, 8, 20, 12}));
}

// Legacy SSE code that runs after a call would pay for upper halves of the
// vector registers left in use, on every instruction.
TEST(eer_strip_decoder_test, decoding_and_counting_return_with_the_upper_halves_of_the_vector_registers_unused) {
    if (!test_support::are_upper_halves_in_use())
        GTEST_SKIP() << "The processor does not tell whether the upper halves are in use (XGETBV with ECX = 1).";
    for (eer_test::widths const w : {eer_test::widths_65000, eer_test::widths_65001, eer_test::widths{5, 3, 1}}) {
        eer_test::movie const m = eer_test::make_movie(256, 64, w, 1, 0.2, 3);
        std::vector<unsigned char> const bytes = eer_test::encode_strip(w, m.width, 0, m.height, m.frames[0]);
        eer_strip_decoder const decoder(encoding_of(w), m.width);
        positions_t positions;
        test_support::clear_upper_halves();
        EXPECT_TRUE(decoder.decode(bytes.data(), bytes.size(), 0, m.height, positions)) << w.run;
        EXPECT_EQ(test_support::are_upper_halves_in_use(), false) << "decoded, " << w.run;

        std::vector<std::uint32_t> counts(m.width * m.height, 0);
        test_support::clear_upper_halves();
        eer_strip_decoder::progress const result = count_whole_strip(decoder, bytes.data(), bytes.size(), w, m, counts);
        EXPECT_EQ(test_support::are_upper_halves_in_use(), false) << "counted, " << w.run;
        EXPECT_EQ(result, eer_strip_decoder::progress::finished) << w.run;
    }
}

// Many strip parts counted at once go through the vector lanes where the
// processor has them; the scalar code alone must count alike, to the last
// counter, cursor position and result, on every strip. Each strip is counted
// band of rows by band of rows, resumed from its cursor, as a movie's frames
// are, into counters of each width and binning; each ends against a page
// that faults when touched, as the lanes' gathers are no loads the address
// sanitizer sees.
struct strip_in_frame {
    std::vector<unsigned char> bytes;
    unsigned long first_row;
    unsigned long row_count;
};

struct lane_counting {
    std::vector<std::uint32_t> counts;
    std::vector<eer_strip_decoder::cursor> cursors;
    std::vector<eer_strip_decoder::progress> results;
};

template <class count>
constexpr numerical_type counter_type = sizeof(count) == 1   ? numerical_type::uint8
                                        : sizeof(count) == 2 ? numerical_type::uint16
                                                             : numerical_type::uint32;

// Bands are of the frame's rows; a strip takes part in a band once its first
// row is in it.
template <class count>
lane_counting count_in_bands(eer_strip_decoder const& decoder, std::vector<strip_in_frame> const& strips,
                             std::vector<unsigned char const*> const& placed, eer_test::widths const& w,
                             unsigned long width, unsigned long height, unsigned binning_shift,
                             unsigned long band_rows) {
    unsigned long const image_rows = ((height - 1) >> binning_shift) + 1;
    unsigned long const image_columns = ((width - 1) >> binning_shift) + 1;
    std::vector<count> counts(image_rows * image_columns, 0);
    detector_event_counter::shifted_counters const counters{counts.data(),
                                                            counter_type<count>,
                                                            static_cast<unsigned>(w.vertical) + binning_shift,
                                                            static_cast<unsigned>(w.horizontal) + binning_shift,
                                                            image_rows,
                                                            image_columns,
                                                            true};
    lane_counting c;
    c.cursors.resize(strips.size());
    c.results.assign(strips.size(), eer_strip_decoder::progress::paused);
    for (unsigned long band_end = band_rows;; band_end += band_rows) {
        std::vector<eer_strip_decoder::strip_part> parts;
        std::vector<std::size_t> taken;
        for (std::size_t i = 0; i < strips.size(); ++i) {
            strip_in_frame const& s = strips[i];
            if (c.results[i] != eer_strip_decoder::progress::paused || s.first_row >= band_end) continue;
            parts.push_back({placed[i], s.bytes.size(), s.first_row, s.row_count, band_end - s.first_row, &c.cursors[i]});
            taken.push_back(i);
        }
        if (!parts.empty()) {
            std::vector<eer_strip_decoder::progress> results(parts.size());
            decoder.count(parts, results.data(), counters);
            for (std::size_t k = 0; k < parts.size(); ++k) c.results[taken[k]] = results[k];
        }
        if (band_end >= height) break;
    }
    c.counts.assign(counts.begin(), counts.end());
    return c;
}

void expect_lanes_to_count_as_the_scalar_code(eer_test::widths const& w, unsigned long width, unsigned long height,
                                              std::vector<strip_in_frame> const& strips,
                                              std::vector<unsigned> const& binning_shifts,
                                              std::vector<unsigned long> const& bands, std::string const& case_name) {
    std::vector<std::unique_ptr<guarded_page>> pages;
    std::vector<unsigned char const*> placed;
    for (strip_in_frame const& s : strips) {
        pages.push_back(std::make_unique<guarded_page>());
        placed.push_back(pages.back()->place_at_end(s.bytes));
    }
    eer_strip_decoder const lanes(encoding_of(w), width);
    eer_strip_decoder const scalar(encoding_of(w), width, eer_strip_decoder::lanes::none);
    // After an event on a row's last pixel a cursor may stand at that row's
    // end or at the next row's start: one pixel, from which counting resumes
    // alike.
    auto const pixel_of = [width](eer_strip_decoder::cursor const& c) { return c.row * width + c.column; };
    for (unsigned binning_shift : binning_shifts) {
        for (unsigned long band_rows : bands) {
            auto const compare = [&]<class count>(count*) {
                test_support::clear_upper_halves();
                lane_counting const a =
                    count_in_bands<count>(lanes, strips, placed, w, width, height, binning_shift, band_rows);
                if (test_support::are_upper_halves_in_use() == true)
                    ADD_FAILURE() << "The lanes leave the upper halves of the vector registers in use.";
                lane_counting const b =
                    count_in_bands<count>(scalar, strips, placed, w, width, height, binning_shift, band_rows);
                std::string const where = case_name + ", " + std::to_string(w.run) + "/" +
                                          std::to_string(w.horizontal) + "/" + std::to_string(w.vertical) +
                                          " binning shift " + std::to_string(binning_shift) + ", bands of " +
                                          std::to_string(band_rows) + ", " + std::to_string(sizeof(count));
                EXPECT_EQ(a.counts, b.counts) << where;
                EXPECT_EQ(a.results, b.results) << where;
                for (std::size_t i = 0; i < strips.size(); ++i) {
                    EXPECT_EQ(a.cursors[i].bit, b.cursors[i].bit) << where << ", strip " << i;
                    EXPECT_EQ(pixel_of(a.cursors[i]), pixel_of(b.cursors[i])) << where << ", strip " << i;
                }
            };
            compare(static_cast<std::uint8_t*>(nullptr));
            compare(static_cast<std::uint16_t*>(nullptr));
            compare(static_cast<std::uint32_t*>(nullptr));
        }
    }
}

// The lanes count into binned counters only where the row width is a power
// of two: binned counters are compared at those widths alone, with a binning
// wider than the row among them.
std::vector<unsigned> binning_shifts_for(unsigned long width) {
    if (std::has_single_bit(width)) return {0, 1, 2};
    return {0};
}

// The events of a movie's first frame in a strip of some of its rows.
std::vector<unsigned char> encode_rows(eer_test::widths const& w, eer_test::movie const& m, unsigned long first_row,
                                       unsigned long row_count) {
    std::vector<eer_test::event> events;
    for (eer_test::event const& e : m.frames[0])
        if (e.row >= first_row && e.row < first_row + row_count) events.push_back(e);
    return eer_test::encode_strip(w, m.width, first_row, row_count, events);
}

TEST(eer_strip_decoder_test, counting_in_vector_lanes_counts_as_the_scalar_code_on_clean_and_hostile_strips) {
    if (!eer_strip_decoder(eer_encoding(7, 2, 2), 64).has_counting_lanes())
        GTEST_SKIP() << "The processor has no instructions for the counting lanes.";
    unsigned long const width = 64;
    unsigned long const height = 48;
    enum class harm { none, cut, run_past_the_end, codes_past_the_last_pixel, random_bytes };
    for (eer_test::widths const w : {eer_test::widths_65001, eer_test::widths_65000, eer_test::widths{8, 2, 2},
                                     eer_test::widths{5, 3, 1}, eer_test::widths{3, 1, 1}}) {
        std::mt19937_64 random(w.run * 31 + w.horizontal);
        // Forty-five strips: blocks of lanes full and part full, and a few
        // left to the scalar code.
        std::vector<strip_in_frame> strips;
        for (std::uint32_t s = 0; s < 45; ++s) {
            double const density = s % 5 == 0 ? 0.002 : 0.03 * (s % 4 + 1);
            eer_test::movie const m = eer_test::make_movie(width, height, w, 1, density, s + 100 * w.run);
            std::vector<unsigned char> bytes = eer_test::encode_strip(w, width, 0, height, m.frames[0]);
            switch (static_cast<harm>(s % 5)) {
                case harm::none:
                    break;
                case harm::cut:
                    bytes.resize(bytes.size() * (s % 3 + 1) / 4);
                    break;
                case harm::run_past_the_end:
                    // All ones: escapes that run on past the strip's last pixel.
                    bytes.insert(bytes.begin() + static_cast<long>(bytes.size() / 2), 40, 0xFF);
                    break;
                case harm::codes_past_the_last_pixel:
                    bytes.insert(bytes.end(), 24, static_cast<unsigned char>(0x11 * (s % 7)));
                    break;
                case harm::random_bytes:
                    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
                    break;
            }
            strips.push_back({std::move(bytes), 0, height});
        }
        expect_lanes_to_count_as_the_scalar_code(w, width, height, strips, {0, 1, 2}, {5, 16, height},
                                                 "whole frames");
    }
}

// Strips too short for a window of a lane, or for a few, end within a
// window's load of their last byte: every length up to a few windows, of
// zeros, few bits set and any bits, in one group of lanes with longer ones
// clean or cut at odd lengths, on rows of one pixel and up and strips that
// begin past the frame's first row. Binned counters, which the lanes take
// where the row width is a power of two, are counted too at such widths.
TEST(eer_strip_decoder_test, counting_in_vector_lanes_reads_no_byte_past_the_end_of_short_and_odd_strips) {
    if (!eer_strip_decoder(eer_encoding(7, 2, 2), 64).has_counting_lanes())
        GTEST_SKIP() << "The processor has no instructions for the counting lanes.";
    std::mt19937_64 random(7);
    for (eer_test::widths const w : {eer_test::widths_65001, eer_test::widths_65000, eer_test::widths{10, 2, 2, true},
                                     eer_test::widths{3, 1, 1}, eer_test::widths{1, 0, 0},
                                     eer_test::widths{4, 0, 0, true}}) {
        for (unsigned long width : {1ul, 2ul, 3ul, 7ul, 61ul, 64ul, 300ul}) {
            std::vector<unsigned> const binning_shifts = binning_shifts_for(width);
            for (unsigned long first_row : {0ul, 3ul}) {
                unsigned long const rows = 13;
                std::vector<strip_in_frame> strips;
                for (std::size_t length = 0; length <= 40; ++length) {
                    std::vector<unsigned char> bytes(length);
                    for (unsigned char& b : bytes)
                        b = static_cast<unsigned char>(random() & (length % 3 == 0 ? 0x11 : 0xFF));
                    strips.push_back({std::move(bytes), first_row, rows});
                }
                for (std::uint32_t s = 0; s < 6; ++s) {
                    eer_test::movie const m = eer_test::make_movie(static_cast<std::uint32_t>(width),
                                                                   static_cast<std::uint32_t>(first_row + rows), w, 1,
                                                                   0.05 * (s + 1), s);
                    std::vector<unsigned char> bytes = encode_rows(w, m, first_row, rows);
                    if (s % 2 != 0) bytes.resize(bytes.size() * (s + 1) / 8);
                    strips.push_back({std::move(bytes), first_row, rows});
                }
                expect_lanes_to_count_as_the_scalar_code(w, width, first_row + rows, strips, binning_shifts,
                                                         {1, 3, 5, first_row + rows},
                                                         "row width " + std::to_string(width) + ", first row " +
                                                             std::to_string(first_row));
            }
        }
    }
}

// Strips of different first rows and row counts share a group of lanes, each
// joining the bands once its first row is reached, as a movie's strips are
// counted by the frame's rows: binned, a strip's rows may begin in the middle
// of a binned row.
TEST(eer_strip_decoder_test, counting_in_vector_lanes_counts_strips_of_different_first_rows_in_one_group) {
    if (!eer_strip_decoder(eer_encoding(7, 2, 2), 64).has_counting_lanes())
        GTEST_SKIP() << "The processor has no instructions for the counting lanes.";
    std::mt19937_64 random(11);
    unsigned long const height = 40;
    for (eer_test::widths const w : {eer_test::widths_65001, eer_test::widths_65000, eer_test::widths{3, 1, 1}}) {
        for (unsigned long width : {2ul, 5ul, 64ul}) {
            std::vector<strip_in_frame> strips;
            for (std::uint32_t s = 0; s < 21; ++s) {
                unsigned long const first_row = random() % 20;
                unsigned long const rows = 1 + random() % (height - first_row);
                eer_test::movie const m = eer_test::make_movie(static_cast<std::uint32_t>(width), height, w, 1,
                                                               0.02 * (s % 5 + 1), s);
                std::vector<unsigned char> bytes = encode_rows(w, m, first_row, rows);
                if (s % 3 == 1) bytes.resize(bytes.size() * 2 / 3);
                if (s % 7 == 2)
                    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
                strips.push_back({std::move(bytes), first_row, rows});
            }
            expect_lanes_to_count_as_the_scalar_code(w, width, height, strips, binning_shifts_for(width),
                                                     {1, 4, 7, height},
                                                     "row width " + std::to_string(width));
        }
    }
}

}  // namespace
}  // namespace nurvel::eer
