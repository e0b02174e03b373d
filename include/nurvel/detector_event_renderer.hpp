#pragma once
// Turns the events of one timeline into one image.

#include <cstdint>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/detector_event_timeline_descriptor.hpp>
#include <nurvel/export.hpp>
#include <nurvel/numerical_type.hpp>

namespace nurvel {

// Renderers keep no state that a render changes: one may serve any number of
// readers and threads at once.
class NURVEL_API detector_event_renderer {
public:
    detector_event_renderer() = default;
    virtual ~detector_event_renderer();

    // The extents of the image drawn for timelines of the descriptor.
    virtual std::vector<std::uint64_t> get_image_extents(
        detector_event_timeline_descriptor const& descriptor) const = 0;
    // The type in which the values are made, before they are converted into
    // the destination's type.
    virtual numerical_type get_data_type() const = 0;
    // Overwrites the destination, which has the image extents, with the
    // image of the timeline.
    virtual void render(detector_event_timeline_descriptor const& descriptor, detector_event_timeline const& timeline,
                        array_ref destination) const = 0;
};

}  // namespace nurvel
