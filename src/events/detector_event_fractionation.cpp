#include <nurvel/detector_event_fractionation.hpp>

#include <stdexcept>
#include <string>

#include "core/message_facts.hpp"

namespace nurvel {

detector_event_fractionation::detector_event_fractionation(std::uint64_t fraction_count)
    : fraction_count_(fraction_count) {
    if (fraction_count == 0)
        throw std::invalid_argument("detector_event_fractionation: The fraction count must not be zero.");
    if (fraction_count > max_fraction_count)
        throw std::invalid_argument("detector_event_fractionation: The fraction count exceeds the most there may be: " +
                                    count_of(fraction_count, "fraction") + ", of " +
                                    std::to_string(max_fraction_count) + " at most.");
}

std::uint64_t detector_event_fractionation::get_fraction_begin(std::uint64_t fraction,
                                                               std::uint64_t time_extent) const noexcept {
    // The remainder is below the count, which is below 2^32, so for the
    // fractions of the recording (fraction <= count) neither product wraps.
    std::uint64_t const count = fraction_count_;
    return fraction * (time_extent / count) + (fraction * (time_extent % count)) / count;
}

}  // namespace nurvel
