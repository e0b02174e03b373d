#pragma once
// The one generic value-transfer kernel: every kernel group of every file
// numerical type is an instance of it. It walks the regions of a traversal
// and converts each value by the rules of value_conversion.hpp, with the
// array type, the byte order and the layout of the innermost axis decided once
// per call, outside the loops. Included only by the transfer_<type>.cpp
// sources, each of which instantiates it for its own file type.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include <nurvel/exceptions.hpp>
#include <nurvel/numerical_type.hpp>

#include "core/kernel_clones.hpp"
#include "transfer/float16_rows.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/value_conversion.hpp"
#include "transfer/value_types.hpp"
#include "transfer/vector_rows.hpp"

namespace nurvel {

// Internal linkage for the whole kernel: each transfer_<type>.cpp instantiates
// it for itself, and the target_clones dispatchers and resolvers of its rows
// would otherwise be exported from the library as ifunc symbols, whatever the
// visibility asked for.
namespace {

// The innermost strides of a region, destination first.
enum class kernel_layout {
    contiguous,           // 1 and 1, or no axes at all
    destination_strided,  // not 1 and 1
    source_strided,       // 1 and not 1
    both_strided,         // not 1 and not 1
};

inline kernel_layout select_kernel_layout(image_region_axes const& axes) noexcept {
    if (axes.get_count() == 0) return kernel_layout::contiguous;
    auto const& innermost = axes.get_axis(0);
    bool const destination_unit = innermost.get_destination_stride() == 1;
    bool const source_unit = innermost.get_source_stride() == 1;
    if (destination_unit && source_unit) return kernel_layout::contiguous;
    if (destination_unit) return kernel_layout::source_strided;
    if (source_unit) return kernel_layout::destination_strided;
    return kernel_layout::both_strided;
}

// Reading reverses the file value's bytes before converting it; writing
// converts first and reverses the bytes of the result.
enum class swap_side { none, source, destination };

template <typename Destination, typename Source, swap_side Swap>
inline void convert_one(std::byte* destination, std::byte const* source) noexcept {
    Source value = load_value<Source>(source);
    if constexpr (Swap == swap_side::source) value = reverse_bytes(value);
    Destination result = convert_value<Destination>(value);
    if constexpr (Swap == swap_side::destination) result = reverse_bytes(result);
    store_value(destination, result);
}

// A byte step of stride elements; wraps instead of overflowing, and is only
// used for elements the traversal has checked.
template <typename T>
inline std::int64_t get_byte_step(std::int64_t stride) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(stride) * sizeof(T));
}

// True when the bytes of the two runs share no address.
inline bool are_disjoint(std::byte const* a, std::uint64_t a_size, std::byte const* b, std::uint64_t b_size) noexcept {
    auto const x = reinterpret_cast<std::uintptr_t>(a);
    auto const y = reinterpret_cast<std::uintptr_t>(b);
    return x + a_size <= y || y + b_size <= x;
}

// The contiguous innermost loop: the one that carries nearly every byte, so it
// is also built for AVX2 and picked at load time where the processor has it.
// One value at a time in visiting order and no restrict, so overlapping
// memory gets the result of the scalar rule; the compiler's runtime alias
// checks keep the loop vectorised. Kept out of line so that the recursion does
// not clone it once per level.

// Puts each real part beside an imaginary part of all bits zero, which is +0
// in either byte order. On a little-endian processor a pair is its real part
// widened, a loop the compiler turns into vector zero-extensions.
template <typename Component>
inline void interleave_with_zero_imaginary(std::byte* destination, std::byte const* reals,
                                           std::uint64_t count) noexcept {
    using part_bits = std::conditional_t<
        sizeof(Component) == 2, std::uint16_t,
        std::conditional_t<sizeof(Component) == 4, std::uint32_t, std::uint64_t>>;
    static_assert(sizeof(part_bits) == sizeof(Component));
    if constexpr (sizeof(Component) < 8 && std::endian::native == std::endian::little) {
        using pair_bits = std::conditional_t<sizeof(Component) == 2, std::uint32_t, std::uint64_t>;
        for (std::uint64_t k = 0; k < count; ++k) {
            pair_bits const pair = load_value<part_bits>(reals + k * sizeof(Component));
            store_value(destination + k * sizeof(pair_bits), pair);
        }
    } else {
        for (std::uint64_t k = 0; k < count; ++k) {
            store_value(destination + 2 * k * sizeof(Component), load_value<part_bits>(reals + k * sizeof(Component)));
            store_value(destination + (2 * k + 1) * sizeof(Component), part_bits{0});
        }
    }
}

