#pragma once
// Counts the events that fall into each image pixel at a binning, in 32-bit
// unsigned counters, and delivers the counts in the destination's type.

#include <cstdint>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_renderer.hpp>
#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/detector_event_timeline_descriptor.hpp>
#include <nurvel/export.hpp>
#include <nurvel/numerical_type.hpp>

namespace nurvel {

class NURVEL_API counting_detector_event_renderer final : public detector_event_renderer {
public:
    explicit counting_detector_event_renderer(detector_event_binning binning);

    detector_event_binning const& get_binning() const noexcept { return binning_; }

    // The detector's pixels along each axis divided by the factor.
    std::vector<std::uint64_t> get_image_extents(detector_event_timeline_descriptor const& descriptor) const override;
    // uint32.
    numerical_type get_data_type() const override;
    // The counts are made in a buffer of the renderer's own: a refused event
    // or an overflowing pixel leaves the destination as it was.
    void render(detector_event_timeline_descriptor const& descriptor, detector_event_timeline const& timeline,
                array_ref destination) const override;

private:
    detector_event_binning binning_;
};

}  // namespace nurvel
