#pragma once
// The 64-bit hash combination that the library's value types use. Internal.

#include <cstdint>

namespace nurvel {

// Written out rather than taken from Boost: older Boost releases combine with
// a different formula, and the hash of a value should not change with the
// Boost version the library happens to be built against.
constexpr std::uint64_t mix_hash(std::uint64_t x) noexcept {
    x ^= x >> 32;
    x *= 0xe9846af9b1a615dULL;
    x ^= x >> 32;
    x *= 0xe9846af9b1a615dULL;
    x ^= x >> 28;
    return x;
}

constexpr void hash_combine(std::uint64_t& seed, std::uint64_t value) noexcept {
    seed = mix_hash(seed + 0x9e3779b9ULL + value);
}

}  // namespace nurvel
