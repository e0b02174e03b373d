/*
 * Holds the shape of a detector's event grid and its time axis, and refuses values that do not fit
 * together. The members are filled first and the constructor's body then checks them, so a bad
 * value raises std::invalid_argument and no object comes to exist. The order of the checks
 * matters, as later ones divide and index by what earlier ones have proved.
 */
#include <nurvel/detector_event_timeline_descriptor.hpp>

#include <cmath>
#include <stdexcept>

namespace nurvel {

namespace {

// Coordinates are stored in 32 bits, so an axis holds at most 2^32 cells.
constexpr std::uint64_t max_extent = std::uint64_t{1} << 32;

}  // namespace

detector_event_timeline_descriptor::detector_event_timeline_descriptor(std::span<std::uint64_t const> extents,
                                                                       std::span<std::uint64_t const> subdivisions,
                                                                       std::uint64_t time_extent, double time_quantum)
    : extents_(extents.begin(), extents.end()),
      subdivisions_(subdivisions.begin(), subdivisions.end()),
      time_extent_(time_extent),
      time_quantum_(time_quantum) {
    if (extents_.empty())
        throw std::invalid_argument("detector_event_timeline_descriptor: The extents must not be empty.");
    // The loop below indexes both lists with one axis number, so their ranks must agree before it
    // runs.
    if (subdivisions_.size() != extents_.size())
        throw std::invalid_argument(
            "detector_event_timeline_descriptor: The subdivisions must have the rank of the extents.");
    for (std::size_t axis = 0; axis < extents_.size(); ++axis) {
        std::uint64_t const extent = extents_[axis];
        std::uint64_t const subdivision = subdivisions_[axis];
        // A zero subdivision has to be refused before the remainder below divides by it.
        if (extent == 0 || subdivision == 0)
            throw std::invalid_argument("detector_event_timeline_descriptor: An extent or a subdivision is zero.");
        // Exactly 2^32 passes: its last coordinate, 2^32 - 1, still fits 32 bits.
        if (extent > max_extent)
            throw std::invalid_argument("detector_event_timeline_descriptor: An extent exceeds 2^32.");
        // An extent of 4096 with a subdivision of 4 passes; 4095 leaves 3 and is refused.
        if (extent % subdivision != 0)
            throw std::invalid_argument(
                "detector_event_timeline_descriptor: An extent is not divided by its subdivision.");
    }
    if (time_extent_ == 0)
        throw std::invalid_argument("detector_event_timeline_descriptor: The time extent must not be zero.");
    // NaN is not less than zero, so only the finiteness test catches it; a quantum of zero passes.
    if (!std::isfinite(time_quantum_) || time_quantum_ < 0)
        throw std::invalid_argument(
            "detector_event_timeline_descriptor: The time quantum must be finite and not negative.");
}

}  // namespace nurvel
