#include <nurvel/detector_event_renderer.hpp>

namespace nurvel {

// Defined here so that the interface's vtable and type information live in the
// library rather than in every user's object files.
detector_event_renderer::~detector_event_renderer() = default;

}  // namespace nurvel
