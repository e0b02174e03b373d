#pragma once
// Rows that time nurvel beside what a user would write by hand, interleaved
// in the same laps, with the page faults of each side; and the hand-written
// loop that reads a file by pread and converts it into float32.

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <nurvel/numerical_type.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// Each benchmark is one translation unit: these are its own.
namespace nurvel::bench {
namespace {

using clock_type = std::chrono::steady_clock;

// The chunks the hand-written loop reads.
constexpr std::uint64_t chunk_bytes = 262144;

// The page faults the process has taken so far.
struct page_faults {
    double minor;
    double major;
};

page_faults get_page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {static_cast<double>(usage.ru_minflt), static_cast<double>(usage.ru_majflt)};
}

// One side of a row: a job of some reads, and its summed times and faults.
struct timed_side {
    char const* name;
    std::function<void()> job;
    double seconds = 0;
    page_faults faults{0, 0};
};

// Runs every side once untimed, then all of them in each lap; the manual
// time is the whole lap's. The first side is nurvel's, the last the
// baseline of the ratio.
void run_laps(benchmark::State& state, std::vector<timed_side>& sides, double reads_per_job) {
    for (auto& side : sides) side.job();
    bool reversed = false;
    for (auto _ : state) {
        double lap = 0;
        for (std::size_t k = 0; k < sides.size(); ++k) {
            auto& side = sides[reversed ? sides.size() - 1 - k : k];
            page_faults const before = get_page_faults();
            auto const begin = clock_type::now();
            side.job();
            double const seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
            page_faults const after = get_page_faults();
            benchmark::ClobberMemory();
            side.seconds += seconds;
            side.faults.minor += after.minor - before.minor;
            side.faults.major += after.major - before.major;
            lap += seconds;
        }
        reversed = !reversed;
        state.SetIterationTime(lap);
    }
    double const reads = static_cast<double>(state.iterations()) * reads_per_job;
    for (auto const& side : sides) {
        std::string const name = side.name;
        state.counters[name + "_ms"] = 1e3 * side.seconds / reads;
        state.counters[name + "_minflt"] = side.faults.minor / reads;
        state.counters[name + "_majflt"] = side.faults.major / reads;
    }
    state.counters["ratio"] = sides.back().seconds / sides.front().seconds;
    if (sides.size() == 3) state.counters["ratio_to_" + std::string(sides[1].name)] = sides[1].seconds / sides[0].seconds;
}

// The values past the last whole vector, one at a time.
template <typename value>
void convert_tail_by_hand(std::byte const* source, float* destination, std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t k = first; k < count; ++k) {
        value v;
        std::memcpy(&v, source + sizeof(value) * k, sizeof(value));
        destination[k] = static_cast<float>(v);
    }
}

// The conversions by hand of a run of file values into float32, eight
// values a vector.
[[gnu::target("avx2,f16c")]] void convert_by_hand(std::byte const* source, float* destination, std::uint64_t count,
                                                  numerical_type type) {
    std::uint64_t k = 0;
    auto const load = [source](std::uint64_t at) {
        return _mm_loadu_si128(reinterpret_cast<__m128i const*>(source + at));
    };
    auto const load_eight = [source](std::uint64_t at) {
        return _mm_loadl_epi64(reinterpret_cast<__m128i const*>(source + at));
    };
    switch (type) {
    case numerical_type::int16:
        for (; k + 8 <= count; k += 8)
            _mm256_storeu_ps(destination + k, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(load(2 * k))));
        return convert_tail_by_hand<std::int16_t>(source, destination, k, count);
    case numerical_type::uint16:
        for (; k + 8 <= count; k += 8)
            _mm256_storeu_ps(destination + k, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(load(2 * k))));
        return convert_tail_by_hand<std::uint16_t>(source, destination, k, count);
    case numerical_type::float16:
        for (; k + 8 <= count; k += 8) _mm256_storeu_ps(destination + k, _mm256_cvtph_ps(load(2 * k)));
        for (; k < count; ++k) {
            std::uint16_t v;
            std::memcpy(&v, source + 2 * k, 2);
            destination[k] = _mm_cvtss_f32(_mm_cvtph_ps(_mm_set1_epi16(static_cast<short>(v))));
        }
        return;
    case numerical_type::uint8:
        for (; k + 8 <= count; k += 8)
            _mm256_storeu_ps(destination + k, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(load_eight(k))));
        return convert_tail_by_hand<std::uint8_t>(source, destination, k, count);
    case numerical_type::int8:
        for (; k + 8 <= count; k += 8)
            _mm256_storeu_ps(destination + k, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(load_eight(k))));
        return convert_tail_by_hand<std::int8_t>(source, destination, k, count);
    case numerical_type::float32: std::memcpy(destination, source, count * 4); return;
    default: throw std::invalid_argument("no conversion by hand");
    }
}

// Open, pread 256 KiB chunks into the reused buffer, convert each, close.
void read_by_hand(std::string const& path, std::uint64_t offset, std::uint64_t count, numerical_type type,
                  float* destination, std::byte* buffer) {
    std::uint64_t const element = get_size(type);
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw std::runtime_error(path + ": not opened");
    std::uint64_t const bytes = count * element;
    for (std::uint64_t done = 0; done < bytes;) {
        std::uint64_t const size = std::min(chunk_bytes, bytes - done);
        if (::pread(descriptor, buffer, size, static_cast<off_t>(offset + done)) != static_cast<ssize_t>(size))
            throw std::runtime_error(path + ": short read");
        convert_by_hand(buffer, destination + done / element, size / element, type);
        done += size;
    }
    ::close(descriptor);
}


}  // namespace
}  // namespace nurvel::bench
