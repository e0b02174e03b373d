#include <nurvel/image_descriptor.hpp>

#include <algorithm>
#include <stdexcept>

#include "core/hash_combine.hpp"

namespace nurvel {

image_descriptor::image_descriptor(std::span<std::uint64_t const> extents, std::uint64_t core_rank,
                                   numerical_type data_type)
    : extents_(extents.begin(), extents.end()), core_rank_(core_rank), data_type_(data_type) {
    if (core_rank_ == 0) throw std::invalid_argument("image_descriptor: The core rank must not be zero.");
    if (core_rank_ > extents_.size())
        throw std::invalid_argument("image_descriptor: The core rank must not exceed the rank of the extents.");
    // Only the "unknown" marker is refused; a descriptor may carry a type that
    // this build does not know, and it is the transfer that refuses it.
    if (static_cast<std::int32_t>(data_type_) == -1)
        throw std::invalid_argument("image_descriptor: The data type must be known.");
}

std::uint64_t image_descriptor::hash() const noexcept {
    std::uint64_t seed = 0;
    for (std::uint64_t const extent : extents_) hash_combine(seed, extent);
    hash_combine(seed, core_rank_);
    hash_combine(seed, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(data_type_))));
    return seed;
}

std::span<std::uint64_t const> get_core_extents(image_descriptor const& descriptor) noexcept {
    std::span<std::uint64_t const> const extents = descriptor.get_extents();
    // A moved-from descriptor keeps its core rank but has no extents left;
    // answer an empty view rather than one that starts before the storage.
    return extents.last(std::min<std::uint64_t>(descriptor.get_core_rank(), extents.size()));
}

}  // namespace nurvel
