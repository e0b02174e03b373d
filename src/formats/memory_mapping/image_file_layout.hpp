#pragma once
// Where the uncompressed values of a file's images lie: their descriptor, the
// element stride of every axis, the byte offset of the first value and the
// byte order. Shared by the memory-mapped readers and writer. Internal.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <nurvel/image_descriptor.hpp>

#include "core/inline_vector.hpp"
#include "transfer/byte_order.hpp"

namespace nurvel {

class image_file_layout {
public:
    // Refuses strides of another rank than the extents, and a byte offset at
    // which the values' type can not be addressed.
    image_file_layout(image_descriptor descriptor, std::span<std::int64_t const> strides, std::uint64_t byte_offset,
                      byte_order order);
    image_file_layout(image_descriptor descriptor, std::vector<std::int64_t> const& strides,
                      std::uint64_t byte_offset, byte_order order)
        : image_file_layout(std::move(descriptor), std::span<std::int64_t const>(strides), byte_offset, order) {}

    image_file_layout(image_file_layout const&) = default;
    image_file_layout(image_file_layout&&) noexcept = default;
    image_file_layout& operator=(image_file_layout const&) = default;
    image_file_layout& operator=(image_file_layout&&) noexcept = default;
    ~image_file_layout() = default;

    image_descriptor const& get_descriptor() const noexcept { return descriptor_; }
    std::span<std::int64_t const> get_strides() const noexcept { return {strides_.data(), strides_.size()}; }
    std::uint64_t get_byte_offset() const noexcept { return byte_offset_; }
    // The product of the extents times the element size; the largest 64-bit
    // value when that does not fit, so that no size check can be passed by
    // a product that wrapped around.
    std::uint64_t get_byte_size() const noexcept;
    byte_order get_byte_order() const noexcept { return order_; }

private:
    image_descriptor descriptor_;
    // Held without taking memory of their own for the ranks of image files.
    inline_vector<std::int64_t, 4> strides_;
    std::uint64_t byte_offset_;
    byte_order order_;
};

// True when every stride is positive, or when the layout holds no value at
// all (a zero extent), in which case no stride is ever followed.
bool has_positive_strides(image_file_layout const& layout) noexcept;

// The byte just past both the byte offset plus the byte size and the last
// byte that the strides reach; empty when that is not a signed 64-bit value.
// Only meaningful for layouts with positive strides.
std::optional<std::int64_t> get_value_end(image_file_layout const& layout) noexcept;

}  // namespace nurvel
