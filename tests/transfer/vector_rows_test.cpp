// The contiguous native rows that have a vector form mend a vector with a lane
// outside the fast range inside the vector; whatever lanes hold edge values,
// one or many, and whatever the vector's neighbours hold, every element must
// still be the reference's. Values at the edges of each fast range sit on
// both sides. And no row may return with the upper halves of the vector
// registers in use.

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "support/vector_upper_state.hpp"
#include "transfer/transfer_test_support.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nurvel {
namespace {

using transfer_test::bytes_t;
using transfer_test::direction;
using nt = numerical_type;

template <typename T>
bytes_t to_bytes(T value) {
    bytes_t bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// Values that vectorise without falling back, of each source type.
bytes_t get_ordinary(nt type, std::size_t i) {
    auto const k = static_cast<std::int64_t>(i % 37);
    switch (type) {
        case nt::float16: return to_bytes(static_cast<std::uint16_t>(0x3C00u + 0x155u * (i % 37)));
        case nt::float32: return to_bytes(static_cast<float>(k * 1000 - 18000) + 0.75f);
        case nt::float64: return to_bytes(static_cast<double>(k * 100000 - 1800000) - 0.25);
        case nt::int64: return to_bytes(k * 123456789 - 2000000000);
        default: return to_bytes(static_cast<std::uint64_t>(k) * 987654321);
    }
}

std::vector<bytes_t> get_edges(nt type) {
    std::vector<bytes_t> edges;
    switch (type) {
        case nt::float16:
            // Signalling NaNs at both ends of their payloads and of either
            // sign; quiet ones, infinities, subnormals and the largest finite.
            for (std::uint16_t w : {0x7C01, 0x7DFF, 0xFC01, 0xFD55, 0x7E00, 0xFFFF, 0x7C00, 0xFC00, 0x0001, 0x83FF,
                                    0x8000, 0x7BFF})
                edges.push_back(to_bytes(w));
            break;
        case nt::float32:
            // Around -2^31, 2^31, 2^32, 2^63 and 2^64, NaNs, infinities, -0,
            // a subnormal and small fractions.
            for (std::uint32_t b : {0xCF000000u, 0xCF000001u, 0xCEFFFFFFu, 0x4EFFFFFFu, 0x4F000000u, 0x4F000001u,
                                    0x4F7FFFFFu, 0x4F800000u, 0x5F000000u, 0x5F7FFFFFu, 0x5F800000u, 0xDF000000u,
                                    0x7FC00000u, 0x7F800001u, 0xFFC00001u, 0x7F800000u, 0xFF800000u, 0x80000000u,
                                    0x00000001u, 0xBF000000u, 0x3F7D70A4u, 0xBF7FFFFFu})
                edges.push_back(to_bytes(std::bit_cast<float>(b)));
            break;
        case nt::float64:
            // Around +-2^51, -2^31 - 1, 2^31, 2^32, 2^63 and 2^64, NaNs,
            // infinities, -0 and a subnormal.
            for (double v : {0x1p51, 0x1p51 - 0.5, 0x1p51 + 1.0, -0x1p51, -0x1p51 + 0.5, -0x1p51 - 1.0, 0x1p52 - 1.0, 0x1p52,
                             -0x1p52 - 2.0, 0x1p31, 0x1p32,
                             0x1p32 - 0.5, -0x1p31 - 0.5, -0x1p31 - 1.0, 0x1p63, -0x1p63, 0x1p64, 1e300, -1e300,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             -0.0, std::numeric_limits<double>::denorm_min(), -0.99, 4294967295.5})
                edges.push_back(to_bytes(v));
            for (std::uint64_t b : {0x7FF8000000000000u, 0x7FF0000000000001u, 0xFFF800000000ABCDu})
                edges.push_back(to_bytes(b));
            break;
        case nt::int64:
            for (std::int64_t v : {(std::int64_t{1} << 51) - 1, std::int64_t{1} << 51, -(std::int64_t{1} << 51),
                                   -(std::int64_t{1} << 51) - 1, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), std::int64_t{-1},
                                   (std::int64_t{1} << 53) + 1})
                edges.push_back(to_bytes(v));
            break;
        default:
            // Around 2^52, values that round (2^24 + 1 into float32, 2^53 + 1
            // into both), 2^63 and the largest.
            for (std::uint64_t v : {(std::uint64_t{1} << 52) - 1, std::uint64_t{1} << 52, (std::uint64_t{1} << 52) + 1,
                                    (std::uint64_t{1} << 24) + 1, (std::uint64_t{1} << 53) + 1, std::uint64_t{1} << 63,
                                    ~std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0x0000012345678FFF}})
                edges.push_back(to_bytes(v));
            break;
    }
    return edges;
}

