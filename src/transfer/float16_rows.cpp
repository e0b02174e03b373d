#include "transfer/float16_rows.hpp"

#include <cpuid.h>
#include <cstring>
#include <immintrin.h>

#include "transfer/half_precision.hpp"

namespace nurvel {

namespace {

// Asked of the processor itself: not every compiler's builtin knows F16C.
bool detect_float16_instructions() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    bool const osxsave = (ecx & bit_OSXSAVE) != 0;
    bool const avx = (ecx & bit_AVX) != 0;
    bool const f16c = (ecx & bit_F16C) != 0;
    if (!osxsave || !avx || !f16c) return false;
    // The operating system must save the AVX registers too.
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & 0x6u) == 0x6u;
}

[[gnu::target("avx,f16c"), gnu::always_inline]] inline void narrow_vector(std::byte* destination,
                                                                          std::byte const* source) noexcept {
    __m256 const values = _mm256_loadu_ps(reinterpret_cast<float const*>(source));
    __m128i const halves = _mm256_cvtps_ph(values, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination), halves);
}

}  // namespace

bool has_float16_instructions() noexcept {
    static bool const available = detect_float16_instructions();
    return available;
}

[[gnu::target("avx,f16c")]] void convert_float32_to_float16_row_with_f16c(std::byte* destination,
                                                                         std::byte const* source,
                                                                         std::uint64_t count) noexcept {
    std::uint64_t k = 0;
    if (count >= 8) {
        // Without AVX-512 the instruction can not suppress exceptions: it sets
        // the inexact, underflow, overflow and invalid flags as it goes, and
        // traps where the caller has unmasked them, while the value-by-value
        // conversion, integer work alone, does neither. So the loop runs with
        // every exception masked, and the register is put back afterwards,
        // leaving the caller's flags and masks as they were.
        unsigned const status = _mm_getcsr();
        _mm_setcsr(status | 0x1F80u);
        // The rounding is given in the instruction, so the caller's mode
        // does not apply. Four vectors a turn: a loop of one ran at 0.8 of
        // that in the cache.
        for (; k + 32 <= count; k += 32)
            for (std::uint64_t j = k; j < k + 32; j += 8) narrow_vector(destination + 2 * j, source + 4 * j);
        for (; k + 8 <= count; k += 8) narrow_vector(destination + 2 * k, source + 4 * k);
        _mm_setcsr(status);
        // Cleared whatever the compiler makes of the loop: legacy SSE code
        // that runs next would pay for upper halves left in use.
        _mm256_zeroupper();
    }
    for (; k < count; ++k) {
        float value;
        std::memcpy(&value, source + 4 * k, 4);
        std::uint16_t const half = convert_float32_to_float16(value);
        std::memcpy(destination + 2 * k, &half, 2);
    }
}

}  // namespace nurvel
