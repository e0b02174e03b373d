#include "events/detector_event_counter.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/kernel_clones.hpp"

namespace nurvel {

namespace {

struct outside_grid {};
struct pixel_overflow {};

// A pixel can only overflow once 2^32 events have been counted; below that
// the counting loop skips the test. Narrower counters are taken only where
// no pixel can fill them.
template <bool may_overflow, class count>
void increment(count& counter) {
    if constexpr (may_overflow && sizeof(count) == sizeof(std::uint32_t))
        if (counter == std::numeric_limits<count>::max()) throw pixel_overflow();
    ++counter;
}

std::uint64_t count_events(std::span<detector_event_position_view const> groups) {
    std::uint64_t events = 0;
    for (detector_event_position_view const& group : groups) events += group.get_event_count();
    return events;
}

// The one place counters are cleared: those of pixels first to first +
// count - 1.
void zero_counters(void* counts, numerical_type count_type, std::uint64_t first, std::uint64_t count) noexcept {
    std::uint64_t const size = get_size(count_type);
    if (count != 0) std::memset(static_cast<std::byte*>(counts) + first * size, 0, count * size);
}

// Counters of one band of image rows, few enough to stay in the cache.
constexpr std::uint64_t band_counters = std::uint64_t{1} << 17;

// Groups whose rows ascend, all in the grid, two axes, both divisors powers
// of two: every group sweeps the whole image, so counting group after group
// fetches every counter from memory once per group. Counted band of rows by
// band of rows, each group resuming where it left the band before, the
// counters of a band stay in the cache for all groups. Counters not yet
// zeroed are zeroed band by band, just before their band is counted.
template <class count>
void count_ascending_groups_by_bands(std::span<detector_event_position_view const> groups,
                                     std::vector<std::uint32_t const*>& next, std::vector<std::uint32_t const*>& ends,
                                     detector_event_counter::shifted_counters const& counters, count* counts) {
    std::uint64_t const group_count = groups.size();
    next.resize(group_count);
    ends.resize(group_count);
    for (std::uint64_t group = 0; group < group_count; ++group) {
        next[group] = groups[group].get_data();
        ends[group] = groups[group].get_data() + groups[group].get_coordinate_count();
    }
    unsigned const row_shift = counters.row_shift;
    unsigned const column_shift = counters.column_shift;
    std::uint64_t const row_count = counters.row_count;
    std::uint64_t const column_count = counters.column_count;
    std::uint64_t const band_rows = std::max<std::uint64_t>(1, band_counters / std::max<std::uint64_t>(1, column_count));
    for (std::uint64_t band_end = band_rows;; band_end += band_rows) {
        // Below the last band the limit lies in the grid, which has at most
        // 2^32 rows; the last band takes whatever is left.
        bool const last = band_end >= row_count;
        if (band_end - band_rows < row_count) counters.zero_rows(band_end - band_rows, last ? row_count : band_end);
        std::uint64_t const limit = last ? std::numeric_limits<std::uint64_t>::max() : band_end << row_shift;
        for (std::uint64_t group = 0; group < group_count; ++group) {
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
template <bool checked, class count>
void count_shifted_pairs(std::uint32_t const* coordinates, std::uint64_t event_count,
                         std::span<std::uint64_t const> extents, unsigned row_shift, unsigned column_shift,
                         std::uint64_t column_count, count* counts) {
    std::uint64_t const row_extent = extents[0];
    std::uint64_t const column_extent = extents[1];
    // Events of a frame lie hundreds of bytes of counters apart, each on a
    // line not yet in the cache: the counters of the events some way ahead
    // are fetched while the present ones are raised.
    auto const count_event = [&](std::uint64_t e) {
        std::uint32_t const y = coordinates[2 * e];
        std::uint32_t const x = coordinates[2 * e + 1];
        if constexpr (checked)
            if ((y >= row_extent) | (x >= column_extent)) throw outside_grid();
        std::uint64_t const pixel = (std::uint64_t{y} >> row_shift) * column_count + (std::uint64_t{x} >> column_shift);
        increment<checked>(counts[pixel]);
    };
    std::uint64_t const fetched_ahead = std::min<std::uint64_t>(prefetch_distance, event_count);
    for (std::uint64_t e = 0; e + fetched_ahead < event_count; ++e) {
        // Only events known to lie in the grid point into the counters.
        if constexpr (!checked) {
            std::uint32_t const* const ahead = coordinates + 2 * (e + fetched_ahead);
            __builtin_prefetch(counts + ((std::uint64_t{ahead[0]} >> row_shift) * column_count +
                                         (std::uint64_t{ahead[1]} >> column_shift)),
                               1);
        }
        count_event(e);
    }
    for (std::uint64_t e = event_count - fetched_ahead; e < event_count; ++e) count_event(e);
}

template <bool checked, class count>
void count_any(std::uint32_t const* coordinates, std::uint64_t event_count, std::span<std::uint64_t const> extents,
               std::span<detector_event_counter::divider const> dividers, std::span<std::uint64_t const> image_extents,
               count* counts) {
    std::uint64_t const rank = extents.size();
    for (std::uint64_t e = 0; e < event_count; ++e) {
        std::uint32_t const* const event = coordinates + e * rank;
        std::uint64_t index = 0;
        for (std::uint64_t d = 0; d < rank; ++d) {
            if constexpr (checked)
                if (event[d] >= extents[d]) throw outside_grid();
            index = index * image_extents[d] + dividers[d](event[d]);
        }
        increment<checked>(counts[index]);
    }
}

// The highest row and column of a group of pairs, and whether its rows,
// shifted right, ascend: a reduction without branches, which the compiler
// vectorises.
struct pair_summary {
    std::uint32_t highest_row = 0;
    std::uint32_t highest_column = 0;
    bool ascending = true;
};

// The pass reads every event of a fraction: SSE2 has no unsigned maximum,
// which AVX2 takes in one instruction for eight lanes.
[[NURVEL_KERNEL_CLONES gnu::noinline]] pair_summary summarise_pairs(std::uint32_t const* coordinates,
                                                                    std::uint64_t event_count, unsigned row_shift) {
    pair_summary summary;
    std::uint32_t highest_row = 0;
    std::uint32_t highest_column = 0;
    for (std::uint64_t e = 0; e < event_count; ++e) {
        highest_row = std::max(highest_row, coordinates[2 * e]);
        highest_column = std::max(highest_column, coordinates[2 * e + 1]);
    }
    summary.highest_row = highest_row;
    summary.highest_column = highest_column;
    // Shifted by 32 or more, every row is row 0.
    if (row_shift < 32) {
        std::uint32_t descents = 0;
        for (std::uint64_t e = 1; e < event_count; ++e)
            descents |= static_cast<std::uint32_t>((coordinates[2 * e] >> row_shift) <
                                                   (coordinates[2 * e - 2] >> row_shift));
        summary.ascending = descents == 0;
    }
    return summary;
}

}  // namespace

detector_event_counter::divider::divider(std::uint64_t divisor)
    : is_shift(std::has_single_bit(divisor)),
      shift(static_cast<unsigned>(std::countr_zero(divisor))),
      reciprocal(is_shift ? 0 : std::numeric_limits<std::uint64_t>::max() / divisor + 1) {}

detector_event_counter::detector_event_counter(std::span<std::uint64_t const> extents,
                                               std::span<std::uint64_t const> divisors,
                                               std::span<std::uint64_t const> image_extents, std::uint32_t* counts)
    : detector_event_counter(extents, divisors, image_extents, counts, numerical_type::uint32) {}

detector_event_counter::detector_event_counter(std::span<std::uint64_t const> extents,
                                               std::span<std::uint64_t const> divisors,
                                               std::span<std::uint64_t const> image_extents, void* counts,
                                               numerical_type count_type)
    : extents_(extents.begin(), extents.end()),
      image_extents_(image_extents.begin(), image_extents.end()),
      counts_(counts),
      count_type_(count_type),
      pixel_count_(1) {
    dividers_.reserve(divisors.size());
    for (std::uint64_t const divisor : divisors) dividers_.emplace_back(divisor);
    for (std::uint64_t const extent : image_extents_) pixel_count_ *= extent;
}

void detector_event_counter::shifted_counters::zero_rows(std::uint64_t first, std::uint64_t end) const noexcept {
    if (!zeroed) zero_counters(counts, count_type, first * column_count, (end - first) * column_count);
}

template <class counting>
void detector_event_counter::with_counts(counting&& count) {
    if (count_type_ == numerical_type::uint8) return count(static_cast<std::uint8_t*>(counts_));
    if (count_type_ == numerical_type::uint16) return count(static_cast<std::uint16_t*>(counts_));
    count(static_cast<std::uint32_t*>(counts_));
}

void detector_event_counter::zero_counts() {
    if (!zeroed_) zero_counters(counts_, count_type_, 0, pixel_count_);
    zeroed_ = true;
}

// Below 2^32 events in all, only an event outside the grid can fail: one
// pass of comparisons finds it before a counter is touched, and the counting
// pass then tests nothing. The first event outside decides, as when each
// event is tested where it is counted. For two axes the pass also tells
// whether the image rows ascend within every group, as frames deliver them.
bool detector_event_counter::check_grid(std::span<detector_event_position_view const> groups,
                                        bool& ascending) const {
    std::uint64_t const rank = extents_.size();
    if (rank == 2) {
        unsigned const row_shift = dividers_[0].is_shift ? dividers_[0].shift : 0;
        std::uint32_t highest_row = 0;
        std::uint32_t highest_column = 0;
        ascending = true;
        for (detector_event_position_view const& group : groups) {
            pair_summary const summary = summarise_pairs(group.get_data(), group.get_event_count(), row_shift);
            highest_row = std::max(highest_row, summary.highest_row);
            highest_column = std::max(highest_column, summary.highest_column);
            ascending &= summary.ascending;
        }
        return highest_row < extents_[0] && highest_column < extents_[1];
    }
    ascending = false;
    for (detector_event_position_view const& group : groups) {
        std::uint32_t const* const coordinates = group.get_data();
        std::uint64_t const count = group.get_coordinate_count();
        for (std::uint64_t i = 0; i < count; i += rank)
            for (std::uint64_t d = 0; d < rank; ++d)
                if (coordinates[i + d] >= extents_[d]) return false;
    }
    return true;
}

template <bool checked>
void detector_event_counter::count_groups(std::span<detector_event_position_view const> groups,
                                          bool shifted_pairs) {
    with_counts([&](auto* counts) {
        for (detector_event_position_view const& group : groups) {
            if (shifted_pairs)
                count_shifted_pairs<checked>(group.get_data(), group.get_event_count(), extents_, dividers_[0].shift,
                                             dividers_[1].shift, image_extents_[1], counts);
            else
                count_any<checked>(group.get_data(), group.get_event_count(), extents_, dividers_, image_extents_,
                                   counts);
        }
    });
}

void detector_event_counter::add(std::span<detector_event_position_view const> groups, bool in_grid_by_rows) {
    if (failure_ != failure::none) return;
    std::uint64_t const events = count_events(groups);
    if (!checks_every_event_ && events > std::numeric_limits<std::uint32_t>::max() - counted_)
        checks_every_event_ = true;
    bool const shifted_pairs = extents_.size() == 2 && dividers_[0].is_shift && dividers_[1].is_shift;
    if (checks_every_event_) {
        // The first event that fails ends the counting.
        zero_counts();
        try {
            count_groups<true>(groups, shifted_pairs);
        } catch (outside_grid const&) {
            failure_ = failure::outside_grid;
        } catch (pixel_overflow const&) {
            failure_ = failure::pixel_overflow;
        }
        return;
    }
    bool ascending = in_grid_by_rows;
    if (!in_grid_by_rows && !check_grid(groups, ascending)) {
        failure_ = failure::outside_grid;
        return;
    }
    counted_ += events;
    if (shifted_pairs && ascending && groups.size() > 1) {
        shifted_counters const counters = get_shifted_counters();
        with_counts([&](auto* counts) { count_ascending_groups_by_bands(groups, next_, ends_, counters, counts); });
        zeroed_ = true;
        return;
    }
    zero_counts();
    count_groups<false>(groups, shifted_pairs);
}

detector_event_counter::shifted_counters detector_event_counter::get_shifted_counters() const noexcept {
    return {counts_, count_type_, dividers_[0].shift, dividers_[1].shift, image_extents_[0], image_extents_[1],
            zeroed_};
}

bool detector_event_counter::begin_counting_in_place(std::uint64_t most_events,
                                                     shifted_counters& counters) const noexcept {
    if (failure_ != failure::none || checks_every_event_ || extents_.size() != 2 || !dividers_[0].is_shift ||
        !dividers_[1].is_shift || most_events > std::numeric_limits<std::uint32_t>::max() - counted_)
        return false;
    counters = get_shifted_counters();
    return true;
}

std::uint64_t detector_event_counter::get_in_place_room() const noexcept {
    shifted_counters counters;
    if (!begin_counting_in_place(0, counters)) return 0;
    return std::numeric_limits<std::uint32_t>::max() - counted_;
}

void detector_event_counter::end_counting_in_place(std::uint64_t events) noexcept {
    counted_ += events;
    zeroed_ = true;
}

void detector_event_counter::finish() {
    if (failure_ == failure::outside_grid)
        throw std::out_of_range("counting_detector_event_renderer::render: An event lies outside the grid.");
    if (failure_ == failure::pixel_overflow)
        throw std::overflow_error(
            "counting_detector_event_renderer::render: A pixel gathers more events than can be counted.");
    zero_counts();
}

}  // namespace nurvel