// For each edge value and each lane of a sixteen-value vector (the widest
// step, float16's), a vector of ordinary values with the edge in that lane;
// then an ordinary vector, and the edges once more in a tail shorter than the
// narrower steps' vector of eight.
std::vector<bytes_t> make_row(nt source_type) {
    std::vector<bytes_t> row;
    std::vector<bytes_t> const edges = get_edges(source_type);
    for (bytes_t const& edge : edges)
        for (std::size_t lane = 0; lane < 16; ++lane) {
            for (std::size_t k = 0; k < 16; ++k) row.push_back(k == lane ? edge : get_ordinary(source_type, row.size()));
            for (std::size_t k = 0; k < 16; ++k) row.push_back(get_ordinary(source_type, row.size()));
        }
    for (std::size_t k = 0; k < 7; ++k) row.push_back(edges[k % edges.size()]);
    return row;
}

// Mixtures: for each of the 256 patterns of edge lanes in eight, a vector of
// sixteen with its first eight lanes in that pattern and its last eight in
// another, the edges taken in turn from the list, so that a vector holds
// several different edges, or only edges, or one ordinary value among them,
// and its neighbours hold other mixtures.
std::vector<bytes_t> make_mixed_row(nt source_type) {
    std::vector<bytes_t> row;
    std::vector<bytes_t> const edges = get_edges(source_type);
    std::size_t next_edge = 0;
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        unsigned const lanes = pattern | ((pattern * 37u + 11u) & 0xFFu) << 8;
        for (unsigned lane = 0; lane < 16; ++lane)
            row.push_back((lanes >> lane) & 1u ? edges[next_edge++ % edges.size()]
                                               : get_ordinary(source_type, row.size()));
    }
    return row;
}

struct vector_pair {
    nt source;
    nt destination;
};

constexpr vector_pair vector_pairs[] = {
    {nt::float16, nt::float32}, {nt::float32, nt::uint32}, {nt::float32, nt::int64},
    {nt::float32, nt::uint64},  {nt::float64, nt::uint32}, {nt::float64, nt::int64},
    {nt::float64, nt::uint64},  {nt::uint64, nt::float32}, {nt::uint64, nt::float64},
    {nt::int64, nt::float64},   {nt::int64, nt::float32},  {nt::float32, nt::int16},
    {nt::float32, nt::uint16},  {nt::float64, nt::float32},
};

TEST(vector_rows, edge_values_in_any_lanes_and_mixtures_give_the_reference_values) {
    for (vector_pair const& p : vector_pairs) {
        for (std::vector<bytes_t> const& row : {make_row(p.source), make_mixed_row(p.source)}) {
            for (direction way : {direction::reading, direction::writing}) {
                bool const writing = way == direction::writing;
                for (std::size_t misalignment : {0, 3}) {
                    transfer_test::transfer_case c{writing ? p.destination : p.source,
                                                   writing ? p.source : p.destination,
                                                   way,
                                                   byte_order::little_endian,
                                                   {row.size()},
                                                   {1},
                                                   {1},
                                                   misalignment,
                                                   misalignment};
                    EXPECT_EQ(transfer_test::run_transfer_case(
                                  c, row, 0, transfer_test::reference_expectation(p.source, p.destination)),
                              "")
                        << c.describe() << ", misalignment " << misalignment;
                }
            }
        }
    }
}

