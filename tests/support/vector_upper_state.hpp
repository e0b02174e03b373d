#pragma once
// Whether the upper halves of the AVX registers are in use, as the processor
// itself reports it (the XINUSE bit of the AVX state, read by XGETBV with
// ECX = 1): legacy SSE code that runs while they are pays on its every
// instruction, so no function of the library may return with them in use.

#include <optional>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace nurvel::test_support {

#if defined(__x86_64__)
inline bool has_avx_state() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
    unsigned low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & 0x6u) == 0x6u;
}

inline bool can_tell_upper_halves_in_use() noexcept {
    if (!has_avx_state()) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 0xD) return false;
    __cpuid_count(0xD, 1, eax, ebx, ecx, edx);
    return (eax & 0x4u) != 0;
}
#endif

// Empty where the processor can not tell (no AVX, or no XGETBV with ECX = 1).
inline std::optional<bool> are_upper_halves_in_use() noexcept {
#if defined(__x86_64__)
    static bool const can_tell = can_tell_upper_halves_in_use();
    if (!can_tell) return std::nullopt;
    unsigned low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1));
    return (low & 0x4u) != 0;
#else
    return std::nullopt;
#endif
}

// Marks them unused, so that what is read after a call is what the call left.
inline void clear_upper_halves() noexcept {
#if defined(__x86_64__)
    static bool const has_avx = has_avx_state();
    if (has_avx) __asm__ volatile("vzeroupper" ::: "memory");
#endif
}

}  // namespace nurvel::test_support
