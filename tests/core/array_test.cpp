/*
 * Checks how array descriptors are validated, how many bytes their elements reach over, and how
 * owning handles and non-owning views tie a descriptor to memory. The tests build up from
 * descriptors through the size and alignment checks to allocation, shared handles and views. Most
 * inputs come from one helper, and refusals are compared by exception type and exact message.
 * Where a call has several faults at once, the expected message fixes which check runs first.
 */
#include <nurvel/array.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "core/array_memory.hpp"
#include "support/expect_error.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;
using strides_t = std::vector<std::int64_t>;

using testing::expect_error;

// Moves its by-value arguments into the constructor, whose exceptions pass straight through, so
// tests can call this inside expect_error. The default type has 4-byte elements, which the byte
// counts below rely on.
array_descriptor make(extents_t extents, strides_t strides, std::int64_t offset,
                      numerical_type type = numerical_type::float32) {
    return array_descriptor(std::move(extents), std::move(strides), offset, type);
}

TEST(array_descriptor, default_is_not_initialized) {
    array_descriptor const descriptor;
    EXPECT_FALSE(is_initialized(descriptor));
    EXPECT_EQ(static_cast<std::int32_t>(descriptor.get_data_type()), -1);
    EXPECT_TRUE(descriptor.get_extents().empty());
    EXPECT_EQ(descriptor.get_offset(), 0);
}

TEST(array_descriptor, constructor_checks_strides_before_the_type) {
    // Both the stride count and the type are wrong here, so the message shows that the strides are
    // checked first.
    expect_error<std::invalid_argument>([] { make({3}, {}, 0, static_cast<numerical_type>(-1)); },
                                        "array_descriptor: There must be one stride per extent: The descriptor has 1 "
                                        "extent and 0 strides.");
    // The stride count is valid this time, so the type check is reached.
    for (std::int32_t bad : {-1, 15}) {
        expect_error<std::invalid_argument>([&] { make({3}, {1}, 0, static_cast<numerical_type>(bad)); },
                                            "array_descriptor: The data type must not be unknown.");
    }
}

