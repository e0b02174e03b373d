#pragma once
// A cut of a recording's time quanta into consecutive fractions whose
// lengths differ by one at most. The quanta left over by an even cut go one
// each to fractions spread evenly over the recording, never the first and
// always the last: 24 quanta in 10 fractions have the lengths
// 2 2 3 2 3 2 2 3 2 3.

#include <cstdint>

#include <nurvel/export.hpp>

namespace nurvel {

class NURVEL_API detector_event_fractionation {
public:
    static constexpr unsigned long max_fraction_count = 4294967295UL;

    explicit detector_event_fractionation(std::uint64_t fraction_count);

    detector_event_fractionation(detector_event_fractionation const&) = default;
    detector_event_fractionation& operator=(detector_event_fractionation const&) = default;

    std::uint64_t get_fraction_count() const noexcept { return fraction_count_; }

    // The first quantum of a fraction of a recording of time_extent quanta;
    // a fraction ends where the next begins, and the fraction count's begin
    // is the time extent. Nothing is checked: more fractions than quanta
    // give empty fractions.
    std::uint64_t get_fraction_begin(std::uint64_t fraction, std::uint64_t time_extent) const noexcept;

private:
    std::uint64_t fraction_count_;
};

}  // namespace nurvel
