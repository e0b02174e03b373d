/*
 * Builds an image reader for a key in two steps: the wrapped provider supplies the event timeline
 * reader for that key, which is then joined with the fractionation and the renderer fixed at
 * construction. Both stay the same for later keys, and the renderer is shared among the readers.
 */
#include <nurvel/detector_event_image_reader_provider.hpp>

#include <stdexcept>
#include <string>
#include <utility>

#include <nurvel/detector_event_image_reader.hpp>

#include "core/message_facts.hpp"

namespace nurvel {

detector_event_image_reader_provider::detector_event_image_reader_provider(
    std::shared_ptr<detector_event_timeline_reader_provider> events, detector_event_fractionation fractionation,
    std::shared_ptr<detector_event_renderer const> renderer)
    : events_(std::move(events)), fractionation_(fractionation), renderer_(std::move(renderer)) {
    // Tests the member, because the parameter has been moved from and is null by now.
    if (events_ == nullptr)
        throw std::invalid_argument(
            "detector_event_image_reader_provider: The provider of the events must not be null.");
    if (renderer_ == nullptr)
        throw std::invalid_argument("detector_event_image_reader_provider: The renderer must not be null.");
}

detector_event_image_reader_provider::~detector_event_image_reader_provider() = default;

std::shared_ptr<image_reader> detector_event_image_reader_provider::acquire(std::string const& key) {
    // Stands outside the try block, so an error from the events provider passes on unchanged,
    // without the path prefix.
    std::shared_ptr<detector_event_timeline_reader const> events = events_->acquire(key);
    try {
        return std::make_shared<detector_event_image_reader>(std::move(events), fractionation_, renderer_);
    } catch (std::invalid_argument const& error) {
        // A fractionation or binning that does not fit this file: which file
        // is known here only.
        throw std::invalid_argument(display_path(key) + ": " + error.what());
    }
}

}  // namespace nurvel
