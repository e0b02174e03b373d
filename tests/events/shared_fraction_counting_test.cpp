// A fraction's frames counted by the renderer and a helper at once add up
// to the counts of one thread, and the error raised is that of the earliest
// frame that failed, whichever thread met it first. The frames come from a
// stand-in timeline reader that holds the renderer's first run until the
// helper has counted, so that both take part on every run of the test.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nurvel/array_descriptor.hpp>
#include <nurvel/detector_event_position_view.hpp>

#include "events/detector_event_counter.hpp"
#include "events/detector_event_frame_counting.hpp"
#include "events/shared_fraction_counting.hpp"
#include "support/executor_test_support.hpp"

namespace nurvel {
namespace {

constexpr std::uint64_t side = 4;

// Frame f places one event on pixel (f % 4, f / 4 % 4). A frame listed as
// failing raises its own message; the run that holds held_frame waits,
// for a few seconds at most, until so many other runs have ended.
class held_frames final : public detector_event_frame_counting {
public:
    held_frames(std::uint64_t held_frame, std::vector<std::uint64_t> failing, std::uint64_t runs_awaited)
        : held_frame_(held_frame), failing_(std::move(failing)), runs_awaited_(runs_awaited) {}

    void count_frames(std::uint64_t first, std::uint64_t end, detector_event_counter& counter) const override {
        if (first <= held_frame_ && held_frame_ < end) {
            std::unique_lock lock(mutex_);
            (void)other_run_ended_.wait_for(lock, std::chrono::seconds(5),
                                            [this] { return other_runs_ >= runs_awaited_; });
        }
        struct run_end {
            held_frames const& owner;
            bool held;
            ~run_end() {
                if (held) return;
                {
                    std::lock_guard const lock(owner.mutex_);
                    ++owner.other_runs_;
                }
                owner.other_run_ended_.notify_all();
            }
        } const ending{*this, first <= held_frame_ && held_frame_ < end};
        for (std::uint64_t frame = first; frame < end; ++frame) {
            for (std::uint64_t const failing : failing_)
                if (failing == frame) throw std::runtime_error("frame " + std::to_string(frame));
            std::uint32_t const event[2] = {static_cast<std::uint32_t>(frame % side),
                                            static_cast<std::uint32_t>(frame / side % side)};
            detector_event_position_view const group(event, 2, 2);
            counter.add(std::span(&group, 1));
        }
    }

    std::uint64_t get_most_events_per_pixel() const noexcept override { return 1; }

    std::uint64_t get_other_runs() const {
        std::lock_guard const lock(mutex_);
        return other_runs_;
    }

private:
    std::uint64_t const held_frame_;
    std::vector<std::uint64_t> const failing_;
    std::uint64_t const runs_awaited_;
    mutable std::mutex mutex_;
    mutable std::condition_variable other_run_ended_;
    mutable std::uint64_t other_runs_ = 0;
};

struct counted {
    std::vector<std::uint8_t> counts;
    std::string error;
    std::uint64_t helper_runs = 0;
};

// Frames 0 to 31 of the stand-in, by the renderer on this thread and one
// helper on another.
counted count_shared(held_frames const& frames) {
    std::vector<std::uint64_t> const extents{side, side};
    std::vector<std::uint64_t> const divisors{1, 1};
    array_descriptor const layout = make_contiguous_array_descriptor(extents, numerical_type::uint8);
    shared_fraction_counting sharing(frames, extents, divisors, extents, layout, 0, 32, true);
    counted result;
    // Stale values, which the counting must clear.
    result.counts.assign(side * side, 9);
    std::thread helper([&] {
        // Until the renderer has taken its first run.
        while (sharing.get_work_left() == 32) std::this_thread::yield();
        while (sharing.help()) {
        }
    });
    try {
        sharing.count(result.counts.data());
    } catch (std::exception const& error) {
        result.error = error.what();
    }
    helper.join();
    result.helper_runs = frames.get_other_runs();
    return result;
}

TEST(shared_fraction_counting, the_counts_of_a_renderer_and_a_helper_add_up_to_those_of_one_thread) {
    testing::run_within(std::chrono::seconds(30), [] {
        held_frames const frames(0, {}, 1);
        counted const result = count_shared(frames);
        EXPECT_EQ(result.error, "");
        EXPECT_NE(result.helper_runs, 0u);
        // 32 frames over 16 pixels.
        EXPECT_EQ(result.counts, std::vector<std::uint8_t>(side * side, 2));
    });
}

TEST(shared_fraction_counting, the_earliest_frame_that_fails_decides_whichever_thread_fails_first) {
    testing::run_within(std::chrono::seconds(30), [] {
        // The renderer's first run, frames 0 to 15, holds frame 9 until the
        // helper's runs of 16 to 19 and 20 to 23 have ended, the second in
        // the failure of frame 20.
        held_frames const frames(9, {9, 20}, 2);
        counted const result = count_shared(frames);
        EXPECT_NE(result.helper_runs, 0u);
        EXPECT_EQ(result.error, "frame 9");
    });
}

}  // namespace
}  // namespace nurvel
