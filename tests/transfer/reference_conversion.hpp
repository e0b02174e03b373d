#pragma once
// A value-at-a-time model of what one value becomes between two numerical
// types, for holding the transfer kernels against. It is written from the
// conversion rules alone and works on bit patterns with integer arithmetic
// only (one generic round-to-nearest-even encoder for every float format), so
// it shares no code and no floating-point hardware behaviour with the kernels.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <nurvel/numerical_type.hpp>

namespace nurvel::reference {

inline constexpr numerical_type all_types[] = {
    numerical_type::boolean,         numerical_type::int8,   numerical_type::uint8,
    numerical_type::int16,           numerical_type::uint16, numerical_type::int32,
    numerical_type::uint32,          numerical_type::int64,  numerical_type::uint64,
    numerical_type::float16,         numerical_type::float32, numerical_type::float64,
    numerical_type::complex_float16, numerical_type::complex_float32, numerical_type::complex_float64,
};

inline bool is_complex(numerical_type type) noexcept {
    return type == numerical_type::complex_float16 || type == numerical_type::complex_float32 ||
           type == numerical_type::complex_float64;
}

inline bool is_float(numerical_type type) noexcept {
    return type == numerical_type::float16 || type == numerical_type::float32 || type == numerical_type::float64;
}

inline bool is_signed_integer(numerical_type type) noexcept {
    return type == numerical_type::int8 || type == numerical_type::int16 || type == numerical_type::int32 ||
           type == numerical_type::int64;
}

// The type of each of the two parts of a complex type; a real type itself.
inline numerical_type get_component_type(numerical_type type) noexcept {
    switch (type) {
        case numerical_type::complex_float16: return numerical_type::float16;
        case numerical_type::complex_float32: return numerical_type::float32;
        case numerical_type::complex_float64: return numerical_type::float64;
        default: return type;
    }
}

inline std::size_t get_component_size(numerical_type type) {
    switch (get_component_type(type)) {
        case numerical_type::boolean:
        case numerical_type::int8:
        case numerical_type::uint8: return 1;
        case numerical_type::int16:
        case numerical_type::uint16:
        case numerical_type::float16: return 2;
        case numerical_type::int32:
        case numerical_type::uint32:
        case numerical_type::float32: return 4;
        case numerical_type::int64:
        case numerical_type::uint64:
        case numerical_type::float64: return 8;
        default: throw std::invalid_argument("reference: unknown numerical type");
    }
}

inline std::size_t get_element_size(numerical_type type) {
    return get_component_size(type) * (is_complex(type) ? 2 : 1);
}

// Which pairs a kernel group accepts: a complex value never goes into a real one.
inline bool is_read_accepted(numerical_type file_type, numerical_type array_type) noexcept {
    return !is_complex(file_type) || is_complex(array_type);
}

inline bool is_write_accepted(numerical_type array_type, numerical_type file_type) noexcept {
    return !is_complex(array_type) || is_complex(file_type);
}

inline std::uint64_t get_mask(std::size_t bytes) noexcept {
    return bytes == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
}

// Binary interchange formats, by their precision (implicit bit included) and
// exponent width.
struct float_format {
    int precision;
    int exponent_bits;

