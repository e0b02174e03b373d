/*
 * Copies bytes, or widens 8-bit and 16-bit counts to 32 bits, with plain stores for small blocks
 * and streamed stores once the destination takes 4 MiB or more. On x86-64 a large block goes in
 * three parts: an ordinary head up to the destination's next 64-byte line, whole lines through an
 * SSE2 or AVX2 loop chosen at run time, and an ordinary tail. The line loops leave two duties to
 * their callers: an aligned destination before them and a store fence after them. On other
 * processors the plain path does all the work.
 */
#include "events/streaming_copy.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nurvel {

namespace {

// Below this the destination's lines are better kept in the cache.
constexpr std::size_t streamed_bytes = std::size_t{1} << 22;
constexpr std::size_t line_bytes = 64;

#if defined(__x86_64__)
bool has_avx2() noexcept {
    static bool const has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

#if defined(__x86_64__)
// The destination must lie on a 16-byte boundary, or the streamed stores fault; the source may lie
// anywhere, hence the unaligned loads.
void stream_lines_sse2(unsigned char* out, unsigned char const* in, std::size_t lines) noexcept {
    for (std::size_t i = 0; i < lines; ++i, out += line_bytes, in += line_bytes) {
        __m128i const a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in));
        __m128i const b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + 16));
        __m128i const c = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + 32));
        __m128i const d = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 48), d);
    }
}

// Two stores a line instead of four fill the write-combining buffers
// faster: about 15% more bytes a second where memory bounds the copy.
[[gnu::target("avx2")]] void stream_lines_avx2(unsigned char* out, unsigned char const* in,
                                               std::size_t lines) noexcept {
    // The 32-byte streamed stores need a 32-byte boundary, which a destination at a line's start
    // gives at both halves of the line.
    for (std::size_t i = 0; i < lines; ++i, out += line_bytes, in += line_bytes) {
        __m256i const a = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(in));
        __m256i const b = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(in + 32));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 32), b);
    }
    // Cleared whatever the compiler makes of the loop: legacy SSE code that
    // runs next would pay for upper halves left in use. So in every AVX2 form.
    _mm256_zeroupper();
}

// Sixteen counts, a line of the destination, at a time.
void widen_lines_sse2(std::uint32_t* out, std::uint16_t const* in, std::size_t lines) noexcept {
    __m128i const zero = _mm_setzero_si128();
    for (std::size_t i = 0; i < lines; ++i, out += 16, in += 16) {
        __m128i const a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in));
        __m128i const b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + 8));
        // Interleaving with zero puts a zero word above each count, so 0x1234 becomes 0x00001234.
        // The low half of a holds counts 0 to 3 and the high half 4 to 7, which keeps the order.
        _mm_stream_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(a, zero));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(a, zero));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(b, zero));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(b, zero));
    }
}

void widen_lines_sse2(std::uint32_t* out, std::uint8_t const* in, std::size_t lines) noexcept {
    __m128i const zero = _mm_setzero_si128();
    for (std::size_t i = 0; i < lines; ++i, out += 16, in += 16) {
        __m128i const a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in));
        // SSE2 widens one step at a time: bytes to 16-bit words here, words to 32 bits in the
        // stores. Counts 0 to 7 end up in low, 8 to 15 in high.
        __m128i const low = _mm_unpacklo_epi8(a, zero);
        __m128i const high = _mm_unpackhi_epi8(a, zero);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(low, zero));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(low, zero));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(high, zero));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(high, zero));
    }
}

[[gnu::target("avx2")]] void widen_lines_avx2(std::uint32_t* out, std::uint16_t const* in,
                                              std::size_t lines) noexcept {
    for (std::size_t i = 0; i < lines; ++i, out += 16, in += 16) {
        __m256i const a = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(in)));
        __m256i const b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(in + 8)));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 8), b);
    }
    _mm256_zeroupper();
}

[[gnu::target("avx2")]] void widen_lines_avx2(std::uint32_t* out, std::uint8_t const* in,
                                              std::size_t lines) noexcept {
    for (std::size_t i = 0; i < lines; ++i, out += 16, in += 16) {
        // Loads eight bytes only, as many counts as one 256-bit register holds once widened, so
        // the last line reads nothing past its sixteen source bytes.
        __m256i const a = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(in)));
        __m256i const b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(in + 8)));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 8), b);
    }
    _mm256_zeroupper();
}
#endif

template <class narrow>
void widen_streaming_from(std::uint32_t* destination, narrow const* source, std::size_t count) noexcept {
#if defined(__x86_64__)
    // Measured in destination bytes, so 1,048,576 counts reach the threshold whichever width they
    // come from.
    if (count * sizeof(std::uint32_t) >= streamed_bytes) {
        // Counts up to the next line: 48 bytes into a line, (64 - 48) / 4 = 4. The outer remainder
        // turns a full 64 into 0 for a destination already aligned. At most 15, so the count
        // cannot wrap below.
        std::size_t const head =
            (line_bytes - reinterpret_cast<std::uintptr_t>(destination) % line_bytes) % line_bytes / 4;
        for (std::size_t i = 0; i < head; ++i) destination[i] = source[i];
        destination += head;
        source += head;
        count -= head;
        std::size_t const lines = count / 16;
        if (has_avx2())
            widen_lines_avx2(destination, source, lines);
        else
            widen_lines_sse2(destination, source, lines);
        // Without the fence, a thread that sees a later store, such as a ready flag, could still
        // miss the widened counts.
        _mm_sfence();
        destination += lines * 16;
        source += lines * 16;
        // Leaves at most 15 counts to the loop below: of 1,048,590 counts with a head of 4, 65,536
        // lines take 1,048,576 and 10 remain.
        count %= 16;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) destination[i] = source[i];
}

}  // namespace

void widen_streaming(std::uint32_t* destination, std::uint16_t const* source, std::size_t count) noexcept {
    widen_streaming_from(destination, source, count);
}

void widen_streaming(std::uint32_t* destination, std::uint8_t const* source, std::size_t count) noexcept {
    widen_streaming_from(destination, source, count);
}

// The two ranges must not overlap, as memcpy requires; neither pointer needs any alignment.
void copy_streaming(void* destination, void const* source, std::size_t bytes) noexcept {
#if defined(__x86_64__)
    if (bytes >= streamed_bytes) {
        auto* out = static_cast<unsigned char*>(destination);
        auto const* in = static_cast<unsigned char const*>(source);
        // Streamed from a line's start, every store fills whole lines.
        std::size_t const head = (line_bytes - reinterpret_cast<std::uintptr_t>(out) % line_bytes) % line_bytes;
        std::memcpy(out, in, head);
        out += head;
        in += head;
        bytes -= head;
        std::size_t const lines = bytes / line_bytes;
        if (has_avx2())
            stream_lines_avx2(out, in, lines);
        else
            stream_lines_sse2(out, in, lines);
        // Streamed stores are ordered with the others only after a fence.
        _mm_sfence();
        // Here bytes no longer includes the head: 4,194,404 bytes to an address 24 past a line's
        // start give a head of 40, 65,536 lines and a tail of 60.
        std::memcpy(out + lines * line_bytes, in + lines * line_bytes, bytes % line_bytes);
        return;
    }
#endif
    std::memcpy(destination, source, bytes);
}

}  // namespace nurvel