template <typename Destination, typename Source, swap_side Swap>
[[NURVEL_KERNEL_CLONES gnu::noinline]] void convert_contiguous_row(
    std::byte* destination, std::byte const* source, std::uint64_t count) noexcept {
    if constexpr (is_complex_value<Destination> && is_complex_value<Source>) {
        // Each part converts on its own and the parts alternate on both sides,
        // so a complex row is a real row of twice the length, with that row's
        // vector loops. Only where nothing overlaps: in place, a part stored
        // before its partner is read would change what the pair gives.
        std::uint64_t const destination_bytes = count * sizeof(Destination);
        std::uint64_t const source_bytes = count * sizeof(Source);
        if (are_disjoint(destination, destination_bytes, source, source_bytes)) {
            convert_contiguous_row<component_t<Destination>, component_t<Source>, Swap>(destination, source,
                                                                                        2 * count);
            return;
        }
    }
    if constexpr (is_complex_value<Destination> && !is_complex_value<Source>) {
        // The real parts convert as a real row would, a chunk at a time into a
        // buffer (already byte-swapped when writing), and are then spread out
        // beside zero imaginary parts. Only where nothing overlaps: in place, a
        // pair stored before a later source value is read would change it.
        using component = component_t<Destination>;
        std::uint64_t const destination_bytes = count * sizeof(Destination);
        std::uint64_t const source_bytes = count * sizeof(Source);
        if (are_disjoint(destination, destination_bytes, source, source_bytes)) {
            if constexpr (std::is_same_v<component, Source> && Swap == swap_side::none) {
                // Nothing to convert: the parts are the source's own bits.
                interleave_with_zero_imaginary<component>(destination, source, count);
                return;
            }
            constexpr std::uint64_t buffer_bytes = 4096;
            constexpr std::uint64_t chunk = buffer_bytes / sizeof(component);
            alignas(64) std::byte reals[buffer_bytes];
            for (std::uint64_t first = 0; first < count; first += chunk) {
                std::uint64_t const n = count - first < chunk ? count - first : chunk;
                convert_contiguous_row<component, Source, Swap>(reals, source + first * sizeof(Source), n);
                interleave_with_zero_imaginary<component>(destination + first * sizeof(Destination), reals, n);
            }
            return;
        }
    }
    if constexpr (std::is_same_v<Destination, Source> && Swap == swap_side::none) {
        // A copy: memcpy is fastest, and equal to the loop where nothing overlaps.
        std::uint64_t const bytes = count * sizeof(Source);
        if (are_disjoint(destination, bytes, source, bytes)) {
            std::memcpy(destination, source, bytes);
            return;
        }
    }
    if constexpr (std::is_same_v<Destination, float16_value> && std::is_same_v<Source, float> &&
                  Swap == swap_side::none) {
        if (has_float16_instructions() && are_disjoint(destination, count * 2, source, count * 4)) {
            convert_float32_to_float16_row_with_f16c(destination, source, count);
            return;
        }
    }
    if constexpr (has_vector_row<Destination, Source> && Swap == swap_side::none) {
        if (has_vector_row_instructions() &&
            are_disjoint(destination, count * sizeof(Destination), source, count * sizeof(Source))) {
            convert_row_with_vectors<Destination, Source>(destination, source, count);
            return;
        }
    }
    for (std::uint64_t k = 0; k < count; ++k)
        convert_one<Destination, Source, Swap>(destination + k * sizeof(Destination), source + k * sizeof(Source));
}

template <typename Destination, typename Source, swap_side Swap, kernel_layout Layout>
[[gnu::noinline]] void convert_strided_row(std::byte* destination, std::byte const* source, std::uint64_t count,
                                           std::int64_t destination_stride, std::int64_t source_stride) noexcept {
    std::int64_t const destination_step = Layout == kernel_layout::source_strided
                                              ? std::int64_t{sizeof(Destination)}
                                              : get_byte_step<Destination>(destination_stride);
    std::int64_t const source_step = Layout == kernel_layout::destination_strided
                                         ? std::int64_t{sizeof(Source)}
                                         : get_byte_step<Source>(source_stride);
    for (std::uint64_t k = 0; k < count; ++k) {
        auto const i = static_cast<std::int64_t>(k);
        convert_one<Destination, Source, Swap>(destination + i * destination_step, source + i * source_step);
    }
}

