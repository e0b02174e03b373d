#include <nurvel/counting_detector_event_renderer.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <bit>
#include <limits>
#include <stdexcept>
#include <vector>

#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include "core/array_memory.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel {

namespace {

__extension__ typedef unsigned __int128 uint128;

[[noreturn]] void throw_outside_grid() {
    throw std::out_of_range("counting_detector_event_renderer::render: An event lies outside the grid.");
}

[[noreturn]] void throw_pixel_overflow() {
    throw std::overflow_error(
        "counting_detector_event_renderer::render: A pixel gathers more events than can be counted.");
}

// Divisors are a power of two (the subdivision) times the binning factor,
// so almost always a power of two: a shift. Any other divisor is below 2^32
// (it divides an extent of at most 2^32) and divides a 32-bit coordinate
// exactly through a 64-bit reciprocal (Lemire, Kaser and Kurz, 2019).
struct coordinate_divider {
    explicit coordinate_divider(std::uint64_t divisor)
        : is_shift(std::has_single_bit(divisor)),
          shift(static_cast<unsigned>(std::countr_zero(divisor))),
          reciprocal(is_shift ? 0 : std::numeric_limits<std::uint64_t>::max() / divisor + 1) {}

    std::uint64_t operator()(std::uint32_t x) const noexcept {
        if (is_shift) return x >> shift;
        return static_cast<std::uint64_t>((static_cast<uint128>(reciprocal) * x) >> 64);
    }