TEST(array_descriptor, moved_from_keeps_offset_and_type) {
    auto source = make({3, 4}, {4, 1}, 5, numerical_type::int16);
    array_descriptor target(std::move(source));
    EXPECT_EQ(target.get_extents().size(), 2u);
    // The two vectors give up their contents, while the offset and the type are plain values that
    // a move only copies.
    EXPECT_TRUE(source.get_extents().empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(source.get_strides().empty());
    EXPECT_EQ(source.get_offset(), 5);
    EXPECT_EQ(source.get_data_type(), numerical_type::int16);
}

TEST(make_contiguous_array_descriptor, gives_row_major_strides) {
    // Strides build up from the last axis: 1, then 1 * 3 = 3, then 3 * 0 = 0. A zero extent
    // therefore zeroes the strides of the axes before it.
    extents_t const extents{5, 0, 3};
    auto const descriptor = make_contiguous_array_descriptor(extents, numerical_type::uint8);
    EXPECT_EQ(strides_t(descriptor.get_strides().begin(), descriptor.get_strides().end()), (strides_t{0, 3, 1}));
    EXPECT_EQ(descriptor.get_offset(), 0);

    // 2^62 elements still fit in a signed 64-bit count, and the outer stride is the inner extent,
    // 2^30.
    extents_t const large{std::uint64_t{1} << 32, std::uint64_t{1} << 30};
    auto const fits = make_contiguous_array_descriptor(large, numerical_type::uint8);
    EXPECT_EQ(fits.get_strides()[0], std::int64_t{1} << 30);
}

TEST(make_contiguous_array_descriptor, refuses_extents_beyond_addressing) {
    char const* message = "make_contiguous_array_descriptor: The extents hold more elements than can be addressed.";
    // The products are 2^63, 2^63 and 2^65 - 2. The first two are one more than the largest signed
    // 64-bit value, and the third would wrap even in unsigned arithmetic.
    for (extents_t extents : {extents_t{std::uint64_t{1} << 32, std::uint64_t{1} << 31},
                              extents_t{std::uint64_t{1} << 63}, extents_t{2, ~std::uint64_t{0}}}) {
        expect_error<std::out_of_range>([&] { make_contiguous_array_descriptor(extents, numerical_type::uint8); },
                                        message);
    }
    // The extents are fine, so the error comes from the descriptor's constructor and carries its
    // prefix.
    expect_error<std::invalid_argument>(
        [] { make_contiguous_array_descriptor(extents_t{2}, static_cast<numerical_type>(20)); },
        "array_descriptor: The data type must not be unknown.");
}

TEST(get_required_size, covers_the_reach_of_the_elements) {
    struct row {
        array_descriptor descriptor;
        std::uint64_t size;
    };
    // The size is the highest element index plus one, times the element size. Strides {4, 1} reach
    // index 2 * 4 + 3 = 11, so 12 * 4 = 48 bytes; strides {-4, 1} from offset 8 span 0 to 11 and
    // need the same. Any zero extent means no elements and size 0, even with a negative offset.
    // Rank 0 is one element at the offset, so offset 3 with int16 needs 4 * 2 = 8 bytes. With
    // stride 0 all four positions share one element.
    row const rows[] = {
        {make({3, 4}, {4, 1}, 0), 48},
        {make({3, 4}, {-4, 1}, 8), 48},
        {make({3, 0}, {4, 1}, -100), 0},
        {make({0, 7}, {-4, 1}, -5), 0},
        {make({}, {}, 0, numerical_type::complex_float64), 16},
        {make({}, {}, 3, numerical_type::int16), 8},
        {make({4}, {0}, 0), 4},
    };
    for (auto const& r : rows) EXPECT_EQ(get_required_size(r.descriptor), r.size);
}

TEST(get_required_size, refuses_memory_before_the_start_and_beyond_addressing) {
    // Without the offset of 8 the last row starts at index 2 * -4 = -8, before the memory.
    expect_error<std::out_of_range>([] { get_required_size(make({3, 4}, {-4, 1}, 0)); },
                                    "array: An element lies before the first byte of the memory.");
    char const* unaddressable = "array: The elements span more memory than can be addressed.";
    auto const max = std::numeric_limits<std::int64_t>::max();
    // Each descriptor overflows at a different step: an extent whose last index is 2^63, a stride
    // times 2, the offset added to a reach of max, a negative reach below the 64-bit minimum, and
    // an element index that fits until it is multiplied by 16 bytes. The negative overflow is
    // reported as unaddressable, not as lying before the memory.
    for (auto descriptor : {make({(std::uint64_t{1} << 63) + 1}, {1}, 0), make({3}, {max}, 0),
                            make({2}, {max}, 1), make({3}, {std::numeric_limits<std::int64_t>::min() / 2 - 1}, 0),
                            make({2}, {max / 2}, 0, numerical_type::complex_float64)}) {
        expect_error<std::out_of_range>([&] { get_required_size(descriptor); }, unaddressable);
    }
}

TEST(check_array_memory, checks_initialization_then_alignment_then_size) {
    alignas(16) std::byte memory[64];
    // The address is odd and the size zero as well, but the missing initialization is reported
    // first.
    expect_error<std::invalid_argument>([&] { check_array_memory(memory + 1, 0, array_descriptor()); },
                                        "array: The descriptor is not initialized.");
    auto const complex = make({2}, {1}, 0, numerical_type::complex_float32);
    // A complex_float32 element takes 8 bytes yet needs only the 4-byte alignment of its parts, so
    // an address 4 past a multiple of 16 passes. Two elements fill the 16 bytes exactly.
    check_array_memory(memory + 4, 16, complex);
    expect_error<std::invalid_argument>([&] { check_array_memory(memory + 4, 64, make({1}, {1}, 0,
                                                                                       numerical_type::float64)); },
                                        "array: The memory is not aligned to its elements: Its address is 4 bytes "
                                        "past a multiple of 8, which float64 elements are aligned to.");
    // One byte short is refused, and the exact 48 bytes below are accepted.
    expect_error<std::out_of_range>([&] { check_array_memory(memory, 47, make({3, 4}, {4, 1}, 0)); },
                                    "array: An element lies past the end of the memory: The memory holds 47 bytes, "
                                    "and the elements reach over 48 bytes.");
    check_array_memory(memory, 48, make({3, 4}, {4, 1}, 0));
}

TEST(checked_arithmetic, stores_only_results_that_fit) {
    // The 7 is a marker: a failed operation must leave the output untouched.
    std::int64_t result = 7;
    auto const max = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(checked_add(max, 1, result));
    EXPECT_FALSE(checked_multiply(max, 2, result));
    EXPECT_EQ(result, 7);
    // A zero factor fits whatever the other factor is.
    EXPECT_TRUE(checked_multiply(0, max, result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(checked_add(-3, 5, result));
    EXPECT_EQ(result, 2);
}

TEST(make_array, allocates_whole_aligned_blocks) {
    struct row {
        array_descriptor descriptor;
        std::uint64_t block;
    };
    // Blocks are whole multiples of 64 bytes and at least one: 48 and 16 bytes become 64, no
    // elements still get 64, and 17 * 4 = 68 becomes 128.
    row const rows[] = {
        {make({3, 4}, {4, 1}, 0), 64},
        {make({0}, {1}, 0), 64},
        {make({17}, {1}, 0), 128},
        {make({}, {}, 0, numerical_type::complex_float64), 64},
    };
    for (auto const& r : rows) {
        auto made = make_array(r.descriptor);
        ASSERT_NE(made.get_data(), nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(made.get_data()) % 64, 0u);
        EXPECT_EQ(made.get_descriptor().get_extents().size(), r.descriptor.get_extents().size());
        // The whole block may be touched.
        made.get_data()[r.block - 1] = std::byte{1};
    }
    expect_error<std::invalid_argument>([] { make_array(array_descriptor()); },
                                        "make_array: The descriptor is not initialized.");
    // 2^62 elements of 8 bytes make 2^65 bytes, so the size calculation refuses them with
    // out_of_range before any allocation could fail.
    EXPECT_THROW(make_array(make({std::uint64_t{1} << 62}, {1}, 0, numerical_type::float64)), std::out_of_range);
}

TEST(array, refuses_a_null_owner_first) {
    std::byte memory[4];
    // The descriptor is uninitialized too, so the message proves that the owner is checked before
    // it.
    expect_error<std::invalid_argument>([&] { array(std::span<std::byte>(memory, 0), nullptr, array_descriptor()); },
                                        "array: The owner must not be null.");
    expect_error<std::invalid_argument>(
        [&] { const_array(std::span<std::byte const>(memory, 0), nullptr, array_descriptor()); },
        "const_array: The owner must not be null.");
    // An owner is only something to keep alive and need not hold the memory: here it is an
    // unrelated int.
    auto owner = std::make_shared<int>(0);
    expect_error<std::out_of_range>(
        [&] { array(std::span<std::byte>(memory, 4), owner, make({2}, {1}, 0, numerical_type::uint32)); },
        "array: An element lies past the end of the memory: The memory holds 4 bytes, and the elements reach over 8 "
        "bytes.");
}

TEST(array, handles_share_one_implementation_and_keep_the_owner) {
    auto owner = std::make_shared<std::vector<std::byte>>(64);
    // The weak pointer observes the buffer's lifetime without extending it. Once the local owner
    // is reset, only array handles keep the buffer alive.
    std::weak_ptr<void> watch = owner;
    std::span<std::byte> memory(*owner);
    array first(memory, owner, make({4}, {1}, 0));
    owner.reset();
    EXPECT_FALSE(watch.expired());
    array second = first.share();
    const_array third = first.share_const();
    const_array fourth = third.share();
    EXPECT_EQ(second.get_data(), first.get_data());
    EXPECT_EQ(fourth.get_data(), first.get_data());
    // Equal addresses show that the descriptor lives in the shared implementation and isn't copied
    // per handle, even across the change to const.
    EXPECT_EQ(&fourth.get_descriptor(), &first.get_descriptor());
    // Assigning an empty handle releases a share. The buffer must outlive the first three releases
    // and go with the last, which is held by a const handle.
    first = array();
    second = array();
    third = const_array();
    EXPECT_FALSE(watch.expired());
    fourth = const_array();
    EXPECT_TRUE(watch.expired());
}

TEST(array, empty_and_moved_from_handles_report_the_default_descriptor) {
    array empty;
    EXPECT_EQ(empty.get_data(), nullptr);
    // Addresses are compared, not contents: an empty handle refers to the one default descriptor,
    // so the returned reference is valid without an implementation behind it.
    EXPECT_EQ(&empty.get_descriptor(), &get_default_array_descriptor());
    EXPECT_EQ(empty.share().get_data(), nullptr);
    EXPECT_EQ(empty.share_const().get_data(), nullptr);

    auto made = make_array(make({4}, {1}, 0));
    array target(std::move(made));
    // A moved-from handle behaves like an empty one.
    EXPECT_EQ(made.get_data(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(is_initialized(made.get_descriptor()));
    EXPECT_NE(target.get_data(), nullptr);
}

TEST(array_ref, views_check_raw_memory_but_not_arrays) {
    alignas(8) std::byte memory[48];
    auto const descriptor = make({3, 4}, {4, 1}, 0);
    array_ref view(memory, descriptor);
    EXPECT_EQ(view.get_data(), memory);
    // The view refers to the caller's descriptor, which must therefore outlive it.
    EXPECT_EQ(&view.get_descriptor(), &descriptor);
    const_array_ref const_view(view);
    EXPECT_EQ(const_view.get_data(), memory);

    array_descriptor const uninitialized;
    expect_error<std::invalid_argument>([&] { array_ref(std::span<std::byte>(memory), uninitialized); },
                                        "array: The descriptor is not initialized.");
    expect_error<std::out_of_range>([&] { const_array_ref(std::span<std::byte const>(memory, 47), descriptor); },
                                    "array: An element lies past the end of the memory: The memory holds 47 bytes, "
                                    "and the elements reach over 48 bytes.");

    array empty;
    // Construction from an array runs no checks, so an empty array gives a view with null data.
    // The error appears only when get_initialized_data is asked for the pointer.
    array_ref from_empty(empty);
    EXPECT_EQ(from_empty.get_data(), nullptr);
    expect_error<std::invalid_argument>([&] { get_initialized_data(from_empty); }, "The array is not initialized.");
    expect_error<std::invalid_argument>([&] { get_initialized_data(const_array_ref()); },
                                        "The array is not initialized.");
    EXPECT_EQ(get_initialized_data(view), memory);
}

// A view keeps the descriptor's address, so one made from a temporary must
// not compile.
static_assert(!std::is_constructible_v<array_ref, std::span<std::byte>, array_descriptor&&>);
static_assert(!std::is_constructible_v<const_array_ref, std::span<std::byte const>, array_descriptor&&>);
static_assert(std::is_constructible_v<array_ref, std::span<std::byte>, array_descriptor const&>);
// Handles can't be copied implicitly; another one has to be requested through share or
// share_const.
static_assert(!std::is_copy_constructible_v<array> && std::is_nothrow_move_constructible_v<array>);
static_assert(!std::is_copy_constructible_v<const_array>);

}  // namespace
}  // namespace nurvel
