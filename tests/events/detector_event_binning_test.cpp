/*
 * Checks how a binning factor becomes one divisor per detector axis. A descriptor holds extents in
 * subpixels and the subdivisions of a pixel, so their quotient is the pixels of an axis, and the
 * divisor is the factor times the subdivision. Zero is refused on construction, a factor that does
 * not fit the pixels on resolving.
 */
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_timeline_descriptor.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace nurvel {
namespace {

detector_event_timeline_descriptor make_descriptor(std::vector<std::uint64_t> const& extents,
                                                   std::vector<std::uint64_t> const& subdivisions) {
    return detector_event_timeline_descriptor(extents, subdivisions, 1, 0);
}

TEST(detector_event_binning, refuses_a_factor_of_zero) {
    try {
        detector_event_binning{0};
        ADD_FAILURE() << "accepted";
    } catch (std::invalid_argument const& error) {
        EXPECT_STREQ(error.what(), "detector_event_binning: The factor must not be zero.");
    }
    EXPECT_EQ(detector_event_binning(3).get_factor(), 3u);
}

TEST(detector_event_binning, resolves_to_the_factor_times_the_subdivision) {
    // The detector has 16384 / 4 = 4096 by 12288 / 2 = 6144 pixels. Factor 2048 divides both,
    // leaving an image of 2 by 3.
    auto const descriptor = make_descriptor({16384, 12288}, {4, 2});
    EXPECT_EQ(detector_event_binning(1).resolve(descriptor), (std::vector<std::uint64_t>{4, 2}));
    EXPECT_EQ(detector_event_binning(2).resolve(descriptor), (std::vector<std::uint64_t>{8, 4}));
    EXPECT_EQ(detector_event_binning(2048).resolve(descriptor), (std::vector<std::uint64_t>{8192, 4096}));
}

TEST(detector_event_binning, refuses_a_factor_that_does_not_divide_the_pixels) {
    // 4096 pixels on the first axis are not a multiple of 3; 6144 would be.
    // The message gives the factor and the pixels of every axis.
    struct case_t {
        detector_event_timeline_descriptor descriptor;
        char const* pixels;
    };
    // The second case passes on its first axis, as 6144 = 3 * 2048, and fails on the second, so
    // checking the first axis alone would accept it.
    for (case_t const& c : {case_t{make_descriptor({16384, 16384}, {4, 4}), "4096 by 4096"},
                            case_t{make_descriptor({12288, 16384}, {2, 4}), "6144 by 4096"}}) {
        try {
            detector_event_binning(3).resolve(c.descriptor);
            ADD_FAILURE() << "accepted";
        } catch (std::invalid_argument const& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("detector_event_binning::resolve: The factor does not divide the pixels of the "
                                  "detector: A factor of 3 for ") +
                          c.pixels + " pixels.");
        }
    }
    EXPECT_EQ(detector_event_binning(3).resolve(make_descriptor({12288, 6}, {2, 1})),
              (std::vector<std::uint64_t>{6, 3}));
}

}  // namespace
}  // namespace nurvel