// float32 into uint32 takes most values of [2^31, 2^32), which data of that
// type hold, outside its fast range too: such values beside NaNs, infinities
// and values below -2^31, in either order, first and last in a vector and
// at a vector's boundary.
TEST(vector_rows, float32_into_uint32_values_from_2_31_beside_other_edges_give_the_reference_values) {
    struct placed {
        std::size_t position;
        std::uint32_t bits;
    };
    std::vector<std::vector<placed>> const blocks{
        {{0, 0x4F000000u}, {31, 0x4F800000u}},              // 2^31 first, 2^32 last
        {{7, 0x4F7FFFFFu}, {8, 0x7FC00000u}},               // below 2^32, then NaN in the next vector
        {{9, 0xCF000000u}, {10, 0x4F000001u}},              // -2^31 beside a value above 2^31
        {{15, 0x4F000000u}, {16, 0x4F7FFFFFu}},             // from 2^31 alone, in two vectors
        {{3, 0xFF800000u}, {4, 0x4F000000u}, {5, 0xCF000001u}},
    };
    for (auto const& placements : blocks) {
        std::vector<bytes_t> row;
        for (std::size_t block = 0; block < 3; ++block)
            for (std::size_t k = 0; k < 32; ++k) row.push_back(get_ordinary(nt::float32, row.size()));
        for (placed const& p : placements) row[32 + p.position] = to_bytes(std::bit_cast<float>(p.bits));
        for (direction way : {direction::reading, direction::writing}) {
            bool const writing = way == direction::writing;
            transfer_test::transfer_case c{writing ? nt::uint32 : nt::float32,
                                           writing ? nt::float32 : nt::uint32,
                                           way,
                                           byte_order::little_endian,
                                           {row.size()},
                                           {1},
                                           {1},
                                           0,
                                           0};
            EXPECT_EQ(transfer_test::run_transfer_case(c, row, 0,
                                                       transfer_test::reference_expectation(nt::float32, nt::uint32)),
                      "")
                << c.describe() << ", first placed at " << placements.front().position;
        }
    }
}

// Every kernel, for every pair and layout of a short row or a longer one, of
// moderate values or arbitrary bytes (NaNs, values out of every range),
// returns with the upper halves of the vector registers unused.
TEST(vector_rows, every_kernel_returns_with_the_upper_halves_of_the_vector_registers_unused) {
    if (!test_support::are_upper_halves_in_use())
        GTEST_SKIP() << "The processor does not tell whether the upper halves are in use (XGETBV with ECX = 1).";
    for (nt file_type : reference::all_types) {
        if (file_type == nt::boolean) continue;
        for (nt array_type : reference::all_types) {
            for (direction way : {direction::reading, direction::writing}) {
                bool const writing = way == direction::writing;
                if (writing ? !reference::is_write_accepted(array_type, file_type)
                            : !reference::is_read_accepted(file_type, array_type))
                    continue;
                for (std::uint64_t const count : {std::uint64_t{7}, std::uint64_t{67}, std::uint64_t{1000}}) {
                    for (bool const arbitrary : {false, true}) {
                        nt const source_type = writing ? array_type : file_type;
                        std::vector<std::byte> source(count * reference::get_element_size(source_type));
                        for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::byte>(i * 7 + 3);
                        for (std::uint64_t i = 0; i < count && !arbitrary; ++i) {
                            auto const small = static_cast<std::byte>(i % 50 + 1);
                            reference::convert_element(nt::uint8, &small, source_type,
                                                       source.data() + i * reference::get_element_size(source_type));
                        }
                        nt const destination_type = writing ? file_type : array_type;
                        std::vector<std::byte> destination(count * reference::get_element_size(destination_type));
                        image_transfer_plan plan(image_transfer_shape({count}, 1, 1));
                        plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
                        std::vector<std::uint64_t> const extents{count};
                        std::vector<std::int64_t> const strides{1};
                        for (byte_order order : {byte_order::little_endian, byte_order::big_endian}) {
                            if (writing) {
                                auto const traversal =
                                    make_image_region_write_traversal(plan, extents, strides, extents, strides, 0);
                                test_support::clear_upper_halves();
                                transfer_array_to_file(traversal, source.data(), array_type, destination.data(),
                                                       file_type, order);
                            } else {
                                auto const traversal =
                                    make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
                                test_support::clear_upper_halves();
                                transfer_file_to_array(traversal, destination.data(), array_type, source.data(),
                                                       file_type, order);
                            }
                            EXPECT_EQ(test_support::are_upper_halves_in_use(), false)
                                << transfer_test::get_name(file_type) << " file, "
                                << transfer_test::get_name(array_type) << " array, "
                                << (writing ? "writing" : "reading") << ", byte order " << static_cast<int>(order)
                                << ", " << count << (arbitrary ? " arbitrary" : " moderate") << " values";
                        }
                    }
                }
            }
        }
    }
}

