#include "events/shared_fraction_counting.hpp"

#include <algorithm>
#include <cstring>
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
                                                   array_descriptor const& layout, std::uint64_t first,
                                                   std::uint64_t end, bool shareable)
    : events_(events),
      layout_(layout),
      extents_(extents.begin(), extents.end()),
      divisors_(divisors.begin(), divisors.end()),
      image_extents_(image_extents.begin(), image_extents.end()),
      count_type_(layout.get_data_type()),
      end_(end),
      shareable_(shareable),
      next_(first) {}

bool shared_fraction_counting::can_be_helped() const noexcept {
    return shareable_ && failure_ == nullptr && end_ - next_ >= fewest_helped_frames;
}

std::uint64_t shared_fraction_counting::get_work_left() const noexcept {
    std::lock_guard const lock(mutex_);
    return can_be_helped() ? end_ - next_ : 0;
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

void shared_fraction_counting::count(void* counts) {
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
