#include "events/streaming_copy.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nurvel {

namespace {

// Below this the destination's lines are better kept in the cache.
constexpr std::size_t streamed_bytes = std::size_t{1} << 22;

}  // namespace

void copy_streaming(void* destination, void const* source, std::size_t bytes) noexcept {
#if defined(__SSE2__)
    if (bytes >= streamed_bytes) {
        auto* out = static_cast<unsigned char*>(destination);
        auto const* in = static_cast<unsigned char const*>(source);
        std::size_t const head = (16 - reinterpret_cast<std::uintptr_t>(out) % 16) % 16;
        std::memcpy(out, in, head);
        out += head;
        in += head;
        bytes -= head;
        std::size_t const blocks = bytes / 64;
        for (std::size_t i = 0; i < blocks; ++i, out += 64, in += 64) {
            __m128i const a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in));
            __m128i const b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + 16));
            __m128i const c = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + 32));
            __m128i const d = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 48), d);
        }
        // Streamed stores are ordered with the others only after a fence.
        _mm_sfence();
        std::memcpy(out, in, bytes % 64);
        return;
    }
#endif
    std::memcpy(destination, source, bytes);
}

}  // namespace nurvel
