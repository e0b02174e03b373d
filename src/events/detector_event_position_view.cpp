/*
 * Checks that a flat run of coordinates splits into whole events, and keeps only the pointer, so
 * the storage must outlive the view.
 */
#include <nurvel/detector_event_position_view.hpp>

#include <stdexcept>

namespace nurvel {

detector_event_position_view::detector_event_position_view(std::uint32_t const* data, std::uint64_t coordinate_count,
                                                           std::uint64_t rank)
    : data_(data), coordinate_count_(coordinate_count), rank_(rank) {
    if (rank == 0) throw std::invalid_argument("detector_event_position_view: The rank must not be zero.");
    // Needs the zero check first. At rank 2, six coordinates pass and seven throw.
    if (coordinate_count % rank != 0)
        throw std::invalid_argument(
            "detector_event_position_view: The number of coordinates is not a multiple of the rank.");
}

}  // namespace nurvel
