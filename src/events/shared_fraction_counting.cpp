#include "events/shared_fraction_counting.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <optional>
#include <utility>

#include "events/detector_event_counter.hpp"
#include "events/reused_fraction_memory.hpp"

namespace nurvel {
namespace {

// The fewest frames a run takes: each run of a thread passes once more over
// its counters, which costs what counting a frame or two costs.
constexpr std::uint64_t fewest_run_frames = 8;
// The fewest frames left that a helper comes for: its counters cost a pass
// to clear and one to add in, and their memory, as much as counting a few
// frames, so a helper that came for fewer would slow the fraction down.
constexpr std::uint64_t fewest_helped_frames = 2 * fewest_run_frames;

// The most bands of rows a fraction is cut into: enough for the workers of a
// machine to share one fraction, few enough that each band holds a strip of
// every frame for the decoder to count side by side with the others.
constexpr std::uint64_t most_bands = 32;

template <class count>
void add_counts(count* into, count const* from, std::uint64_t first, std::uint64_t end) noexcept {
    for (std::uint64_t i = first; i < end; ++i) into[i] = static_cast<count>(into[i] + from[i]);
}

// Counts of a fraction whose counters hold the most it can gather: however
// its frames were split, no sum of two counters carries out of its counter,
// so a 64-bit word adds the counters it holds side by side, eight byte
// counters at a time, at the speed of memory.
void add_counts(void* into, void const* from, numerical_type type, std::uint64_t pixels) noexcept {
    std::uint64_t const size = get_size(type);
    std::uint64_t const words = pixels * size / sizeof(std::uint64_t);
    auto* const into_bytes = static_cast<unsigned char*>(into);
    auto const* const from_bytes = static_cast<unsigned char const*>(from);
    for (std::uint64_t w = 0; w < words; ++w) {
        std::uint64_t sum;
        std::uint64_t part;
        std::memcpy(&sum, into_bytes + w * sizeof sum, sizeof sum);
        std::memcpy(&part, from_bytes + w * sizeof part, sizeof part);
        sum += part;
        std::memcpy(into_bytes + w * sizeof sum, &sum, sizeof sum);
    }
    std::uint64_t const rest = words * sizeof(std::uint64_t) / size;
    if (type == numerical_type::uint8)
        add_counts(static_cast<std::uint8_t*>(into), static_cast<std::uint8_t const*>(from), rest, pixels);
    else if (type == numerical_type::uint16)
        add_counts(static_cast<std::uint16_t*>(into), static_cast<std::uint16_t const*>(from), rest, pixels);
    else
        add_counts(static_cast<std::uint32_t*>(into), static_cast<std::uint32_t const*>(from), rest, pixels);
}

}  // namespace

shared_fraction_counting::shared_fraction_counting(detector_event_frame_counting const& events,
                                                   std::span<std::uint64_t const> extents,
                                                   std::span<std::uint64_t const> divisors,
                                                   std::span<std::uint64_t const> image_extents,
                                                   array_descriptor const& layout, void* counts,
                                                   counted_rows_sink const* sink, std::uint64_t first,
                                                   std::uint64_t end, bool helped, bool shareable)
    : events_(events),
      layout_(layout),
      extents_(extents.begin(), extents.end()),
      divisors_(divisors.begin(), divisors.end()),
      image_extents_(image_extents.begin(), image_extents.end()),
      count_type_(layout.get_data_type()),
      first_(first),
      end_(end),
      shareable_(shareable),
      counts_(counts),
      sink_(sink),
      // Counted alone, one count over the whole image is the cheapest.
      bands_(helped ? cut_bands(events.get_band_rows(), extents_, divisors_) : band_cut{0, 0}),
      next_(first),
      bands_uncounted_(bands_.count) {}

// Bands of whole bands of the reader's rows and of whole image rows (a
// divisor's rows of the grid), as few as make most_bands; none where the
// grid holds only one.
auto shared_fraction_counting::cut_bands(std::uint64_t reader_rows, std::span<std::uint64_t const> extents,
                                         std::span<std::uint64_t const> divisors) noexcept -> band_cut {
    if (extents.size() != 2 || reader_rows == 0 || reader_rows >= extents[0] || divisors[0] > extents[0]) return {0, 0};
    // Both at most 2^32: the product of one and the other's part does not
    // wrap.
    std::uint64_t const unit = reader_rows / std::gcd(reader_rows, divisors[0]) * divisors[0];
    std::uint64_t const units = extents[0] / unit + (extents[0] % unit != 0 ? 1 : 0);
    if (units < 2) return {0, 0};
    std::uint64_t const grid_rows = unit * ((units + most_bands - 1) / most_bands);
    return {grid_rows, extents[0] / grid_rows + (extents[0] % grid_rows != 0 ? 1 : 0)};
}

bool shared_fraction_counting::can_be_helped() const noexcept {
    if (bands_.count != 0) return !band_failed_ && next_band_ < bands_.count;
    return shareable_ && failure_ == nullptr && end_ - next_ >= fewest_helped_frames;
}

// In frames, as a fraction counted by runs tells it: a band's share of them.
std::uint64_t shared_fraction_counting::get_work_left() const noexcept {
    std::lock_guard const lock(mutex_);
    if (!can_be_helped()) return 0;
    if (bands_.count != 0)
        return std::max<std::uint64_t>(1, (end_ - first_) * (bands_.count - next_band_) / bands_.count);
    return end_ - next_;
}

bool shared_fraction_counting::count_band(std::uint64_t band) noexcept {
    std::uint64_t const first_row = band * bands_.grid_rows;
    std::uint64_t const end_row = std::min(extents_[0], first_row + bands_.grid_rows);
    std::uint64_t const first_image_row = first_row / divisors_[0];
    std::array<std::uint64_t, 2> const extents{end_row - first_row, extents_[1]};
    std::array<std::uint64_t, 2> const image_extents{end_row / divisors_[0] - first_image_row, image_extents_[1]};
    void* const band_counts =
        static_cast<std::byte*>(counts_) + first_image_row * image_extents_[1] * get_size(count_type_);
    try {
        detector_event_counter counter(extents, divisors_, image_extents, band_counts, count_type_);
        if (!events_.count_frame_rows(first_, end_, {first_row, end_row}, counter)) return false;
        counter.finish();
    } catch (...) {
        // Counted again as one count, the fraction raises what it raises.
        return false;
    }
    return true;
}

// Each thread widens the bands it counted, while their counts may still be
// in its cache, but only once every band is counted: a band that fails
// after others leaves the caller's array as it was. Waiting for the bands
// others count never waits for a run of the calling thread: counting a band
// reads and decodes the file's strips and runs no other work, so no thread
// runs a helper while it counts a band, and the bands waited for are all
// being counted on other threads.
void shared_fraction_counting::count_bands() noexcept {
    std::array<std::uint64_t, most_bands> counted_here;
    std::uint64_t counted_here_count = 0;
    for (;;) {
        std::uint64_t band;
        {
            std::lock_guard const lock(mutex_);
            if (band_failed_ || next_band_ >= bands_.count) break;
            band = next_band_++;
        }
        bool const counted = count_band(band);
        std::lock_guard const lock(mutex_);
        if (!counted) {
            band_failed_ = true;
            changed_.notify_all();
            return;
        }
        if (--bands_uncounted_ == 0) changed_.notify_all();
        counted_here[counted_here_count++] = band;
    }
    if (sink_ == nullptr || counted_here_count == 0) return;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return band_failed_ || bands_uncounted_ == 0; });
        if (band_failed_) return;
    }
    for (std::uint64_t i = 0; i < counted_here_count; ++i) {
        std::uint64_t const band = counted_here[i];
        std::uint64_t const first_image_row = band * bands_.grid_rows / divisors_[0];
        std::uint64_t const end_image_row = std::min(extents_[0], (band + 1) * bands_.grid_rows) / divisors_[0];
        sink_->take_rows(counts_, first_image_row, end_image_row);
    }
}

