/*
 * Ties described elements to memory that holds them. Both owning handles point at a shared
 * array_implementation, whose constructor runs check_array_memory; a handle without one reports
 * null data and the default descriptor. Views made from raw memory pass the same check, but keep
 * only a data pointer and the address of a descriptor, so both must outlive the view. make_array
 * sizes its block with get_required_size and sends it through the array constructor with an owner
 * that frees it.
 */
#include <nurvel/array.hpp>

#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "core/aligned_memory.hpp"
#include "core/array_implementation.hpp"
#include "core/array_memory.hpp"
#include "core/message_facts.hpp"

namespace nurvel {
namespace {

[[noreturn]] void throw_unaddressable() {
    throw std::out_of_range("array: The elements span more memory than can be addressed.");
}

// Complex elements need only the alignment of one component.
std::uint64_t get_alignment_unit(numerical_type type) noexcept {
    switch (type) {
        case numerical_type::complex_float16: return 2;
        case numerical_type::complex_float32: return 4;
        case numerical_type::complex_float64: return 8;
        default: return get_size(type);
    }
}

}  // namespace

array_descriptor const& get_default_array_descriptor() {
    static array_descriptor const descriptor;
    return descriptor;
}

// Follows the lowest and highest element index, both starting at the offset: a positive stride
// raises the high one, a negative stride lowers the low one. Extents {3, 4} with strides {4, 1}
// and offset 0 reach index 2*4 + 3*1 = 11, so 12 elements, or 48 bytes at 4 bytes each. Strides
// {-4, 1} need offset 8 for the same 48 bytes.
std::uint64_t get_required_size(array_descriptor const& descriptor) {
    std::int64_t low = descriptor.get_offset();
    std::int64_t high = low;
    auto extents = descriptor.get_extents();
    auto strides = descriptor.get_strides();
    for (std::size_t i = 0; i < extents.size(); ++i) {
        // One empty axis leaves no elements, so even a negative offset passes. An earlier axis
        // whose reach overflows has thrown by then.
        if (extents[i] == 0) return 0;
        std::uint64_t const last = extents[i] - 1;
        // A larger value would turn negative in the cast below.
        if (last > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw_unaddressable();
        std::int64_t reach;
        if (!checked_multiply(static_cast<std::int64_t>(last), strides[i], reach)) throw_unaddressable();
        if (!checked_add(reach > 0 ? high : low, reach, reach > 0 ? high : low)) throw_unaddressable();
    }
    if (low < 0) throw std::out_of_range("array: An element lies before the first byte of the memory.");
    // The high index is at least the low one, so it is not negative here, and one more than the
    // largest signed value still fits the unsigned count.
    std::uint64_t const count = static_cast<std::uint64_t>(high) + 1;
    std::uint64_t bytes;
    if (__builtin_mul_overflow(get_size(descriptor.get_data_type()), count, &bytes)) throw_unaddressable();
    return bytes;
}

// The tests run in this order because the alignment unit and the required size mean nothing
// without a descriptor. A null pointer counts as aligned, so an empty span passes where an extent
// is 0 and fails on its size otherwise.
void check_array_memory(void const* data, std::uint64_t size, array_descriptor const& descriptor) {
    if (!is_initialized(descriptor)) throw std::invalid_argument("array: The descriptor is not initialized.");
    std::uint64_t const unit = get_alignment_unit(descriptor.get_data_type());
    // Must come before the remainder below, which would divide by zero.
    if (unit == 0) throw std::invalid_argument("array: The memory is not aligned to its elements.");
    if (std::uint64_t const past = reinterpret_cast<std::uintptr_t>(data) % unit; past != 0)
        throw std::invalid_argument("array: The memory is not aligned to its elements: Its address is " +
                                    count_of(past, "byte") + " past a multiple of " + std::to_string(unit) +
                                    ", which " + to_string(descriptor.get_data_type()) + " elements are aligned to.");
    std::uint64_t const required = get_required_size(descriptor);
    if (size < required)
        throw std::out_of_range("array: An element lies past the end of the memory: The memory holds " +
                                count_of(size, "byte") + ", and the elements reach over " + count_of(required, "byte") +
                                ".");
}

std::byte* get_initialized_data(array_ref view) {
    // Default views and views of empty handles carry the default descriptor, so they are refused
    // here before their null pointer can be used.
    if (!is_initialized(view.get_descriptor())) throw std::invalid_argument("The array is not initialized.");
    return view.get_data();
}

std::byte const* get_initialized_data(const_array_ref view) {
    if (!is_initialized(view.get_descriptor())) throw std::invalid_argument("The array is not initialized.");
    return view.get_data();
}

array_implementation::array_implementation(std::byte* data, std::uint64_t size, std::shared_ptr<void const> owner,
                                           array_descriptor descriptor)
    : data_(data), size_(size), owner_(std::move(owner)), descriptor_(std::move(descriptor)) {
    // Reads the members, since the descriptor parameter has been moved from. A throw here destroys
    // owner_, which lets go of the memory.
    check_array_memory(data_, size_, descriptor_);
}

array::array(std::span<std::byte> memory, std::shared_ptr<void> owner, array_descriptor descriptor) {
    // The owner is held until the last handle on the implementation goes, so it has to be what
    // keeps the memory alive.
    if (owner == nullptr) throw std::invalid_argument("array: The owner must not be null.");
    implementation_ = std::make_shared<array_implementation const>(memory.data(), memory.size(), std::move(owner),
                                                                   std::move(descriptor));
}

array::array(std::shared_ptr<array_implementation const> implementation) noexcept
    : implementation_(std::move(implementation)) {}

// The reference points into the shared implementation, so it must not be used after the last
// handle on it is gone.
array_descriptor const& array::get_descriptor() const noexcept {
    return implementation_ ? implementation_->get_descriptor() : get_default_array_descriptor();
}

std::byte const* array::get_data() const noexcept { return implementation_ ? implementation_->get_data() : nullptr; }
std::byte* array::get_data() noexcept { return implementation_ ? implementation_->get_data() : nullptr; }

// Copies the pointer and no elements, so writes through one handle show in the other. It is not
// const, as a const array could otherwise hand out a mutable handle; share_const serves that case.
array array::share() { return array(implementation_); }
const_array array::share_const() const { return const_array(implementation_); }

const_array::const_array(std::span<std::byte const> memory, std::shared_ptr<void const> owner,
                         array_descriptor descriptor) {
    if (owner == nullptr) throw std::invalid_argument("const_array: The owner must not be null.");
    // The implementation holds one pointer type for both handles; a const
    // handle never hands out mutable access.
    implementation_ = std::make_shared<array_implementation const>(const_cast<std::byte*>(memory.data()),
                                                                   memory.size(), std::move(owner),
                                                                   std::move(descriptor));
}

const_array::const_array(std::shared_ptr<array_implementation const> implementation) noexcept
    : implementation_(std::move(implementation)) {}

array_descriptor const& const_array::get_descriptor() const noexcept {
    return implementation_ ? implementation_->get_descriptor() : get_default_array_descriptor();
}

std::byte const* const_array::get_data() const noexcept {
    return implementation_ ? implementation_->get_data() : nullptr;
}

const_array const_array::share() const { return const_array(implementation_); }

array_ref::array_ref() noexcept : data_(nullptr), descriptor_(&get_default_array_descriptor()) {}

// Keeps the descriptor's address and no copy: a temporary descriptor is gone at the end of the
// full expression that made the view.
array_ref::array_ref(std::span<std::byte> memory, array_descriptor const& descriptor)
    : data_(memory.data()), descriptor_(&descriptor) {
    check_array_memory(memory.data(), memory.size(), descriptor);
}

// Needs no check, as the memory was checked when the implementation was built. The view takes no
// share in the owner.
array_ref::array_ref(array& source) noexcept : data_(source.get_data()), descriptor_(&source.get_descriptor()) {}

const_array_ref::const_array_ref() noexcept : data_(nullptr), descriptor_(&get_default_array_descriptor()) {}

const_array_ref::const_array_ref(std::span<std::byte const> memory, array_descriptor const& descriptor)
    : data_(memory.data()), descriptor_(&descriptor) {
    check_array_memory(memory.data(), memory.size(), descriptor);
}

const_array_ref::const_array_ref(array const& source) noexcept
    : data_(source.get_data()), descriptor_(&source.get_descriptor()) {}
const_array_ref::const_array_ref(const_array const& source) noexcept
    : data_(source.get_data()), descriptor_(&source.get_descriptor()) {}
const_array_ref::const_array_ref(array_ref source) noexcept
    : data_(source.get_data()), descriptor_(&source.get_descriptor()) {}

array make_array(array_descriptor const& descriptor) {
    if (!is_initialized(descriptor)) throw std::invalid_argument("make_array: The descriptor is not initialized.");
    std::uint64_t need = get_required_size(descriptor);
    // An array without elements still gets a block, so that its owner is not null and the array
    // constructor accepts it.
    if (need == 0) need = 1;
    // Past this limit, rounding up to a multiple of 64 would wrap to 0. Below it, 64 bytes stay 64
    // and 100 become 64 * (99 / 64 + 1) = 128.
    if (need > std::numeric_limits<std::uint64_t>::max() - 63) throw std::bad_alloc();
    std::uint64_t const block_size = 64 * ((need - 1) / 64 + 1);
    // A large block begins at a huge page and is advised to be backed by
    // them, as array libraries do: its first touch then faults a few pages
    // in where it would fault each 4 KiB.
    bool const is_large = block_size >= huge_page_bytes;
    void* block = allocate_aligned(block_size, is_large ? huge_page_bytes : 64);
    if (block == nullptr) throw std::bad_alloc();
    if (is_large) advise_huge_pages(block, block_size);
    // Should the owner's control block fail to allocate, shared_ptr frees the
    // block through the deleter before the error passes on.
    std::shared_ptr<void> owner(block, free_aligned);
    // The span covers the whole rounded block, which is never shorter than what the constructor's
    // check asks for.
    return array(std::span<std::byte>(static_cast<std::byte*>(block), block_size), std::move(owner), descriptor);
}

}  // namespace nurvel
