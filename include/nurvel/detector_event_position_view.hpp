#pragma once
// A read-only view of event positions: a flat run of 32-bit coordinates,
// rank consecutive values per event.

#include <cstdint>

#include <nurvel/export.hpp>

namespace nurvel {

// Owns nothing: the coordinates must outlive the view. Views handed out by a
// timeline become invalid when that timeline changes.
class NURVEL_API detector_event_position_view {
public:
    // The coordinate count counts 32-bit values, not events; it must be a
    // multiple of the rank, which must not be zero.
    detector_event_position_view(std::uint32_t const* data, std::uint64_t coordinate_count, std::uint64_t rank);

    std::uint32_t const* get_data() const noexcept { return data_; }
    std::uint64_t get_coordinate_count() const noexcept { return coordinate_count_; }
    std::uint64_t get_rank() const noexcept { return rank_; }
    std::uint64_t get_event_count() const noexcept { return coordinate_count_ / rank_; }

private:
    std::uint32_t const* data_;
    std::uint64_t coordinate_count_;
    std::uint64_t rank_;
};

}  // namespace nurvel
