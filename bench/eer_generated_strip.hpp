#pragma once
// A strip of a generated EER movie: events at random pixels, at geometric
// gaps, so that millions of pixels need no draw each; and the plans that
// read a movie fraction by fraction.

#include <cstdint>
#include <random>
#include <vector>

#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include "../tests/formats/eer/eer_test_writer.hpp"

namespace nurvel::bench {

// Adds the strip's events and codes to the counts given.
inline eer_test::bytes_t make_generated_strip(std::mt19937_64& random, double density, std::uint64_t pixels,
                                              eer_test::widths const& widths, std::uint64_t& events,
                                              std::uint64_t& codes) {
    std::uint64_t const all_ones = (std::uint64_t{1} << widths.run) - 1;
    std::uint64_t const horizontal_mask = (std::uint64_t{1} << widths.horizontal) - 1;
    std::uint64_t const vertical_mask = (std::uint64_t{1} << widths.vertical) - 1;
    std::geometric_distribution<std::uint64_t> gap(density);
    eer_test::bit_writer writer;
    std::uint64_t position = 0;
    for (;;) {
        std::uint64_t skip = gap(random);
        if (position + skip >= pixels) break;
        position += skip;
        for (; skip >= all_ones; skip -= all_ones, ++codes) writer.put(all_ones, widths.escape_bits());
        writer.put(skip, widths.run);
        writer.put(random() & horizontal_mask, widths.horizontal);
        writer.put(random() & vertical_mask, widths.vertical);
        ++position;
        ++events;
        ++codes;
    }
    std::uint64_t rest = pixels - position;
    for (; rest >= all_ones; rest -= all_ones, ++codes) writer.put(all_ones, widths.escape_bits());
    if (rest > 0) {
        writer.put(rest, widths.run);
        ++codes;
    }
    return writer.bytes();
}

// One plan per fraction, each of the whole fraction's image.
inline std::vector<image_transfer_plan> make_fraction_plans(std::vector<std::uint64_t> const& shape,
                                                            std::uint64_t fractions) {
    std::vector<image_transfer_plan> plans;
    for (std::uint64_t f = 0; f < fractions; ++f) {
        plans.emplace_back(image_transfer_shape(shape, 3, 2));
        plans.back().add(std::vector<std::uint64_t>{f, 0, 0}, std::vector<std::uint64_t>{0, 0});
    }
    return plans;
}

}  // namespace nurvel::bench
