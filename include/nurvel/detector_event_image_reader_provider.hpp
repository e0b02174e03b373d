#pragma once
// A reader provider that turns every timeline reader of its event provider
// into a detector event image reader, so that event files are read through
// the image input/output services unchanged.

#include <memory>
#include <string>

#include <nurvel/detector_event_fractionation.hpp>
#include <nurvel/detector_event_renderer.hpp>
#include <nurvel/detector_event_timeline_reader.hpp>
#include <nurvel/export.hpp>
#include <nurvel/image_reader.hpp>

namespace nurvel {

class NURVEL_API detector_event_image_reader_provider final : public image_reader_provider {
public:
    detector_event_image_reader_provider(std::shared_ptr<detector_event_timeline_reader_provider> events,
                                         detector_event_fractionation fractionation,
                                         std::shared_ptr<detector_event_renderer const> renderer);
    ~detector_event_image_reader_provider() override;

    // A new reader, with an empty cache, on every call; what the event
    // provider or the reader's constructor raises passes through.
    std::shared_ptr<image_reader> acquire(std::string const& key) override;

private:
    std::shared_ptr<detector_event_timeline_reader_provider> events_;
    detector_event_fractionation fractionation_;
    std::shared_ptr<detector_event_renderer const> renderer_;
};

}  // namespace nurvel
