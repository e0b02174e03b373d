#pragma once
// How many detector pixels along every axis make one image pixel.

#include <cstdint>
#include <vector>

#include <nurvel/detector_event_timeline_descriptor.hpp>
#include <nurvel/export.hpp>

namespace nurvel {

class NURVEL_API detector_event_binning {
public:
    explicit detector_event_binning(std::uint64_t factor);

    detector_event_binning(detector_event_binning const&) = default;
    detector_event_binning& operator=(detector_event_binning const&) = default;

    std::uint64_t get_factor() const noexcept { return factor_; }

    // Per axis of the descriptor, the divisor that maps an event coordinate
    // to an image pixel: the factor times the axis' subdivision. Refuses a
    // factor that does not divide the detector's pixels along an axis.
    std::vector<std::uint64_t> resolve(detector_event_timeline_descriptor const& descriptor) const;

private:
    std::uint64_t factor_;
};

}  // namespace nurvel
