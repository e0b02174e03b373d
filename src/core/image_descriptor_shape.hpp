#pragma once
// Whether two descriptors describe values of one shape: the same extents,
// core rank and data type. Internal.

#include <algorithm>

#include <nurvel/image_descriptor.hpp>

namespace nurvel {

inline bool has_same_shape(image_descriptor const& a, image_descriptor const& b) noexcept {
    auto const a_extents = a.get_extents();
    auto const b_extents = b.get_extents();
    return a.get_core_rank() == b.get_core_rank() && a.get_data_type() == b.get_data_type() &&
           std::equal(a_extents.begin(), a_extents.end(), b_extents.begin(), b_extents.end());
}

}  // namespace nurvel