template <typename Destination, typename Source, swap_side Swap, kernel_layout Layout>
inline void convert_row(std::byte* destination, std::byte const* source, std::uint64_t count,
                        std::int64_t destination_stride, std::int64_t source_stride) noexcept {
    if constexpr (Layout == kernel_layout::contiguous)
        convert_contiguous_row<Destination, Source, Swap>(destination, source, count);
    else
        convert_strided_row<Destination, Source, Swap, Layout>(destination, source, count, destination_stride,
                                                               source_stride);
}

template <typename Destination, typename Source, swap_side Swap, kernel_layout Layout>
void region_kernel(image_region_axes const& axes, std::uint64_t level, std::int64_t destination_stride,
                   std::int64_t source_stride, std::byte* destination, std::byte const* source) noexcept {
    auto const& axis = axes.get_axis(level);
    std::uint64_t const extent = axis.get_extent();
    std::int64_t const destination_step = get_byte_step<Destination>(axis.get_destination_stride());
    std::int64_t const source_step = get_byte_step<Source>(axis.get_source_stride());
    if (level == 1) {
        // The rows of a region, without a further call per row.
        std::uint64_t const row_extent = axes.get_axis(0).get_extent();
        for (std::uint64_t k = 0; k < extent; ++k) {
            auto const i = static_cast<std::int64_t>(k);
            convert_row<Destination, Source, Swap, Layout>(destination + i * destination_step,
                                                           source + i * source_step, row_extent,
                                                           destination_stride, source_stride);
        }
        return;
    }
    for (std::uint64_t k = 0; k < extent; ++k) {
        auto const i = static_cast<std::int64_t>(k);
        region_kernel<Destination, Source, Swap, Layout>(axes, level - 1, destination_stride, source_stride,
                                                         destination + i * destination_step,
                                                         source + i * source_step);
    }
}

template <typename Destination, typename Source, swap_side Swap, kernel_layout Layout>
void run_region_kernels(image_region_axes const& axes, std::byte* destination,
                        std::span<std::int64_t const> destination_offsets, std::byte const* source,
                        std::span<std::int64_t const> source_offsets, std::int64_t source_origin) noexcept {
    auto const& innermost = axes.get_axis(0);
    std::int64_t const destination_stride = innermost.get_destination_stride();
    std::int64_t const source_stride = innermost.get_source_stride();
    std::uint64_t const outermost = axes.get_count() - 1;
    for (std::size_t i = 0; i < destination_offsets.size(); ++i) {
        std::byte* const d = destination + get_byte_step<Destination>(destination_offsets[i]);
        std::byte const* const s = source + get_byte_step<Source>(source_offsets[i] - source_origin);
        if (outermost == 0)
            convert_row<Destination, Source, Swap, Layout>(d, s, innermost.get_extent(), destination_stride,
                                                           source_stride);
        else
            region_kernel<Destination, Source, Swap, Layout>(axes, outermost, destination_stride, source_stride,
                                                             d, s);
    }
}

// The region loop of one (destination, source, byte order) triple. The
// source element at source_origin is the one the source pointer points at,
// so that a read can convert from a window of the file's bytes.
template <typename Destination, typename Source, swap_side Swap>
void run_regions(image_region_axes const& axes, std::byte* destination,
                 std::span<std::int64_t const> destination_offsets, std::byte const* source,
                 std::span<std::int64_t const> source_offsets, std::int64_t source_origin) noexcept {
    if (destination_offsets.empty()) return;
    if (axes.get_count() == 0) {
        for (std::size_t i = 0; i < destination_offsets.size(); ++i)
            convert_one<Destination, Source, Swap>(destination + get_byte_step<Destination>(destination_offsets[i]),
                                                   source + get_byte_step<Source>(source_offsets[i] - source_origin));
        return;
    }
    // A level of extent 0 empties every region; no address is formed then.
    for (std::uint64_t level = 0; level < axes.get_count(); ++level)
        if (axes.get_axis(level).get_extent() == 0) return;
    switch (select_kernel_layout(axes)) {
        case kernel_layout::contiguous:
            return run_region_kernels<Destination, Source, Swap, kernel_layout::contiguous>(
                axes, destination, destination_offsets, source, source_offsets, source_origin);
        case kernel_layout::destination_strided:
            return run_region_kernels<Destination, Source, Swap, kernel_layout::destination_strided>(
                axes, destination, destination_offsets, source, source_offsets, source_origin);
        case kernel_layout::source_strided:
            return run_region_kernels<Destination, Source, Swap, kernel_layout::source_strided>(
                axes, destination, destination_offsets, source, source_offsets, source_origin);
        case kernel_layout::both_strided:
            return run_region_kernels<Destination, Source, Swap, kernel_layout::both_strided>(
                axes, destination, destination_offsets, source, source_offsets, source_origin);
    }
}

