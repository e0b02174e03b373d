/*
 * Builds descriptors, whose strides and offset count elements and not bytes. Nothing here looks at
 * memory: whether the elements fit is left to get_required_size and check_array_memory.
 */
#include <nurvel/array_descriptor.hpp>

#include <limits>
#include <stdexcept>
#include <string>

#include "core/array_memory.hpp"
#include "core/message_facts.hpp"

namespace nurvel {

// The type value -1 is the mark that is_initialized tests for.
array_descriptor::array_descriptor() noexcept : offset_(0), data_type_(static_cast<numerical_type>(-1)) {}

array_descriptor::array_descriptor(std::vector<std::uint64_t> extents, std::vector<std::int64_t> strides,
                                   std::int64_t offset, numerical_type data_type)
    : extents_(std::move(extents)), strides_(std::move(strides)), offset_(offset), data_type_(data_type) {
    if (extents_.size() != strides_.size())
        throw std::invalid_argument("array_descriptor: There must be one stride per extent: The descriptor has " +
                                    count_of(extents_.size(), "extent") + " and " +
                                    count_of(strides_.size(), "stride") + ".");
    if (get_size(data_type_) == 0)
        throw std::invalid_argument("array_descriptor: The data type must not be unknown.");
}

array_descriptor make_contiguous_array_descriptor(std::span<std::uint64_t const> extents,
                                                  numerical_type data_type) {
    std::vector<std::int64_t> strides(extents.size());
    std::int64_t product = 1;
    // Goes from the last axis to the first, storing each stride before the product takes in that
    // axis: extents {2, 3, 4} give strides {12, 4, 1}. The final product, 24, is no stride but is
    // still checked for overflow. A zero extent turns the product to 0, so the axes before it get
    // stride 0.
    for (std::size_t i = extents.size(); i-- > 0;) {
        strides[i] = product;
        if (extents[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            !checked_multiply(product, static_cast<std::int64_t>(extents[i]), product))
            throw std::out_of_range(
                "make_contiguous_array_descriptor: The extents hold more elements than can be addressed.");
    }
    return array_descriptor(std::vector<std::uint64_t>(extents.begin(), extents.end()), std::move(strides), 0,
                            data_type);
}

bool is_initialized(array_descriptor const& descriptor) noexcept {
    return static_cast<std::int32_t>(descriptor.get_data_type()) != -1;
}

}  // namespace nurvel
