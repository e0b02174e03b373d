#include "io/file_value_placement.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include <nurvel/numerical_type.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nurvel {
namespace {

thread_local file_value_placement* current_placement = nullptr;

// Every read is numbered apart from every other on any thread, counted from
// 1 so that 0 names no read. Each thread numbers its reads from a range of
// its own, taken from the shared count a range at a time: a loader's workers
// each name one read a small file, and counting every read on the one shared
// count had them pass its line between them at every file.
constexpr std::uint64_t scopes_per_range = std::uint64_t{1} << 16;
std::atomic<std::uint64_t> ranges_taken{0};

struct scope_range {
    std::uint64_t next = 0;
    std::uint64_t end = 0;
};

thread_local scope_range thread_scopes;

std::uint64_t take_scope() noexcept {
    scope_range& range = thread_scopes;
    if (range.next == range.end) {
        std::uint64_t const first = ranges_taken.fetch_add(scopes_per_range, std::memory_order_relaxed) + 1;
        range.next = first;
        range.end = first + scopes_per_range;
    }
    return range.next++;
}

}  // namespace

file_value_placement_scope::file_value_placement_scope(std::string const& path, file_value_place place) noexcept
    : placement_{&path, place, take_scope()},
      previous_(current_placement) {
    current_placement = &placement_;
}

file_value_placement_scope::~file_value_placement_scope() { current_placement = previous_; }

file_value_placement const* find_file_value_placement(std::string const& path) noexcept {
    file_value_placement* const placement = current_placement;
    if (placement == nullptr || placement->is_given || *placement->path != path) return nullptr;
    placement->is_given = true;
    return placement;
}

bool is_current_file_value_placement(std::uint64_t scope) noexcept {
    file_value_placement const* const placement = current_placement;
    return placement != nullptr && scope != 0 && placement->scope == scope;
}

namespace {

#if defined(__SSE2__)
// Streaming stores go to memory without reading the lines they fill; the
// fence makes them visible before whatever the thread stores next (the
// completion that tells the caller the values are in).
void stream_values(std::byte* to, std::byte const* from, std::uint64_t size) noexcept {
    constexpr std::uint64_t width = sizeof(__m128i);
    auto const misalignment = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(to) % width);
    std::uint64_t const head = std::min(size, misalignment == 0 ? 0 : width - misalignment);
    std::memcpy(to, from, head);
    std::uint64_t done = head;
    for (; size - done >= 4 * width; done += 4 * width) {
        auto const* const source = reinterpret_cast<__m128i const*>(from + done);
        auto* const target = reinterpret_cast<__m128i*>(to + done);
        __m128i const v0 = _mm_loadu_si128(source);
        __m128i const v1 = _mm_loadu_si128(source + 1);
        __m128i const v2 = _mm_loadu_si128(source + 2);
        __m128i const v3 = _mm_loadu_si128(source + 3);
        _mm_stream_si128(target, v0);
        _mm_stream_si128(target + 1, v1);
        _mm_stream_si128(target + 2, v2);
        _mm_stream_si128(target + 3, v3);
    }
    for (; size - done >= width; done += width)
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + done),
                         _mm_loadu_si128(reinterpret_cast<__m128i const*>(from + done)));
    std::memcpy(to + done, from + done, size - done);
    _mm_sfence();
}
#endif

}  // namespace

void copy_placed_values(array_descriptor const& array, std::byte* to, std::byte const* from,
                        std::uint64_t size) noexcept {
#if defined(__SSE2__)
    // A descriptor holds no more bytes than can be addressed.
    std::uint64_t bytes = get_size(array.get_data_type());
    for (std::uint64_t const extent : array.get_extents()) bytes *= extent;
    if (bytes >= least_array_bytes_streamed) {
        stream_values(to, from, size);
        return;
    }
#else
    (void)array;
#endif
    std::memcpy(to, from, size);
}

namespace {

// The run of the box of the extents at the offset, of an array: it must lie
// inside the array, and its values must follow one another in memory: each
// axis's stride is the count of the values of the axes inside it.
template <typename extent_of>
std::optional<file_value_place> find_box_place(array_descriptor const& array, std::byte* data,
                                               std::span<std::uint64_t const> offset, extent_of const& get_extent) {
    auto const extents = array.get_extents();
    auto const strides = array.get_strides();
    std::uint64_t const rank = extents.size();
    if (data == nullptr || strides.size() != rank || offset.size() != rank ||
        !is_initialized(array))
        return std::nullopt;
    std::uint64_t const element_size = get_size(array.get_data_type());
    if (element_size == 0) return std::nullopt;
    std::uint64_t run = 1;
    std::int64_t first = array.get_offset();
    for (std::uint64_t k = rank; k-- > 0;) {
        std::uint64_t const extent = get_extent(k);
        if (extent == 0) return std::nullopt;
        if (offset[k] > extents[k] || extent > extents[k] - offset[k]) return std::nullopt;
        if (strides[k] < 0) return std::nullopt;
        if (extent > 1 && static_cast<std::uint64_t>(strides[k]) != run) return std::nullopt;
        std::int64_t step;
        if (__builtin_mul_overflow(static_cast<std::int64_t>(offset[k]), strides[k], &step) ||
            __builtin_add_overflow(first, step, &first) || __builtin_mul_overflow(run, extent, &run))
            return std::nullopt;
    }
    std::uint64_t bytes;
    std::uint64_t begin;
    // A place larger than any placed is named for no read.
    if (first < 0 || __builtin_mul_overflow(run, element_size, &bytes) || bytes > most_bytes_placed ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(first), element_size, &begin))
        return std::nullopt;
    return file_value_place{data + begin, bytes};
}

}  // namespace

std::optional<file_value_place> find_array_place(array_descriptor const& array, std::byte* data) noexcept {
    auto const extents = array.get_extents();
    std::uint64_t const zeros[8] = {};
    if (extents.size() > std::size(zeros)) return std::nullopt;
    return find_box_place(array, data, std::span<std::uint64_t const>(zeros, extents.size()),
                          [&](std::uint64_t k) { return extents[k]; });
}

std::optional<file_value_place> find_region_place(array_descriptor const& array, std::byte* data,
                                                  image_transfer_plan const& plan) noexcept {
    auto const& shape = plan.get_shape();
    std::uint64_t const rank = array.get_extents().size();
    if (plan.get_region_count() != 1 || shape.get_array_rank() != rank) return std::nullopt;
    return find_box_place(array, data, plan.get_array_offset(0),
                          [&](std::uint64_t k) { return shape.get_extent(rank, k); });
}

}  // namespace nurvel
