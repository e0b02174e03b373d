// A fraction's frames counted by the renderer and helpers at once add up
// to the counts of one thread, and the error raised is that of the earliest
// frame that failed, whichever thread met it first. The frames come from a
// stand-in timeline reader that holds the renderer's first run until
// helpers have counted, so that they take part on every run of the test.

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
// for a few seconds at most, until so many other runs have ended, or, given
// helper threads to wait for, until all have stopped helping. The other runs
// wait, as long at most, until so many of them have begun: helpers counting
// at once.
class held_frames final : public detector_event_frame_counting {
public:
    held_frames(std::uint64_t held_frame, std::vector<std::uint64_t> failing, std::uint64_t runs_awaited,
                std::uint64_t meeting_runs = 0, std::uint64_t helpers_awaited = 0)
        : held_frame_(held_frame),
          failing_(std::move(failing)),
          runs_awaited_(runs_awaited),
          meeting_runs_(meeting_runs),
          helpers_awaited_(helpers_awaited) {}

    void count_frames(std::uint64_t first, std::uint64_t end, detector_event_counter& counter) const override {
        bool const held = first <= held_frame_ && held_frame_ < end;
        {
            std::unique_lock lock(mutex_);
            if (held) {
                (void)changed_.wait_for(lock, std::chrono::seconds(5), [this] {
                    return helpers_awaited_ != 0 ? helpers_done_ >= helpers_awaited_ : other_runs_ >= runs_awaited_;
                });
            } else {
                ++begun_runs_;
                changed_.notify_all();
                (void)changed_.wait_for(lock, std::chrono::seconds(5),
                                        [this] { return begun_runs_ >= meeting_runs_; });
            }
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
                owner.changed_.notify_all();
            }
        } const ending{*this, held};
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

    // Told by each helper thread as it stops helping.
    void end_helper() const {
        {
            std::lock_guard const lock(mutex_);
            ++helpers_done_;
        }
        changed_.notify_all();
    }

private:
    std::uint64_t const held_frame_;
    std::vector<std::uint64_t> const failing_;
    std::uint64_t const runs_awaited_;
    std::uint64_t const meeting_runs_;
    std::uint64_t const helpers_awaited_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::uint64_t other_runs_ = 0;
    mutable std::uint64_t begun_runs_ = 0;
    mutable std::uint64_t helpers_done_ = 0;
};

struct counted {
    std::vector<std::uint8_t> counts;
    std::string error;
    std::uint64_t helper_runs = 0;
};

// The frames 0 to frame_count - 1 of the stand-in, by the renderer on this
// thread and helpers on threads of their own; by the renderer alone where
// there are none.
counted count_shared(held_frames const& frames, std::uint64_t frame_count, std::uint64_t helpers) {
    std::vector<std::uint64_t> const extents{side, side};
    std::vector<std::uint64_t> const divisors{1, 1};
    array_descriptor const layout = make_contiguous_array_descriptor(extents, numerical_type::uint8);
    counted result;
    // Stale values, which the counting must clear.
    result.counts.assign(side * side, 9);
    shared_fraction_counting sharing(frames, extents, divisors, extents, layout, result.counts.data(), nullptr, 0,
                                     frame_count, helpers != 0, helpers != 0);
    std::vector<std::thread> helping;
    for (std::uint64_t h = 0; h < helpers; ++h)
        helping.emplace_back([&] {
            // Until the renderer has taken its first run.
            while (sharing.get_work_left() == frame_count) std::this_thread::yield();
            while (sharing.help()) {
            }
            frames.end_helper();
        });
    try {
        sharing.count();
    } catch (std::exception const& error) {
        result.error = error.what();
    }
    for (std::thread& thread : helping) thread.join();
    result.helper_runs = frames.get_other_runs();
    return result;
}

// The renderer takes the first half of the frames, and the helpers take
// runs of 8 frames or more after it. Its first run is held until so many of
// theirs have ended, or until the helpers have all handed over their counts,
// so that they take part.
struct sharing_case {
    char const* name;
    std::uint64_t frames;
    std::uint64_t helpers;
    std::uint64_t held_frame;
    std::vector<std::uint64_t> failing;
    std::uint64_t runs_awaited;
    std::string error;
    // Helpers that count at once, each handing over counts of its own, the
    // later adding in the earlier's.
    std::uint64_t meeting_runs = 0;
};

TEST(shared_fraction_counting, counts_and_fails_on_many_threads_as_on_one) {
    std::vector<sharing_case> const cases{
        {"one helper", 32, 1, 0, {}, 1, ""},
        {"helpers that add up each other's counts", 96, 4, 0, {}, 0, "", 2},
        {"a helper's failure", 32, 1, 0, {20}, 1, "frame 20"},
        // The renderer's frame 9 fails after the helper's run of 24 to 31
        // has failed at 24.
        {"the renderer's failure after a later helper's", 32, 1, 9, {9, 24}, 2, "frame 9"},
        {"the earliest of the helpers' failures", 96, 4, 0, {70, 50}, 1, "frame 50"},
    };
    for (sharing_case const& c : cases) {
        SCOPED_TRACE(c.name);
        testing::run_within(std::chrono::seconds(30), [&] {
            held_frames const alone_frames(c.frames, c.failing, 0);
            counted const alone = count_shared(alone_frames, c.frames, 0);
            held_frames const shared_frames(c.held_frame, c.failing, c.runs_awaited, c.meeting_runs,
                                            c.meeting_runs != 0 ? c.helpers : 0);
            counted const shared = count_shared(shared_frames, c.frames, c.helpers);
            EXPECT_NE(shared.helper_runs, 0u);
            EXPECT_EQ(alone.error, c.error);
            EXPECT_EQ(shared.error, c.error);
            if (c.error.empty()) {
                // Every pixel gathers as many events.
                EXPECT_EQ(alone.counts, std::vector<std::uint8_t>(side * side, c.frames / (side * side)));
                EXPECT_EQ(shared.counts, alone.counts);
            }
        });
    }
}

}  // namespace
}  // namespace nurvel
