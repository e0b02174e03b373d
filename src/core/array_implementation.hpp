#pragma once
// The immutable state that array handles share. Internal.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <nurvel/array_descriptor.hpp>

namespace nurvel {

class array_implementation {
public:
    array_implementation(std::byte* data, std::uint64_t size, std::shared_ptr<void const> owner,
                         array_descriptor descriptor);

    std::byte* get_data() const noexcept { return data_; }
    std::uint64_t get_size() const noexcept { return size_; }
    array_descriptor const& get_descriptor() const noexcept { return descriptor_; }

private:
    std::byte* data_;
    std::uint64_t size_;
    // Declared before the descriptor so that the descriptor goes first.
    std::shared_ptr<void const> owner_;
    array_descriptor descriptor_;
};

}  // namespace nurvel