void shared_fraction_counting::prepare() const noexcept {
    if (bands_.count != 0) events_.locate_frames(first_, end_);
}

void shared_fraction_counting::count_alone() {
    detector_event_counter counter(extents_, divisors_, image_extents_, counts_, count_type_);
    events_.count_frames(first_, end_, counter);
    counter.finish();
}

// Each thread counting takes a share of what is left, halved so that threads
// that come later find frames too: the renderer alone takes half, and half
// of the rest, and so on down to the fewest a run takes, with a shorter rest.
// A fraction that may not be shared is taken whole.
bool shared_fraction_counting::take(run& taken) noexcept {
    if (next_ >= end_) return false;
    std::uint64_t const left = end_ - next_;
    std::uint64_t frames = left;
    if (shareable_) {
        std::uint64_t const parts = 2 * (1 + helpers_);
        frames = std::min(left, std::max(fewest_run_frames, (left + parts - 1) / parts));
        // A rest too short for a run of its own goes with this one.
        if (left - frames < fewest_run_frames) frames = left;
    }
    taken = {next_, next_ + frames};
    next_ += frames;
    return true;
}

void shared_fraction_counting::keep_failure(std::uint64_t frame, std::exception_ptr error) noexcept {
    std::lock_guard const lock(mutex_);
    // No run is taken after a frame that failed: the frames after it can't
    // change what is raised.
    next_ = end_;
    if (failure_ == nullptr || frame < failed_frame_ || failure_is_counters_) {
        failure_ = std::move(error);
        failed_frame_ = frame;
        failure_is_counters_ = false;
    }
}

template <class counter_type>
void shared_fraction_counting::count_runs(run taken, counter_type& counter) noexcept {
    for (;;) {
        try {
            events_.count_frames(taken.first, taken.end, counter);
        } catch (...) {
            keep_failure(taken.first, std::current_exception());
            return;
        }
        std::lock_guard const lock(mutex_);
        if (!take(taken)) return;
    }
}