// Complex values have no one real value: which part, or the magnitude, is
// the caller's to choose, so the refusal names both types and the complex
// types that take the values as they are.
[[noreturn]] inline void throw_refused_conversion(numerical_type file_type, numerical_type array_type, bool reading) {
    std::string const prefix =
        "image_region_transfer: The values of the file can not be converted into the data type asked for: ";
    if (reading)
        throw unsupported_operation_error(prefix + "The file holds " + to_string(file_type) +
                                          " values, which are not converted into real " + to_string(array_type) +
                                          " values: read them into complex_float32 or complex_float64, and take "
                                          "the part or the magnitude wanted from there");
    throw unsupported_operation_error(prefix + "The array holds " + to_string(array_type) +
                                      " values, which are not converted into a file of real " +
                                      to_string(file_type) +
                                      " values: give complex_float32 or complex_float64 as the file's type, or "
                                      "write the part or the magnitude wanted");
}

// One-byte file values have nothing to swap, so they get no swapped instance.
template <typename File>
inline constexpr bool has_swapped_kernels = sizeof(component_t<File>) > 1;

template <typename File>
void read_top(image_region_axes const& axes, std::span<std::int64_t const> array_offsets,
              std::span<std::int64_t const> file_offsets, std::int64_t file_origin, void* array_data,
              numerical_type array_type, void const* file_data, numerical_type file_type, bool swap) {
    dispatch_numerical_type(array_type, [&]<typename Array>(value_type_tag<Array>) {
        if constexpr (is_complex_value<File> && !is_complex_value<Array>) {
            throw_refused_conversion(file_type, array_type, true);
        } else {
            auto* const destination = static_cast<std::byte*>(array_data);
            auto const* const source = static_cast<std::byte const*>(file_data);
            if constexpr (has_swapped_kernels<File>) {
                if (swap)
                    return run_regions<Array, File, swap_side::source>(axes, destination, array_offsets, source,
                                                                       file_offsets, file_origin);
            }
            run_regions<Array, File, swap_side::none>(axes, destination, array_offsets, source, file_offsets,
                                                      file_origin);
        }
    });
}

template <typename File>
void write_top(image_region_traversal const& traversal, void const* array_data, numerical_type array_type,
               void* file_data, numerical_type file_type, bool swap) {
    dispatch_numerical_type(array_type, [&]<typename Array>(value_type_tag<Array>) {
        if constexpr (is_complex_value<Array> && !is_complex_value<File>) {
            throw_refused_conversion(file_type, array_type, false);
        } else {
            auto const& offsets = traversal.get_offsets();
            auto* const destination = static_cast<std::byte*>(file_data);
            auto const* const source = static_cast<std::byte const*>(array_data);
            if constexpr (has_swapped_kernels<File>) {
                if (swap)
                    return run_regions<File, Array, swap_side::destination>(
                        traversal.get_axes(), destination, offsets.get_file_offsets(), source,
                        offsets.get_array_offsets(), 0);
            }
            run_regions<File, Array, swap_side::none>(traversal.get_axes(), destination, offsets.get_file_offsets(),
                                                      source, offsets.get_array_offsets(), 0);
        }
    });
}

}  // namespace
}  // namespace nurvel

// Defines the two tops of the kernel group of one file numerical type.
#define NURVEL_DEFINE_TRANSFER_TOPS(name, file_value)                                                      \
    namespace nurvel {                                                                                      \
    void transfer_##name##_file_to_array(image_region_axes const& axes,                                    \
                                         std::span<std::int64_t const> array_offsets,                       \
                                         std::span<std::int64_t const> file_offsets, std::int64_t file_origin, \
                                         void* array_data, numerical_type array_type, void const* file_data, \
                                         bool swap) {                                                       \
        read_top<file_value>(axes, array_offsets, file_offsets, file_origin, array_data, array_type, file_data, \
                             numerical_type::name, swap);                                                   \
    }                                                                                                       \
    void transfer_array_to_##name##_file(image_region_traversal const& traversal, void const* array_data,  \
                                         numerical_type array_type, void* file_data, bool swap) {           \
        write_top<file_value>(traversal, array_data, array_type, file_data, numerical_type::name, swap);   \
    }                                                                                                       \
    }
