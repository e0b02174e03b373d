#include <nurvel/detector_event_binning.hpp>

#include <stdexcept>
#include <string>

#include "core/message_facts.hpp"

namespace nurvel {

detector_event_binning::detector_event_binning(std::uint64_t factor) : factor_(factor) {
    if (factor == 0) throw std::invalid_argument("detector_event_binning: The factor must not be zero.");
}

std::vector<std::uint64_t> detector_event_binning::resolve(detector_event_timeline_descriptor const& descriptor) const {
    auto const extents = descriptor.get_extents();
    auto const subdivisions = descriptor.get_subdivisions();
    std::vector<std::uint64_t> divisors(extents.size());
    for (std::size_t axis = 0; axis < extents.size(); ++axis) {
        // The descriptor guarantees that the subdivision divides the extent,
        // so a factor that divides the pixels is at most the pixel count and
        // the product below stays at most the extent.
        if ((extents[axis] / subdivisions[axis]) % factor_ != 0) {
            std::vector<std::uint64_t> pixels(extents.size());
            for (std::size_t k = 0; k < extents.size(); ++k) pixels[k] = extents[k] / subdivisions[k];
            throw std::invalid_argument(
                "detector_event_binning::resolve: The factor does not divide the pixels of the detector: A factor of " +
                std::to_string(factor_) + " for " + join_extents(pixels) + " pixels.");
        }
        divisors[axis] = factor_ * subdivisions[axis];
    }
    return divisors;
}

}  // namespace nurvel
