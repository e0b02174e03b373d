#pragma once
// The counting of one fraction's frames, shared out between the read that
// renders the fraction and threads that lend themselves to it. Where the
// timeline reader counts bands of rows apart, each thread takes bands of
// the image's rows in turn and counts all the fraction's frames into them
// where they lie in the image: no thread's counts are added to another's.
// Otherwise each takes runs of frames in turn, the renderer counting into
// the fraction's image and every helper into counters of its own, which
// helpers that end later and the renderer add up as they are handed over.
// Counts are integers and the counters are chosen so that no sum can
// overflow them: the image holds the counts one thread makes, and the error
// raised is that of the first frame that failed, as one count over all
// frames would raise it (bands that fail are counted again as one count,
// which raises it). Internal.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/array_descriptor.hpp>
#include <nurvel/numerical_type.hpp>

#include "core/shared_work_board.hpp"
#include "events/detector_event_frame_counting.hpp"

namespace nurvel {

// Where the read that renders a fraction takes the counts of its rows once
// the whole fraction is counted, band by band on the threads that counted
// them, so that a fraction that fails leaves the sink's rows as they were.
class counted_rows_sink {
public:
    // The image rows first_row to end_row - 1 of the image's counts are
    // counted.
    virtual void take_rows(void const* counts, std::uint64_t first_row, std::uint64_t end_row) const noexcept = 0;

protected:
    counted_rows_sink() = default;
    counted_rows_sink(counted_rows_sink const&) = default;
    counted_rows_sink& operator=(counted_rows_sink const&) = default;
    ~counted_rows_sink() = default;
};

class shared_fraction_counting final : public shareable_work {
public:
    // The counters' layout: the grid's extents, the divisors that map it to
    // the image and the image's extents, counters of the layout, a
    // contiguous array of the image's extents that outlives the counting,
    // whose type is uint8, uint16 or uint32, the image's counters, which
    // outlive the counting too, and where the renderer takes the counts of
    // bands of rows as they are counted, if anywhere. helped tells that
    // other threads may come, and shareable that the counts of the
    // fraction's frames fit count_type however they are split, so that
    // helpers may take runs of them.
    shared_fraction_counting(detector_event_frame_counting const& events, std::span<std::uint64_t const> extents,
                             std::span<std::uint64_t const> divisors, std::span<std::uint64_t const> image_extents,
                             array_descriptor const& layout, void* counts, counted_rows_sink const* sink,
                             std::uint64_t first, std::uint64_t end, bool helped, bool shareable);
    shared_fraction_counting(shared_fraction_counting const&) = delete;
    shared_fraction_counting& operator=(shared_fraction_counting const&) = delete;

    // The renderer's part: counts runs of frames or bands into the image's
    // counters, adds in the helpers' counts as they come until no helper is
    // left, and raises the first failure. Called once. True where the sink
    // took every row of the image, band by band once every band was
    // counted; false where it took none.
    bool count();

    // Readies the frames for the bands of rows to count at once, before
    // helpers may come.
    void prepare() const noexcept;

    // A helper's part: counts runs of frames into counters of its own
    // until none is left, and hands them to the renderer. Failures are kept
    // for the renderer to raise. False where no frame was left to take.
    bool help() noexcept override;

    // The frames a helper would find to take; 0 where too few are left to
    // be worth its counters.
    std::uint64_t get_work_left() const noexcept override;

private:
    struct run {
        std::uint64_t first;
        std::uint64_t end;
    };

    // Under the mutex: whether a helper that came now would find frames
    // enough to be worth its counters.
    bool can_be_helped() const noexcept;
    // Under the mutex: the next run for one more counting thread, false
    // where none is left.
    bool take(run& taken) noexcept;
    // Counts the frames into the counter's counters; a failure is kept and
    // ends the taking of runs.
    template <class counter_type>
    void count_runs(run taken, counter_type& counter) noexcept;
    // The bands of rows a fraction is cut into: grid rows of each but the
    // last, and their count, 0 where it is counted by runs of frames.
    struct band_cut {
        std::uint64_t grid_rows;
        std::uint64_t count;
    };
    static band_cut cut_bands(std::uint64_t reader_rows, std::span<std::uint64_t const> extents,
                              std::span<std::uint64_t const> divisors) noexcept;
    // Counts the bands this thread takes until none is left; a band that
    // fails ends the taking of bands. Then hands the bands it counted to the
    // sink, once every band is counted.
    void count_bands() noexcept;
    // Counts the frames into the rows of one band; false where that failed.
    bool count_band(std::uint64_t band) noexcept;
    // Counts the fraction on the calling thread alone, as one count.
    void count_alone();
    void keep_failure(std::uint64_t frame, std::exception_ptr error) noexcept;
    // A helper's counters, all its frames counted, to the renderer.
    void hand_over(array counters) noexcept;
    std::uint64_t get_pixel_count() const noexcept;

    detector_event_frame_counting const& events_;
    array_descriptor const& layout_;
    std::vector<std::uint64_t> const extents_;
    std::vector<std::uint64_t> const divisors_;
    std::vector<std::uint64_t> const image_extents_;
    numerical_type const count_type_;
    std::uint64_t const first_;
    std::uint64_t const end_;
    bool const shareable_;
    void* const counts_;
    counted_rows_sink const* const sink_;
    band_cut const bands_;

    mutable std::mutex mutex_;
    // Told of counters handed over and of helpers that end.
    std::condition_variable changed_;
    // Under the mutex.
    std::uint64_t next_;
    std::uint64_t next_band_ = 0;
    // The bands not yet counted without failure.
    std::uint64_t bands_uncounted_;
    bool band_failed_ = false;

    std::uint64_t helpers_ = 0;
    // The counters that helpers handed over and nobody has added yet, with
    // their leases.
    std::vector<array> counted_;
    // The failure of the earliest frame, a reader's error before a counter's.
    std::exception_ptr failure_;
    std::uint64_t failed_frame_ = 0;
    bool failure_is_counters_ = false;
};

}  // namespace nurvel
