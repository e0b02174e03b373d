#pragma once
// What the positions and time stamps of a recording's events mean: the event
// grid, how finely it subdivides the detector's pixels, how many time quanta
// the recording spans and how long one lasts.

#include <cstdint>
#include <span>
#include <vector>

#include <nurvel/export.hpp>

namespace nurvel {

class NURVEL_API detector_event_timeline_descriptor {
public:
    // Every extent lies in 1 to 2^32 and is a multiple of its subdivision;
    // the time extent is positive; the time quantum (in seconds, 0 when
    // unknown) is finite and not negative.
    detector_event_timeline_descriptor(std::span<std::uint64_t const> extents,
                                       std::span<std::uint64_t const> subdivisions, std::uint64_t time_extent,
                                       double time_quantum);

    detector_event_timeline_descriptor(detector_event_timeline_descriptor const&) = default;
    detector_event_timeline_descriptor(detector_event_timeline_descriptor&&) noexcept = default;
    detector_event_timeline_descriptor& operator=(detector_event_timeline_descriptor const&) = default;
    detector_event_timeline_descriptor& operator=(detector_event_timeline_descriptor&&) noexcept = default;
    ~detector_event_timeline_descriptor() = default;

    std::uint64_t get_rank() const noexcept { return extents_.size(); }
    // Grid extents, in the axis order of the event coordinates.
    std::span<std::uint64_t const> get_extents() const noexcept { return extents_; }
    // Grid cells per detector pixel, per axis.
    std::span<std::uint64_t const> get_subdivisions() const noexcept { return subdivisions_; }
    std::uint64_t get_time_extent() const noexcept { return time_extent_; }
    double get_time_quantum() const noexcept { return time_quantum_; }

private:
    std::vector<std::uint64_t> extents_;
    std::vector<std::uint64_t> subdivisions_;
    std::uint64_t time_extent_;
    double time_quantum_;
};

}  // namespace nurvel
