// A helper on a file's board waits for work only while a run is read whose
// reads may still post some: it helps what a run posts while it waits, and
// stops waiting once every run in flight has told that it posts no more,
// though the runs have not ended (their reads copy out what they counted),
// and never for a run of its own thread. The run is read on a thread of its
// own, each step bounded in time. Threads offered to a board are lent
// once, as soon as its reads tell that they post work, and never after
// they were withdrawn.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/shared_work_board.hpp"
#include "support/executor_test_support.hpp"

namespace nurvel {
namespace {

// Work of one piece, taken by the first helper that comes.
class one_piece final : public shareable_work {
public:
    std::uint64_t get_work_left() const noexcept override { return taken_.load() ? 0 : 1; }
    bool help() noexcept override {
        if (taken_.exchange(true)) return false;
        helper_ = std::this_thread::get_id();
        return true;
    }
    bool is_taken() const noexcept { return taken_.load(); }
    std::thread::id get_helper() const noexcept { return helper_; }

private:
    std::atomic<bool> taken_{false};
    std::thread::id helper_;
};

// What the reading thread and the helper tell each other, each wait of a
// few seconds at most.
struct steps {
    std::mutex mutex;
    std::condition_variable changed;
    bool begun = false;
    bool helper_returned = false;

    void set(bool& step) {
        {
            std::lock_guard const lock(mutex);
            step = true;
        }
        changed.notify_all();
    }
    void wait_for(bool const& step) {
        std::unique_lock lock(mutex);
        (void)changed.wait_for(lock, std::chrono::seconds(5), [&] { return step; });
    }
};

TEST(shared_work_board, a_helper_stops_waiting_once_the_runs_in_flight_post_no_more) {
    // Where interrupted, the run's read begins and ends a run on another
    // board on its thread before it ends its posting, as a read that loads
    // another file does.
    for (bool const interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "alone");
        testing::run_within(std::chrono::seconds(30), [interrupted] {
            shared_work_board board;
            board.expect_work();
            steps told;
            std::atomic<bool> run_ended{false};
            std::thread reading([&] {
                {
                    shared_work_run const run(board);
                    if (interrupted) {
                        shared_work_board other;
                        other.expect_work();
                        shared_work_run const nested(other);
                    }
                    board.end_posting();
                    told.set(told.begun);
                    // Still copying out, until the helper has returned.
                    told.wait_for(told.helper_returned);
                    run_ended = true;
                }
            });
            told.wait_for(told.begun);
            board.help();
            bool const ended_before_return = run_ended.load();
            told.set(told.helper_returned);
            reading.join();
            EXPECT_FALSE(ended_before_return);
        });
    }
}

// An executor may run a helper inside submit, on the thread of the run that
// lends it: the helper helps what is posted and waits for no run of its own
// thread, whose reads can post nothing until it returns.
TEST(shared_work_board, a_helper_waits_for_no_run_of_its_own_thread) {
    testing::run_within(std::chrono::seconds(30), [] {
        shared_work_board board;
        board.expect_work();
        auto const work = std::make_shared<one_piece>();
        shared_work_run const run(board);
        board.post(work);
        board.help();
        board.withdraw(*work);
        EXPECT_TRUE(work->is_taken());
    });
}

TEST(shared_work_board, a_helper_waits_for_and_helps_what_a_run_in_flight_posts) {
    testing::run_within(std::chrono::seconds(30), [] {
        shared_work_board board;
        board.expect_work();
        steps told;
        auto const work = std::make_shared<one_piece>();
        std::thread reading([&] {
            shared_work_run const run(board);
            told.set(told.begun);
            board.post(work);
            // Until the helper has taken it, or a few seconds.
            for (int i = 0; i < 5000 && !work->is_taken(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            board.withdraw(*work);
            board.end_posting();
        });
        told.wait_for(told.begun);
        board.help();
        reading.join();
        EXPECT_TRUE(work->is_taken());
        EXPECT_EQ(work->get_helper(), std::this_thread::get_id());
    });
}

// Lends by counting.
class counted_lender final : public shared_work_lender {
public:
    void lend() noexcept override { ++lent; }
    int lent = 0;
};

// Work expected before the offer (a reader made as its file was opened),
// after it (one an earlier load made, told by a read), both, or told after
// the offer was withdrawn.
TEST(shared_work_board, offered_threads_are_lent_once_when_work_is_first_expected) {
    struct offer_case {
        char const* name;
        bool expected_before;
        bool expected_after;
        bool withdrawn_before_expected;
        int lent;
    };
    for (offer_case const c : {offer_case{"expected before", true, false, false, 1},
                               offer_case{"expected after", false, true, false, 1},
                               offer_case{"expected before and after", true, true, false, 1},
                               offer_case{"never expected", false, false, false, 0},
                               offer_case{"withdrawn first", false, true, true, 0}}) {
        SCOPED_TRACE(c.name);
        shared_work_board board;
        counted_lender lender;
        if (c.expected_before) board.expect_work();
        board.offer(lender);
        if (c.withdrawn_before_expected) board.withdraw(lender);
        if (c.expected_after) {
            board.expect_work();
            board.expect_work();
        }
        board.withdraw(lender);
        board.expect_work();
        EXPECT_EQ(lender.lent, c.lent);
    }
}

}  // namespace
}  // namespace nurvel