bool shared_fraction_counting::count() {
    void* const counts = counts_;
    if (bands_.count != 0) {
        count_bands();
        // No helper comes once the bands are all taken; those that took
        // some count into the image and widen them.
        bool failed;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return helpers_ == 0; });
            failed = band_failed_;
        }
        if (!failed) return sink_ != nullptr;
        count_alone();
        return false;
    }
    std::optional<detector_event_counter> made;
    try {
        made.emplace(extents_, divisors_, image_extents_, counts, count_type_);
    } catch (...) {
        // Helpers that took frames already count with this reader's events:
        // none may still run once the read that failed has returned.
        std::unique_lock lock(mutex_);
        next_ = end_;
        changed_.wait(lock, [this] { return helpers_ == 0; });
        throw;
    }
    detector_event_counter& counter = *made;
    run taken{};
    bool counting;
    {
        std::lock_guard const lock(mutex_);
        counting = take(taken);
    }
    if (counting) count_runs(taken, counter);
    std::exception_ptr counter_failure;
    try {
        counter.finish();
    } catch (...) {
        counter_failure = std::current_exception();
    }
    // The helpers' counters are added in as they are handed over, while
    // other helpers still count, until no helper is left: no helper comes
    // once the frames are all taken.
    std::uint64_t const pixels = counter.get_pixel_count();
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !counted_.empty() || helpers_ == 0; });
        if (counted_.empty()) break;
        array helped = std::move(counted_.back());
        counted_.pop_back();
        // Counts that a failure makes worthless are not added.
        bool const adds = failure_ == nullptr && counter_failure == nullptr;
        lock.unlock();
        if (adds) add_counts(counts, helped.get_data(), count_type_, pixels);
        // Its memory goes back outside the lock.
        helped = array();
        lock.lock();
    }
    // The error is taken, not shared: a helper may drop the last hold on this
    // object while the error is still being raised here, and the error's
    // count is not one that ThreadSanitizer sees ordered. Nothing is taken
    // after it.
    std::exception_ptr failure = std::move(failure_);
    failure_ = nullptr;
    next_ = end_;
    bool const read_failed = failure != nullptr && !failure_is_counters_;
    lock.unlock();
    if (read_failed) std::rethrow_exception(failure);
    if (counter_failure != nullptr) std::rethrow_exception(counter_failure);
    if (failure != nullptr) std::rethrow_exception(failure);
    return false;
}

// The counters of a helper that ends take in those of the helpers that ended
// before it, as long as the renderer has not taken them, so that they are
// added on several threads, and the renderer, still counting or adding, is
// handed fewer.
void shared_fraction_counting::hand_over(array counters) noexcept {
    std::uint64_t const pixels = get_pixel_count();
    std::unique_lock lock(mutex_);
    while (!counted_.empty() && failure_ == nullptr) {
        array earlier = std::move(counted_.back());
        counted_.pop_back();
        lock.unlock();
        add_counts(counters.get_data(), earlier.get_data(), count_type_, pixels);
        earlier = array();
        lock.lock();
    }
    // Room was reserved as the helper came.
    counted_.push_back(std::move(counters));
    lock.unlock();
    changed_.notify_all();
}

std::uint64_t shared_fraction_counting::get_pixel_count() const noexcept {
    std::uint64_t pixels = 1;
    for (std::uint64_t const extent : image_extents_) pixels *= extent;
    return pixels;
}

bool shared_fraction_counting::help() noexcept {
    if (bands_.count != 0) {
        {
            std::lock_guard const lock(mutex_);
            if (!can_be_helped()) return false;
            ++helpers_;
        }
        count_bands();
        std::lock_guard const lock(mutex_);
        if (--helpers_ == 0) changed_.notify_all();
        return true;
    }
    {
        std::lock_guard const lock(mutex_);
        if (!can_be_helped()) return false;
        // Room for the counters to be handed over without an allocation:
        // each helper hands over one at most.
        try {
            counted_.reserve(counted_.size() + helpers_ + 1);
        } catch (...) {
            return false;
        }
        // Counted in, the renderer waits for this helper, and the reader
        // whose pool and events it uses stays.
        ++helpers_;
    }
    bool helped = false;
    std::exception_ptr counter_failure;
    try {
        array counters = make_reused_fraction_array(layout_);
        void* const counts = counters.get_data();
        detector_event_counter counter(extents_, divisors_, image_extents_, counts, count_type_);
        run taken{};
        {
            std::lock_guard const lock(mutex_);
            helped = take(taken);
        }
        if (helped) {
            count_runs(taken, counter);
            try {
                counter.finish();
            } catch (...) {
                counter_failure = std::current_exception();
            }
            if (counter_failure == nullptr) hand_over(std::move(counters));
        }
    } catch (...) {
        // A helper that can't have its counters took no frames: it only
        // doesn't help.
    }
    std::lock_guard const lock(mutex_);
    if (counter_failure != nullptr && failure_ == nullptr) {
        failure_ = std::move(counter_failure);
        failure_is_counters_ = true;
    }
    // Let go of an error not kept before the renderer may raise it.
    counter_failure = nullptr;
    if (--helpers_ == 0) changed_.notify_all();
    return helped;
}

}  // namespace nurvel
