#include "transfer/float16_rows.hpp"

#include <cstring>
#include <immintrin.h>

#include "transfer/half_precision.hpp"

namespace nurvel {

bool has_float16_instructions() noexcept {
    static bool const available = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
    return available;
}

[[gnu::target("avx,f16c")]] void convert_float32_to_float16_row_with_f16c(std::byte* destination,
                                                                         std::byte const* source,
                                                                         std::uint64_t count) noexcept {
    std::uint64_t k = 0;
    for (; k + 8 <= count; k += 8) {
        __m256 const values = _mm256_loadu_ps(reinterpret_cast<float const*>(source + 4 * k));
        // The rounding is given in the instruction, so the caller's mode does
        // not apply.
        __m128i const halves = _mm256_cvtps_ph(values, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 2 * k), halves);
    }
    for (; k < count; ++k) {
        float value;
        std::memcpy(&value, source + 4 * k, 4);
        std::uint16_t const half = convert_float32_to_float16(value);
        std::memcpy(destination + 2 * k, &half, 2);
    }
}

}  // namespace nurvel