    bool is_shift;
    unsigned shift;
    std::uint64_t reciprocal;
};

// A pixel can only overflow when the timeline holds 2^32 events or more;
// below that the counting loop skips the test.
template <bool may_overflow>
void increment(std::uint32_t& counter) {
    if constexpr (may_overflow)
        if (counter == std::numeric_limits<std::uint32_t>::max()) throw_pixel_overflow();
    ++counter;
}

// Timelines of fewer than 2^32 events can fail only on an event outside the
// grid: one pass of comparisons finds it before a counter is touched, and the
// counting pass then tests nothing. The first event outside decides, as when
// each event is tested where it is counted. For two axes the pass also tells
// whether the image rows, the coordinates shifted right by row_shift, ascend
// within every group, as frames deliver them.
bool check_events_lie_in_grid(detector_event_timeline const& timeline, std::span<std::uint64_t const> extents,
                              unsigned row_shift) {
    if (extents.size() == 2) {
        std::uint32_t highest_row = 0;
        std::uint32_t highest_column = 0;
        bool ascending = true;
        for (std::uint64_t group = 0; group < timeline.get_group_count(); ++group) {
            detector_event_position_view const positions = timeline.get_positions(group);
            std::uint32_t const* const coordinates = positions.get_data();
            std::uint64_t const count = positions.get_coordinate_count();
            std::uint64_t previous_row = 0;
            for (std::uint64_t i = 0; i < count; i += 2) {
                std::uint64_t const row = std::uint64_t{coordinates[i]} >> row_shift;
                ascending &= row >= previous_row;
                previous_row = row;
                highest_row = std::max(highest_row, coordinates[i]);
                highest_column = std::max(highest_column, coordinates[i + 1]);
            }
        }
        if (highest_row >= extents[0] || highest_column >= extents[1]) throw_outside_grid();
        return ascending;
    }
    detector_event_position_view const positions = timeline.get_positions();
    std::uint32_t const* const coordinates = positions.get_data();
    std::uint64_t const count = positions.get_coordinate_count();
    std::uint64_t const rank = extents.size();
    for (std::uint64_t i = 0; i < count; i += rank)
        for (std::uint64_t d = 0; d < rank; ++d)
            if (coordinates[i + d] >= extents[d]) throw_outside_grid();
    return false;
}

// Counters of one band of image rows, few enough to stay in the cache.
constexpr std::uint64_t band_counters = std::uint64_t{1} << 17;

// Groups whose rows ascend, all in the grid, two axes, both divisors powers
// of two: every group sweeps the whole image, so counting group after group
// fetches every counter from memory once per group. Counted band of rows by
// band of rows, each group resuming where it left the band before, the
// counters of a band stay in the cache for all groups. Counters not yet
// zeroed are zeroed band by band, just before their band is counted.
void count_ascending_groups_by_bands(detector_event_timeline const& timeline, coordinate_divider const& rows,
                                     coordinate_divider const& columns, std::uint64_t row_count,
                                     std::uint64_t column_count, bool zero, std::uint32_t* counts) {
    std::uint64_t const groups = timeline.get_group_count();
    std::vector<std::uint32_t const*> next(groups);
    std::vector<std::uint32_t const*> ends(groups);
    for (std::uint64_t group = 0; group < groups; ++group) {
        detector_event_position_view const positions = timeline.get_positions(group);
        next[group] = positions.get_data();
        ends[group] = positions.get_data() + positions.get_coordinate_count();
    }
    unsigned const row_shift = rows.shift;
    unsigned const column_shift = columns.shift;
    std::uint64_t const band_rows = std::max<std::uint64_t>(1, band_counters / std::max<std::uint64_t>(1, column_count));
    for (std::uint64_t band_end = band_rows;; band_end += band_rows) {
        // Below the last band the limit lies in the grid, which has at most
        // 2^32 rows; the last band takes whatever is left.
        bool const last = band_end >= row_count;
        if (zero && column_count != 0 && band_end - band_rows < row_count) {
            std::uint64_t const band_start = band_end - band_rows;
            std::uint64_t const rows_in_band = (last ? row_count : band_end) - band_start;
            std::memset(counts + band_start * column_count, 0, rows_in_band * column_count * sizeof(std::uint32_t));
        }
        std::uint64_t const limit = last ? std::numeric_limits<std::uint64_t>::max() : band_end << row_shift;
        for (std::uint64_t group = 0; group < groups; ++group) {
            std::uint32_t const* event = next[group];
            std::uint32_t const* const end = ends[group];
            for (; event != end && event[0] < limit; event += 2)
                ++counts[(std::uint64_t{event[0]} >> row_shift) * column_count + (std::uint64_t{event[1]} >> column_shift)];
            next[group] = event;
        }
        if (last) break;
    }
}

// Events whose counters are fetched ahead of the one being counted.
constexpr std::uint64_t prefetch_distance = 16;

// The common case: two axes, both divisors powers of two.
template <bool checked>
void count_shifted_pairs(std::uint32_t const* coordinates, std::uint64_t event_count,
                         std::span<std::uint64_t const> extents, coordinate_divider const& rows,
                         coordinate_divider const& columns, std::uint64_t column_count, std::uint32_t* counts) {
    std::uint64_t const row_extent = extents[0];
    std::uint64_t const column_extent = extents[1];
    unsigned const row_shift = rows.shift;
    unsigned const column_shift = columns.shift;
    // Events of a frame lie hundreds of bytes of counters apart, each on a
    // line not yet in the cache: the counters of the events some way ahead
    // are fetched while the present ones are raised.
    std::uint64_t const fetched_ahead = std::min<std::uint64_t>(prefetch_distance, event_count);
    for (std::uint64_t e = 0; e + fetched_ahead < event_count; ++e) {
        // Only events known to lie in the grid point into the counters.
        if constexpr (!checked) {
            std::uint32_t const* const ahead = coordinates + 2 * (e + fetched_ahead);
            __builtin_prefetch(counts + ((std::uint64_t{ahead[0]} >> row_shift) * column_count +
                                         (std::uint64_t{ahead[1]} >> column_shift)),
                               1);
        }
        std::uint32_t const y = coordinates[2 * e];
        std::uint32_t const x = coordinates[2 * e + 1];
        if constexpr (checked)
            if ((y >= row_extent) | (x >= column_extent)) throw_outside_grid();
        std::uint64_t const pixel = (std::uint64_t{y} >> row_shift) * column_count + (std::uint64_t{x} >> column_shift);
        increment<checked>(counts[pixel]);
    }
    for (std::uint64_t e = event_count - fetched_ahead; e < event_count; ++e) {
        std::uint32_t const y = coordinates[2 * e];
        std::uint32_t const x = coordinates[2 * e + 1];
        if constexpr (checked)
            if ((y >= row_extent) | (x >= column_extent)) throw_outside_grid();
        std::uint64_t const pixel = (std::uint64_t{y} >> row_shift) * column_count + (std::uint64_t{x} >> column_shift);
        increment<checked>(counts[pixel]);
    }
}

template <bool checked>
void count_any(std::uint32_t const* coordinates, std::uint64_t event_count, std::span<std::uint64_t const> extents,
               std::vector<coordinate_divider> const& dividers, std::span<std::uint64_t const> image_extents,
               std::uint32_t* counts) {
    std::uint64_t const rank = extents.size();
    for (std::uint64_t e = 0; e < event_count; ++e) {
        std::uint32_t const* const event = coordinates + e * rank;
        std::uint64_t index = 0;
        for (std::uint64_t d = 0; d < rank; ++d) {
            if constexpr (checked)
                if (event[d] >= extents[d]) throw_outside_grid();
            index = index * image_extents[d] + dividers[d](event[d]);
        }
        increment<checked>(counts[index]);
    }
}

// Checked counting tests every event where it is counted and every counter
// before it is raised; unchecked counting trusts check_events_lie_in_grid
// and an event count below 2^32.
template <bool checked>
void count_events(detector_event_position_view positions, std::span<std::uint64_t const> extents,
                  std::vector<coordinate_divider> const& dividers, std::span<std::uint64_t const> image_extents,
                  std::uint32_t* counts) {
    if (extents.size() == 2 && dividers[0].is_shift && dividers[1].is_shift)
        count_shifted_pairs<checked>(positions.get_data(), positions.get_event_count(), extents, dividers[0],
                                     dividers[1], image_extents[1], counts);
    else
        count_any<checked>(positions.get_data(), positions.get_event_count(), extents, dividers, image_extents,
                           counts);
}

bool is_row_major(array_descriptor const& layout) {
    auto const extents = layout.get_extents();
    auto const strides = layout.get_strides();
    std::int64_t stride = 1;
    for (std::size_t axis = extents.size(); axis-- > 0;) {
        if (extents[axis] != 1 && strides[axis] != stride) return false;
        stride *= static_cast<std::int64_t>(extents[axis]);
    }
    return true;
}

// Extents of up to 2^32 each wrap a 64-bit product on three axes: the count
// is refused before a counter is made or an event is placed.
std::uint64_t get_pixel_count(std::span<std::uint64_t const> image_extents) {
    std::uint64_t const most = std::vector<std::uint32_t>().max_size();
    std::uint64_t count = 1;
    for (std::uint64_t const extent : image_extents) {
        if (extent != 0 && count > most / extent)
            throw std::length_error(
                "counting_detector_event_renderer::render: The image holds more pixels than can be counted.");
        count *= extent;
    }
    return count;
}

std::vector<std::uint64_t> divide_extents(std::span<std::uint64_t const> extents,
                                          std::vector<std::uint64_t> const& divisors) {
    std::vector<std::uint64_t> image_extents(extents.size());
    for (std::size_t axis = 0; axis < extents.size(); ++axis) image_extents[axis] = extents[axis] / divisors[axis];
    return image_extents;
}

}  // namespace

