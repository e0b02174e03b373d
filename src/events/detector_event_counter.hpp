#pragma once
// Counts events into an image of 32-bit counters, a batch of groups at a
// time, so that a recording can be counted a few frames at a time instead
// of being held whole. Internal: the counting renderer counts a whole
// timeline in one batch; the event image reader counts fractions through
// timeline readers that offer it frame by frame.

#include <cstdint>
#include <span>
#include <vector>

#include <nurvel/detector_event_position_view.hpp>
#include <nurvel/numerical_type.hpp>

namespace nurvel {

class detector_event_counter {
public:
    // Divides the coordinates by a power of two or, through a reciprocal,
    // by any other divisor below 2^32 (a divisor divides an extent of at
    // most 2^32, so only 2^32 itself can be that large, and it is a power of
    // two).
    struct divider {
        explicit divider(std::uint64_t divisor);

        std::uint64_t operator()(std::uint32_t x) const noexcept {
            if (is_shift) return std::uint64_t{x} >> shift;
            __extension__ typedef unsigned __int128 uint128;
            return static_cast<std::uint64_t>((static_cast<uint128>(reciprocal) * x) >> 64);
        }

        bool is_shift;
        unsigned shift;
        std::uint64_t reciprocal;
    };

    enum class failure { none, outside_grid, pixel_overflow };

    // The counters of two axes whose divisors are both powers of two, for a
    // caller that counts events known to lie in the grid itself.
    struct shifted_counters {
        void* counts;
        // uint8, uint16 or uint32.
        numerical_type count_type;
        unsigned row_shift;
        unsigned column_shift;
        std::uint64_t row_count;
        std::uint64_t column_count;
        // False while the counters hold what they held before the counting:
        // the caller zeroes each band of rows before it counts into it.
        bool zeroed;

        // Zeroes the counters of the image rows first to end - 1 unless the
        // counters are zeroed already.
        void zero_rows(std::uint64_t first, std::uint64_t end) const noexcept;
    };

    // The counters of image_extents (the extents divided by the divisors),
    // row-major from counts; they are zeroed on the first batch that passes
    // its checks, or by finish, so that a batch that fails first leaves them
    // as they were.
    detector_event_counter(std::span<std::uint64_t const> extents, std::span<std::uint64_t const> divisors,
                           std::span<std::uint64_t const> image_extents, std::uint32_t* counts);
    // Counters narrower than 32 bits, uint8 or uint16, for a caller who knows
    // that no pixel gathers more events than they hold: a full counter is
    // never tested for.
    detector_event_counter(std::span<std::uint64_t const> extents, std::span<std::uint64_t const> divisors,
                           std::span<std::uint64_t const> image_extents, void* counts, numerical_type count_type);

    // Counts the events of the groups, in order. The first event outside
    // the grid, or the first that a full counter cannot take, ends the
    // counting: it is kept as the failure and every later batch is ignored,
    // so that a reader may go on reading to raise its own errors first.
    // in_grid_by_rows tells that the events are known to lie in the grid with
    // the rows of every group ascending, as the caller made them.
    void add(std::span<detector_event_position_view const> groups, bool in_grid_by_rows = false);

    // Offers the counters to a caller that counts at most most_events events
    // itself, all in the grid, as add would count them: only for two axes
    // whose divisors are powers of two, while nothing has failed and while
    // so few events can not fill a counter. False otherwise: the caller then
    // hands its events to add.
    bool begin_counting_in_place(std::uint64_t most_events, shifted_counters& counters) const noexcept;
    // The events a caller may yet count in place, 0 where it may not.
    std::uint64_t get_in_place_room() const noexcept;
    // After the caller counted its events, no more than the count given,
    // into the counters offered, every band of rows zeroed first if asked
    // to.
    void end_counting_in_place(std::uint64_t events) noexcept;

    // Zeroes the counters if no batch did; raises the failure, if any, with
    // the errors of the counting renderer.
    void finish();

    failure get_failure() const noexcept { return failure_; }
    std::uint64_t get_rank() const noexcept { return extents_.size(); }
    std::uint64_t get_pixel_count() const noexcept { return pixel_count_; }

private:
    bool check_grid(std::span<detector_event_position_view const> groups, bool& ascending) const;
    shifted_counters get_shifted_counters() const noexcept;
    void zero_counts();
    template <bool checked>
    void count_groups(std::span<detector_event_position_view const> groups, bool shifted_pairs);
    // Calls counting with the counters as pointers to their own type.
    template <class counting>
    void with_counts(counting&& count);

    std::vector<std::uint64_t> extents_;
    std::vector<std::uint64_t> image_extents_;
    std::vector<divider> dividers_;
    void* counts_;
    numerical_type count_type_;
    std::uint64_t pixel_count_;
    // Below 2^32 events in all no counter can be full: the events counted
    // so far, while that holds.
    std::uint64_t counted_ = 0;
    // From the first batch that could fill a counter on, every event is
    // tested where it is counted, and nothing is counted in place.
    bool checks_every_event_ = false;
    bool zeroed_ = false;
    failure failure_ = failure::none;
    // Cursors of the banded counting, kept to spare an allocation per batch.
    std::vector<std::uint32_t const*> next_;
    std::vector<std::uint32_t const*> ends_;
};

}  // namespace nurvel
