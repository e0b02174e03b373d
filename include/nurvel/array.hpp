#pragma once
// Typed N-dimensional arrays in host memory: owning handles that share one
// immutable implementation, and views that own nothing.

#include <cstddef>
#include <memory>
#include <span>

#include <nurvel/array_descriptor.hpp>
#include <nurvel/export.hpp>

namespace nurvel {

class array_implementation;
class const_array;

// Mutable handle; movable, not copyable: further handles come from share().
class NURVEL_API array {
public:
    array() noexcept = default;
    // The memory is checked against the descriptor; the owner keeps it alive.
    array(std::span<std::byte> memory, std::shared_ptr<void> owner, array_descriptor descriptor);

    array(array&&) noexcept = default;
    array& operator=(array&&) noexcept = default;
    array(array const&) = delete;
    array& operator=(array const&) = delete;
    ~array() = default;

    array_descriptor const& get_descriptor() const noexcept;
    std::byte const* get_data() const noexcept;
    std::byte* get_data() noexcept;

    array share();
    const_array share_const() const;

private:
    friend class const_array;
    explicit array(std::shared_ptr<array_implementation const> implementation) noexcept;
    std::shared_ptr<array_implementation const> implementation_;
};

// Read-only handle.
class NURVEL_API const_array {
public:
    const_array() noexcept = default;
    const_array(std::span<std::byte const> memory, std::shared_ptr<void const> owner,
                array_descriptor descriptor);

    const_array(const_array&&) noexcept = default;
    const_array& operator=(const_array&&) noexcept = default;
    const_array(const_array const&) = delete;
    const_array& operator=(const_array const&) = delete;
    ~const_array() = default;

    array_descriptor const& get_descriptor() const noexcept;
    std::byte const* get_data() const noexcept;

    const_array share() const;

private:
    friend class array;
    explicit const_array(std::shared_ptr<array_implementation const> implementation) noexcept;
    std::shared_ptr<array_implementation const> implementation_;
};

// A mutable view; the memory and the descriptor must outlive it.
class NURVEL_API array_ref {
public:
    array_ref() noexcept;
    array_ref(std::span<std::byte> memory, array_descriptor const& descriptor);
    // The view keeps the descriptor's address: a temporary would dangle.
    array_ref(std::span<std::byte> memory, array_descriptor&& descriptor) = delete;
    array_ref(array& source) noexcept;

    array_descriptor const& get_descriptor() const noexcept { return *descriptor_; }
    std::byte* get_data() const noexcept { return data_; }

private:
    std::byte* data_;
    array_descriptor const* descriptor_;
};

// A read-only view; the memory and the descriptor must outlive it.
class NURVEL_API const_array_ref {
public:
    const_array_ref() noexcept;
    const_array_ref(std::span<std::byte const> memory, array_descriptor const& descriptor);
    const_array_ref(std::span<std::byte const> memory, array_descriptor&& descriptor) = delete;
    const_array_ref(array const& source) noexcept;
    const_array_ref(const_array const& source) noexcept;
    const_array_ref(array_ref source) noexcept;

    array_descriptor const& get_descriptor() const noexcept { return *descriptor_; }
    std::byte const* get_data() const noexcept { return data_; }

private:
    std::byte const* data_;
    array_descriptor const* descriptor_;
};

// New memory for the descriptor: 64-byte aligned, a whole number of 64-byte
// blocks, not cleared.
NURVEL_API array make_array(array_descriptor const& descriptor);

}  // namespace nurvel