counting_detector_event_renderer::counting_detector_event_renderer(detector_event_binning binning)
    : binning_(binning) {}

std::vector<std::uint64_t> counting_detector_event_renderer::get_image_extents(
    detector_event_timeline_descriptor const& descriptor) const {
    return divide_extents(descriptor.get_extents(), binning_.resolve(descriptor));
}

numerical_type counting_detector_event_renderer::get_data_type() const { return numerical_type::uint32; }

void counting_detector_event_renderer::render(detector_event_timeline_descriptor const& descriptor,
                                              detector_event_timeline const& timeline, array_ref destination) const {
    auto const extents = descriptor.get_extents();
    std::vector<std::uint64_t> const divisors = binning_.resolve(descriptor);
    std::vector<std::uint64_t> const image_extents = divide_extents(extents, divisors);
    if (timeline.get_rank() != descriptor.get_rank())
        throw std::invalid_argument(
            "counting_detector_event_renderer::render: The events do not have the rank of the descriptor.");
    array_descriptor const& target = destination.get_descriptor();
    if (!is_initialized(target))
        throw std::invalid_argument("counting_detector_event_renderer::render: The destination is not initialized.");
    auto const target_extents = target.get_extents();
    if (!std::equal(target_extents.begin(), target_extents.end(), image_extents.begin(), image_extents.end()))
        throw std::invalid_argument(
            "counting_detector_event_renderer::render: The destination does not have the extents of an image.");

    std::uint64_t const pixel_count = get_pixel_count(image_extents);
    std::vector<coordinate_divider> dividers;
    dividers.reserve(divisors.size());
    for (std::uint64_t const divisor : divisors) dividers.emplace_back(divisor);
    detector_event_position_view const positions = timeline.get_positions();
    bool const may_overflow = positions.get_event_count() > std::numeric_limits<std::uint32_t>::max();
    unsigned const row_shift = dividers.size() == 2 && dividers[0].is_shift ? dividers[0].shift : 0;
    bool const by_bands = !may_overflow && check_events_lie_in_grid(timeline, extents, row_shift) &&
                          timeline.get_group_count() > 1 && dividers[0].is_shift && dividers[1].is_shift;
    auto const count_unchecked = [&](std::uint32_t* counts, bool zero) {
        if (by_bands)
            count_ascending_groups_by_bands(timeline, dividers[0], dividers[1], image_extents[0], image_extents[1],
                                            zero, counts);
        else
            count_events<false>(positions, extents, dividers, image_extents, counts);
    };

    // Nothing can fail any more: a row-major uint32 destination takes the
    // counts itself, sparing a fresh image-sized buffer (its pages faulted in
    // anew on every call) and the copy out of it.
    if (!may_overflow && target.get_data_type() == numerical_type::uint32 && is_row_major(target)) {
        auto* const counts =
            reinterpret_cast<std::uint32_t*>(get_initialized_data(destination)) + target.get_offset();
        if (!by_bands) std::memset(counts, 0, pixel_count * sizeof(std::uint32_t));
        count_unchecked(counts, by_bands);
        return;
    }

    std::vector<std::uint32_t> counts(pixel_count, 0);
    if (may_overflow)
        count_events<true>(positions, extents, dividers, image_extents, counts.data());
    else
        count_unchecked(counts.data(), false);

    std::uint64_t const rank = image_extents.size();
    std::vector<std::int64_t> strides(rank);
    std::int64_t stride = 1;
    for (std::uint64_t axis = rank; axis-- > 0;) {
        strides[axis] = stride;
        stride *= static_cast<std::int64_t>(image_extents[axis]);
    }
    image_transfer_plan plan(image_transfer_shape(image_extents, rank, rank));
    std::vector<std::uint64_t> const origin(rank, 0);
    plan.add(origin, origin);
    std::byte* const data = get_initialized_data(destination);
    auto const traversal = make_image_region_read_traversal(plan, image_extents, strides, target_extents,
                                                            target.get_strides(), target.get_offset());
    transfer_file_to_array(traversal, data, target.get_data_type(), counts.data(), numerical_type::uint32,
                           byte_order::little_endian);
}

}  // namespace nurvel
