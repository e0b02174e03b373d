#pragma once
// How the elements of an N-dimensional array lie in memory.

#include <cstdint>
#include <span>
#include <vector>

#include <nurvel/export.hpp>
#include <nurvel/numerical_type.hpp>

namespace nurvel {

// Extents outermost first; strides and offset counted in elements, not bytes.
// The element at indices (i0, i1, ...) is at offset + sum(ik * stride k).
class NURVEL_API array_descriptor {
public:
    // Not initialized: no axes, offset 0, data type -1.
    array_descriptor() noexcept;
    array_descriptor(std::vector<std::uint64_t> extents, std::vector<std::int64_t> strides,
                     std::int64_t offset, numerical_type data_type);

    array_descriptor(array_descriptor const&) = default;
    array_descriptor(array_descriptor&&) noexcept = default;
    array_descriptor& operator=(array_descriptor const&) = default;
    array_descriptor& operator=(array_descriptor&&) noexcept = default;
    ~array_descriptor() = default;

    std::span<std::uint64_t const> get_extents() const noexcept { return extents_; }
    std::span<std::int64_t const> get_strides() const noexcept { return strides_; }
    std::int64_t get_offset() const noexcept { return offset_; }
    numerical_type get_data_type() const noexcept { return data_type_; }

private:
    std::vector<std::uint64_t> extents_;
    std::vector<std::int64_t> strides_;
    std::int64_t offset_;
    numerical_type data_type_;
};

// Row-major strides over the extents, offset 0.
NURVEL_API array_descriptor make_contiguous_array_descriptor(std::span<std::uint64_t const> extents,
                                                             numerical_type data_type);

NURVEL_API bool is_initialized(array_descriptor const& descriptor) noexcept;

}  // namespace nurvel
