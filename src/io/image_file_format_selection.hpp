#pragma once
// The choice that both format selectors make: the strictly highest score in
// registration order. Internal.

#include <limits>
#include <memory>
#include <vector>

#include <nurvel/image_file_probe.hpp>

namespace nurvel {

// A format that answers the least score is never chosen; an equal score
// never replaces an earlier winner. Null when nothing is chosen. The caller
// holds the lock that guards the list.
template <typename Format>
Format* select_image_file_format(std::vector<std::unique_ptr<Format>> const& formats, image_file_probe const& probe) {
    int best_score = std::numeric_limits<int>::min();
    Format* winner = nullptr;
    for (auto const& format : formats) {
        int const score = format->get_suitability(probe);
        if (score > best_score) {
            best_score = score;
            winner = format.get();
        }
    }
    return winner;
}

// Formats are destroyed first to last, as they were registered.
template <typename Format>
void destroy_image_file_formats(std::vector<std::unique_ptr<Format>>& formats) noexcept {
    for (auto& format : formats) format.reset();
}

}  // namespace nurvel
