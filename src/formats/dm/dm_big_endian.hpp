#pragma once
// Loads of the big-endian words that make the structure of DM files, from
// any byte position. The caller has checked that the bytes lie in the file.
// Internal.

#include <cstddef>
#include <cstdint>

namespace nurvel::dm {

inline std::uint64_t load_big_endian(std::byte const* bytes, std::uint64_t count) noexcept {
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < count; ++i) value = (value << 8) | static_cast<std::uint64_t>(bytes[i]);
    return value;
}

inline std::uint32_t load_big_endian_32(std::byte const* bytes) noexcept {
    return static_cast<std::uint32_t>(load_big_endian(bytes, 4));
}

}  // namespace nurvel::dm