    constexpr int get_bias() const noexcept { return (1 << (exponent_bits - 1)) - 1; }
    constexpr int get_total_bits() const noexcept { return precision + exponent_bits; }
    constexpr std::uint64_t get_sign_bit() const noexcept { return std::uint64_t{1} << (get_total_bits() - 1); }
    constexpr std::uint64_t get_fraction_mask() const noexcept {
        return (std::uint64_t{1} << (precision - 1)) - 1;
    }
    constexpr std::uint64_t get_exponent_mask() const noexcept { return (std::uint64_t{1} << exponent_bits) - 1; }
};

inline constexpr float_format binary16{11, 5};
inline constexpr float_format binary32{24, 8};
inline constexpr float_format binary64{53, 11};

inline float_format get_format(numerical_type type) {
    switch (type) {
        case numerical_type::float16: return binary16;
        case numerical_type::float32: return binary32;
        case numerical_type::float64: return binary64;
        default: throw std::invalid_argument("reference: not a float type");
    }
}

enum class float_kind { zero, finite, infinity, nan };

// A float as sign and significand times a power of two.
struct float_parts {
    float_kind kind;
    bool negative;
    std::uint64_t significand;  // finite: value = significand * 2^exponent
    int exponent;
    std::uint64_t fraction;  // the stored fraction field (NaN payloads)
};

inline float_parts decompose(std::uint64_t bits, float_format format) noexcept {
    float_parts parts{};
    parts.negative = (bits & format.get_sign_bit()) != 0;
    auto const biased = static_cast<int>((bits >> (format.precision - 1)) & format.get_exponent_mask());
    parts.fraction = bits & format.get_fraction_mask();
    if (biased == static_cast<int>(format.get_exponent_mask())) {
        parts.kind = parts.fraction == 0 ? float_kind::infinity : float_kind::nan;
        return parts;
    }
    int const minimum_exponent = 1 - format.get_bias();
    if (biased == 0) {
        parts.kind = parts.fraction == 0 ? float_kind::zero : float_kind::finite;
        parts.significand = parts.fraction;
        parts.exponent = minimum_exponent - (format.precision - 1);
    } else {
        parts.kind = float_kind::finite;
        parts.significand = parts.fraction | (std::uint64_t{1} << (format.precision - 1));
        parts.exponent = biased - format.get_bias() - (format.precision - 1);
    }
    return parts;
}

inline std::uint64_t make_infinity(bool negative, float_format format) noexcept {
    return (negative ? format.get_sign_bit() : 0) | (format.get_exponent_mask() << (format.precision - 1));
}

// The float of the format nearest to (-1)^negative * significand * 2^exponent,
// ties to even, overflowing to infinity, with subnormals.
inline std::uint64_t round_to_format(bool negative, std::uint64_t significand, int exponent,
                                     float_format format) noexcept {
    std::uint64_t const sign = negative ? format.get_sign_bit() : 0;
    if (significand == 0) return sign;
    int const p = format.precision;
    int const lead = static_cast<int>(std::bit_width(significand)) - 1 + exponent;
    int const minimum_exponent = 1 - format.get_bias();
    int quantum = lead - (p - 1);
    if (quantum < minimum_exponent - (p - 1)) quantum = minimum_exponent - (p - 1);
    int const shift = quantum - exponent;
    std::uint64_t rounded;
    if (shift <= 0) {
        rounded = significand << (-shift);
    } else if (shift > 64) {
        rounded = 0;
    } else if (shift == 64) {
        bool const half = (significand >> 63) != 0;
        bool const rest = (significand & ~(std::uint64_t{1} << 63)) != 0;
        rounded = (half && rest) ? 1 : 0;
    } else {
        rounded = significand >> shift;
        std::uint64_t const remainder = significand & ((std::uint64_t{1} << shift) - 1);
        std::uint64_t const halfway = std::uint64_t{1} << (shift - 1);
        if (remainder > halfway || (remainder == halfway && (rounded & 1) != 0)) ++rounded;
    }
    if (rounded == (std::uint64_t{1} << p)) {
        rounded >>= 1;
        ++quantum;
    }
    if (rounded < (std::uint64_t{1} << (p - 1))) return sign | rounded;  // subnormal (or zero)
    std::int64_t const biased = quantum + (p - 1) + format.get_bias();
    if (biased >= static_cast<std::int64_t>(format.get_exponent_mask())) return make_infinity(negative, format);
    return sign | (static_cast<std::uint64_t>(biased) << (p - 1)) | (rounded & format.get_fraction_mask());
}

// float32 to float16: round to nearest even; a NaN keeps its sign and the
// nine fraction bits below the quiet bit and comes out quiet.
inline std::uint16_t float32_to_float16(std::uint32_t bits) noexcept {
    auto const parts = decompose(bits, binary32);
    switch (parts.kind) {
        case float_kind::nan:
            return static_cast<std::uint16_t>((parts.negative ? 0x8000u : 0u) | 0x7E00u |
                                              ((parts.fraction >> 13) & 0x1FFu));
        case float_kind::infinity: return static_cast<std::uint16_t>(make_infinity(parts.negative, binary16));
        default:
            return static_cast<std::uint16_t>(
                round_to_format(parts.negative, parts.significand, parts.exponent, binary16));
    }
}

// float16 to float32: exact; a NaN keeps its sign and its fraction moved up
// (a signalling one stays signalling).
inline std::uint32_t float16_to_float32(std::uint16_t bits) noexcept {
    auto const parts = decompose(bits, binary16);
    switch (parts.kind) {
        case float_kind::nan:
            return (parts.negative ? 0x80000000u : 0u) | 0x7F800000u | static_cast<std::uint32_t>(parts.fraction << 13);
        case float_kind::infinity: return static_cast<std::uint32_t>(make_infinity(parts.negative, binary32));
        default:
            return static_cast<std::uint32_t>(
                round_to_format(parts.negative, parts.significand, parts.exponent, binary32));
    }
}

// Between float32 and float64; a NaN keeps sign and leading payload and
// comes out quiet.
inline std::uint64_t convert_float_bits(std::uint64_t bits, numerical_type from, numerical_type to) {
    float_format const source = get_format(from);
    float_format const target = get_format(to);
    auto const parts = decompose(bits, source);
    if (parts.kind == float_kind::nan) {
        std::uint64_t const sign = parts.negative ? target.get_sign_bit() : 0;
        std::uint64_t const quiet = std::uint64_t{1} << (target.precision - 2);
        std::uint64_t fraction = target.precision > source.precision
                                     ? parts.fraction << (target.precision - source.precision)
                                     : parts.fraction >> (source.precision - target.precision);
        return sign | make_infinity(false, target) | quiet | (fraction & target.get_fraction_mask());
    }
    if (parts.kind == float_kind::infinity) return make_infinity(parts.negative, target);
    return round_to_format(parts.negative, parts.significand, parts.exponent, target);
}

// An integer as sign and magnitude (a boolean byte is an unsigned 8-bit number).
struct integer_parts {
    bool negative;
    std::uint64_t magnitude;
    std::uint64_t bits;  // two's complement, sign-extended to 64 bits
};

inline integer_parts decompose_integer(std::uint64_t bits, numerical_type type) {
    std::size_t const size = get_component_size(type);
    std::uint64_t value = bits & get_mask(size);
    if (is_signed_integer(type) && size < 8 && (value >> (8 * size - 1)) != 0) value |= ~get_mask(size);
    bool const negative = is_signed_integer(type) && (value >> 63) != 0;
    return {negative, negative ? std::uint64_t{0} - value : value, value};
}

// Truncation toward zero of a float (float32 or float64) into an integer type:
// through a signed 32-bit intermediate for the 8-, 16- and 32-bit types,
// through a signed 64-bit one for uint32 and int64, with the 2^63 split for
// uint64; a value that does not fit the intermediate gives its minimum.
inline std::uint64_t truncate_float(std::uint64_t bits, numerical_type from, numerical_type to) {
    auto const parts = decompose(bits, get_format(from));
    constexpr std::uint64_t bit_63 = std::uint64_t{1} << 63;
    bool huge = false;  // magnitude at least 2^64
    std::uint64_t whole = 0;  // magnitude of the truncated value
    if (parts.kind == float_kind::finite) {
        if (parts.exponent >= 0) {
            if (static_cast<int>(std::bit_width(parts.significand)) + parts.exponent > 64)
                huge = true;
            else
                whole = parts.significand << parts.exponent;
        } else {
            whole = -parts.exponent >= 64 ? 0 : parts.significand >> (-parts.exponent);
        }
    }
    bool const special = parts.kind == float_kind::nan || parts.kind == float_kind::infinity;
    auto into_signed = [&](int width) -> std::uint64_t {
        std::uint64_t const limit = std::uint64_t{1} << (width - 1);
        bool const fits = !special && !huge && (parts.negative ? whole <= limit : whole < limit);
        if (!fits) return width == 32 ? 0xFFFFFFFF80000000u : bit_63;
        return parts.negative ? std::uint64_t{0} - whole : whole;
    };
    std::uint64_t result;
    switch (to) {
        case numerical_type::int8:
        case numerical_type::uint8:
        case numerical_type::int16:
        case numerical_type::uint16:
        case numerical_type::int32: result = into_signed(32); break;
        case numerical_type::uint32:
        case numerical_type::int64: result = into_signed(64); break;
        case numerical_type::uint64: {
            bool const from_two_63 = !parts.negative && parts.kind != float_kind::nan &&
                                     (parts.kind == float_kind::infinity || huge || whole >= bit_63);
            if (!from_two_63)
                result = into_signed(64);
            else if (parts.kind == float_kind::infinity || huge)
                result = 0;  // v - 2^63 does not fit either: the minimum, then bit 63 flipped
            else
                result = (whole - bit_63) ^ bit_63;
            break;
        }
        default: throw std::invalid_argument("reference: not an integer target");
    }
    return result & get_mask(get_component_size(to));
}

// One real value (its bits, in the host's order) into another real type.
inline std::uint64_t convert_real_bits(numerical_type from, std::uint64_t bits, numerical_type to) {
    if (from == to) return bits;
    if (from == numerical_type::float16)
        return convert_real_bits(numerical_type::float32, float16_to_float32(static_cast<std::uint16_t>(bits)), to);
    if (to == numerical_type::float16)
        return float32_to_float16(static_cast<std::uint32_t>(convert_real_bits(from, bits, numerical_type::float32)));
    if (is_float(from)) {
        if (to == numerical_type::boolean) {
            auto const kind = decompose(bits, get_format(from)).kind;
            return kind == float_kind::zero ? 0 : 1;
        }
        if (is_float(to)) return convert_float_bits(bits, from, to);
        return truncate_float(bits, from, to);
    }
    auto const integer = decompose_integer(bits, from == numerical_type::boolean ? numerical_type::uint8 : from);
    if (to == numerical_type::boolean) return integer.magnitude != 0 ? 1 : 0;
    if (is_float(to)) return round_to_format(integer.negative, integer.magnitude, 0, get_format(to));
    return integer.bits & get_mask(get_component_size(to));
}

inline std::uint64_t load_component(std::byte const* address, std::size_t size) noexcept {
    std::uint64_t value = 0;
    std::memcpy(&value, address, size);  // little-endian host
    return value;
}

inline void store_component(std::byte* address, std::uint64_t value, std::size_t size) noexcept {
    std::memcpy(address, &value, size);
}

// Reverses the bytes of each scalar component of one element, in place.
inline void reverse_components(numerical_type type, std::byte* element) {
    std::size_t const size = get_component_size(type);
    std::size_t const parts = is_complex(type) ? 2 : 1;
    for (std::size_t part = 0; part < parts; ++part) {
        std::byte* const first = element + part * size;
        for (std::size_t i = 0; i < size / 2; ++i) {
            std::byte const kept = first[i];
            first[i] = first[size - 1 - i];
            first[size - 1 - i] = kept;
        }
    }
}

// One element of type from into one of type to, both in the host's order.
// The pair must be accepted (no complex value into a real type).
inline void convert_element(numerical_type from, std::byte const* source, numerical_type to, std::byte* destination) {
    numerical_type const from_component = get_component_type(from);
    numerical_type const to_component = get_component_type(to);
    std::size_t const from_size = get_component_size(from);
    std::size_t const to_size = get_component_size(to);
    if (is_complex(from) && !is_complex(to)) throw std::invalid_argument("reference: complex into real");
    std::uint64_t const real = convert_real_bits(from_component, load_component(source, from_size), to_component);
    store_component(destination, real, to_size);
    if (is_complex(to)) {
        std::uint64_t imaginary = 0;  // +0 of every float format
        if (is_complex(from))
            imaginary = convert_real_bits(from_component, load_component(source + from_size, from_size), to_component);
        store_component(destination + to_size, imaginary, to_size);
    }
}

}  // namespace nurvel::reference