#if defined(__x86_64__)
// Every float16 word widens to the reference's bits through the contiguous
// row, with rounding toward zero and subnormals flushed and read as zero, and
// raises no floating-point flag: the vector widening must neither see the
// environment nor quiet a signalling NaN.
TEST(vector_rows, every_float16_word_widens_exactly_whatever_the_environment_and_raises_no_flag) {
    std::vector<std::uint16_t> words(65536);
    for (std::uint32_t w = 0; w < 65536; ++w) words[w] = static_cast<std::uint16_t>(w);
    std::vector<std::uint32_t> widened(65536);
    image_transfer_plan plan(image_transfer_shape({65536}, 1, 1));
    plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
    std::vector<std::uint64_t> const extents{65536};
    std::vector<std::int64_t> const strides{1};
    auto const traversal = make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
    unsigned const saved = _mm_getcsr();
    _mm_setcsr(saved | 0x6000u | 0x8000u | 0x0040u);  // toward zero, flush to zero, denormals are zero
    std::feclearexcept(FE_ALL_EXCEPT);
    transfer_file_to_array(traversal, widened.data(), nt::float32, words.data(), nt::float16,
                           byte_order::little_endian);
    int const flags = std::fetestexcept(FE_ALL_EXCEPT);
    _mm_setcsr(saved);
    std::feclearexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(flags, 0);
    int failures = 0;
    for (std::uint32_t w = 0; w < 65536; ++w)
        if (widened[w] != reference::float16_to_float32(static_cast<std::uint16_t>(w)) && ++failures <= 10)
            ADD_FAILURE() << std::hex << w << " gives " << widened[w];
}

// The F16C rows raise flags that the value-by-value rule does not, and would
// trap where the caller unmasked them: they run with every exception masked
// and leave the control and status register exactly as they found it, with
// the caller's own flags set or clear and its masks on or off.
TEST(vector_rows, the_f16c_rows_leave_the_callers_exception_masks_and_flags_as_they_were) {
    // A signalling NaN, a value that overflows float16, one that underflows,
    // one that is inexact; as float16 words a signalling NaN and a subnormal.
    std::vector<float> floats;
    for (std::uint32_t bits : {0x7F800001u, 0x501502F9u, 0x2EDBE6FFu, 0x3DCCCCCDu})
        for (int k = 0; k < 16; ++k) floats.push_back(std::bit_cast<float>(bits));
    std::vector<std::uint16_t> words(floats.size());
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = i % 2 ? 0x7C01 : 0x0001;
    std::vector<std::uint16_t> narrowed(floats.size());
    std::vector<float> widened(floats.size());
    image_transfer_plan plan(image_transfer_shape({floats.size()}, 1, 1));
    plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
    std::vector<std::uint64_t> const extents{floats.size()};
    std::vector<std::int64_t> const strides{1};
    auto const writing = make_image_region_write_traversal(plan, extents, strides, extents, strides, 0);
    auto const reading = make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
    unsigned const saved = _mm_getcsr();
    for (unsigned const unmasked : {0u, 0x1F80u}) {
        for (unsigned const flags : {0u, 0x20u, 0x3Fu}) {
            unsigned const caller = ((saved & ~0x1FBFu) | (0x1F80u & ~unmasked) | flags);
            _mm_setcsr(caller);
            transfer_array_to_file(writing, floats.data(), nt::float32, narrowed.data(), nt::float16,
                                   byte_order::little_endian);
            unsigned const after_narrowing = _mm_getcsr();
            _mm_setcsr(caller);
            transfer_file_to_array(reading, widened.data(), nt::float32, words.data(), nt::float16,
                                   byte_order::little_endian);
            unsigned const after_widening = _mm_getcsr();
            _mm_setcsr(saved);
            EXPECT_EQ(after_narrowing, caller) << std::hex << "narrowing, caller's register " << caller;
            EXPECT_EQ(after_widening, caller) << std::hex << "widening, caller's register " << caller;
        }
    }
}
#endif

}  // namespace
}  // namespace nurvel
