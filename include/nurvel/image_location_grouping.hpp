#pragma once
// Image locations gathered into one group per distinct key, in byte-wise key
// order: each group names its whole file or lists the distinct stack indices
// asked for, in ascending order.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nurvel/export.hpp>
#include <nurvel/image_location.hpp>

namespace nurvel {

class NURVEL_API image_location_grouping {
public:
    // A view of one group, valid while its grouping lives and is not
    // assigned to.
    class NURVEL_API group {
    public:
        std::string const& get_key() const noexcept { return *key_; }
        // A whole group names every image of its file and lists no index.
        bool is_whole() const noexcept { return index_count_ == 0; }
        std::span<std::uint64_t const> get_indices() const noexcept {
            return {indices_, static_cast<std::size_t>(index_count_)};
        }

    private:
        friend class image_location_grouping;
        group(std::string const* key, std::uint64_t const* indices, std::uint64_t index_count) noexcept
            : key_(key), indices_(indices), index_count_(index_count) {}

        std::string const* key_;
        std::uint64_t const* indices_;
        std::uint64_t index_count_;
    };

    // A key that any location names without an index makes a whole group,
    // whatever indices other locations of that key name.
    explicit image_location_grouping(std::span<image_location const> locations);

    image_location_grouping(image_location_grouping const&) = default;
    image_location_grouping(image_location_grouping&&) noexcept = default;
    image_location_grouping& operator=(image_location_grouping const&) = default;
    image_location_grouping& operator=(image_location_grouping&&) noexcept = default;
    ~image_location_grouping() = default;

    std::uint64_t get_group_count() const noexcept { return keys_.size(); }
    // Raises std::out_of_range for an index not below the group count.
    group get_group(std::uint64_t i) const;

private:
    std::vector<std::string> keys_;
    // The indices of all groups, group after group.
    std::vector<std::uint64_t> indices_;
    // Group i's indices run from group_starts_[i] to group_starts_[i + 1].
    std::vector<std::uint64_t> group_starts_;
};

}  // namespace nurvel
