#include <nurvel/image_location_grouping.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/message_facts.hpp"

namespace nurvel {
namespace {

struct key_entry {
    std::string const* key;
    std::vector<std::uint64_t> indices;
    bool whole = false;
};

}  // namespace

image_location_grouping::image_location_grouping(std::span<image_location const> locations) {
    // Keys are looked up as views of the locations' own keys, which outlive
    // the construction; entries keep the order of first appearance.
    std::vector<key_entry> entries;
    std::unordered_map<std::string_view, std::size_t> positions;
    for (image_location const& location : locations) {
        auto const [found, added] = positions.try_emplace(location.get_key(), entries.size());
        if (added) entries.push_back(key_entry{&location.get_key(), {}, false});
        key_entry& entry = entries[found->second];
        if (!location.has_index_in_stack()) {
            entry.whole = true;
            // A whole group lists nothing, so the indices need not be kept.
            std::vector<std::uint64_t>().swap(entry.indices);
        } else if (!entry.whole) {
            entry.indices.push_back(location.get_index_in_stack());
        }
    }

    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The keys are distinct, so an unstable sort gives the one order.
    std::sort(order.begin(), order.end(),
              [&entries](std::size_t a, std::size_t b) { return *entries[a].key < *entries[b].key; });

    keys_.reserve(entries.size());
    group_starts_.reserve(entries.size() + 1);
    group_starts_.push_back(0);
    for (std::size_t const position : order) {
        key_entry& entry = entries[position];
        keys_.push_back(*entry.key);
        if (!entry.whole) {
            std::sort(entry.indices.begin(), entry.indices.end());
            auto const end = std::unique(entry.indices.begin(), entry.indices.end());
            indices_.insert(indices_.end(), entry.indices.begin(), end);
        }
        group_starts_.push_back(indices_.size());
    }
}

image_location_grouping::group image_location_grouping::get_group(std::uint64_t i) const {
    if (i >= keys_.size()) {
        throw std::out_of_range("image_location_grouping: The index is not below the number of groups: It is " +
                                std::to_string(i) + ", and the grouping has " + count_of(keys_.size(), "group") + ".");
    }
    std::uint64_t const start = group_starts_[i];
    return group(&keys_[i], indices_.data() + start, group_starts_[i + 1] - start);
}

}  // namespace nurvel
