#pragma once
// An event recording read like an image file: the stack of images made by
// cutting the recording's time quanta into fractions and drawing the events
// of each, or a single image of all events when there is one fraction.

#include <memory>

#include <nurvel/array.hpp>
#include <nurvel/detector_event_fractionation.hpp>
#include <nurvel/detector_event_renderer.hpp>
#include <nurvel/detector_event_timeline_reader.hpp>
#include <nurvel/export.hpp>
#include <nurvel/image_descriptor.hpp>
#include <nurvel/image_metadata.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_transfer_plan.hpp>

namespace nurvel {

// Renders a fraction only when a read needs it, and keeps the one read
// last. Reads on several threads at once render different fractions at
// once, each once: a read that wants a fraction another is rendering helps
// count its frames and waits for it, and while reads are in flight the two
// fractions let go last stay kept beside theirs.
class NURVEL_API detector_event_image_reader final : public image_reader {
public:
    // Refuses more fractions than time quanta, and renderers whose images do
    // not have two axes.
    detector_event_image_reader(std::shared_ptr<detector_event_timeline_reader const> events,
                                detector_event_fractionation fractionation,
                                std::shared_ptr<detector_event_renderer const> renderer);
    ~detector_event_image_reader() override;

    // Extents {fractions, rows, columns} with two fractions or more, else
    // {rows, columns}; core rank 2; the renderer's data type.
    image_descriptor const& get_descriptor() const override;
    image_metadata const& get_metadata() const override;
    // Renders each fraction the plan touches once, in ascending order; the
    // last one stays cached.
    void read(array_ref destination, image_transfer_plan const& plan) const override;

    detector_event_fractionation const& get_fractionation() const;

private:
    class implementation;
    std::unique_ptr<implementation> implementation_;
};

}  // namespace nurvel
