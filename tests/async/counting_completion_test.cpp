/*
 * Checks counting_completion, which becomes ready after a set number of notify_done calls and
 * keeps the first error passed to it for get to rethrow. The early tests drive it from one thread
 * to fix its counting and error rules; the later ones put waiters and notifiers on separate
 * threads. Calls that could block run inside run_within, so a lost wake-up is held against a time
 * limit.
 */
#include <nurvel/completion.hpp>

#include "support/executor_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nurvel {
namespace {

using testing::get_thrown_object;
using testing::run_within;
using testing::time_limit;

// Each call makes a new exception object, so errors can be told apart by text and by identity.
std::exception_ptr make_error(std::string const& text) {
    return std::make_exception_ptr(std::runtime_error(text));
}

// No notification will ever arrive for a count of zero, so wait and get must return without one.
TEST(counting_completion, a_count_of_zero_is_ready_at_once) {
    counting_completion const done(0);
    EXPECT_TRUE(done.is_ready());
    run_within(time_limit, [&] {
        done.wait();
        EXPECT_NO_THROW(done.get());
    });
}

// An error counts as one notification and does not end the wait early: after two of three calls
// the completion is still pending, although "A" is already held.
TEST(counting_completion, keeps_the_first_error_and_rethrows_the_same_object) {
    counting_completion done(3);
    done.notify_done(nullptr);
    done.notify_done(make_error("A"));
    EXPECT_FALSE(done.is_ready());
    done.notify_done(make_error("B"));
    EXPECT_TRUE(done.is_ready());
    try {
        done.get();
        FAIL() << "get returned normally";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "A");
    }
    void const* const first = get_thrown_object(done);
    // Without this check, two null results would pass the comparison below.
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(get_thrown_object(done), first);
}

TEST(counting_completion, notifications_beyond_the_count_change_nothing) {
    counting_completion clean(1);
    clean.notify_done(nullptr);
    // Neither a late error nor a count below zero may turn a ready, clean
    // completion into a pending or failed one.
    clean.notify_done(make_error("late"));
    clean.notify_done(nullptr);
    EXPECT_TRUE(clean.is_ready());
    EXPECT_NO_THROW(clean.get());

    counting_completion failed(1);
    failed.notify_done(make_error("first"));
    failed.notify_done(make_error("second"));
    EXPECT_TRUE(failed.is_ready());
    try {
        failed.get();
        FAIL() << "get returned normally";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "first");
    }
}

TEST(counting_completion, wait_blocks_until_the_last_notification) {
    auto const done = std::make_shared<counting_completion>(2);
    done->notify_done(nullptr);
    EXPECT_FALSE(done->is_ready());
    std::atomic<bool> woke{false};
    run_within(time_limit, [&] {
        std::thread waiter([&] {
            done->wait();
            woke = true;
        });
        // A short pause gives a faulty wait the chance to return early; the
        // wake-up itself is not timed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The notifier starts only after this check, so a true flag means that wait returned
        // early. A waiter not yet scheduled also leaves it false, so a slow machine cannot fail
        // the test.
        EXPECT_FALSE(woke.load());
        std::thread notifier([&] { done->notify_done(nullptr); });
        notifier.join();
        waiter.join();
    });
    EXPECT_TRUE(woke.load());
    EXPECT_TRUE(done->is_ready());
}

// Both threads walk the completions in the same order with no handshake, so a notification may
// land before, during or after the matching wait. Building all completions beforehand keeps
// allocation out of the race.
TEST(counting_completion, a_waiter_racing_the_notifier_never_misses_the_wake_up) {
    constexpr int rounds = 100000;
    std::vector<std::unique_ptr<counting_completion>> completions;
    completions.reserve(rounds);
    for (int i = 0; i < rounds; ++i) completions.push_back(std::make_unique<counting_completion>(1));
    run_within(time_limit, [&] {
        std::thread waiter([&] {
            for (int i = 0; i < rounds; ++i) {
                // Alternating the calls exposes both wait and get to the race, as get must also
                // block until ready.
                if (i % 2 == 0) {
                    completions[i]->wait();
                } else {
                    completions[i]->get();
                }
            }
        });
        std::thread notifier([&] {
            for (int i = 0; i < rounds; ++i) completions[i]->notify_done(nullptr);
        });
        notifier.join();
        waiter.join();
    });
}

TEST(counting_completion, many_threads_notify_at_once_and_all_waiters_wake) {
    constexpr int threads = 8;
    constexpr int per_thread = 10000;
    counting_completion done(threads * per_thread);
    run_within(time_limit, [&] {
        std::vector<std::thread> waiters;
        // Waiters start before the notifiers so that they can already be blocked while the count
        // runs down from 80000.
        for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { done.wait(); });
        std::vector<std::thread> notifiers;
        for (int t = 0; t < threads; ++t) {
            notifiers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    // Each thread reports one error, at its call 5000, with its own number as
                    // text, so eight errors compete to be the first.
                    done.notify_done(i == per_thread / 2 ? make_error(std::to_string(t)) : nullptr);
                }
            });
        }
        for (std::thread& notifier : notifiers) notifier.join();
        for (std::thread& waiter : waiters) waiter.join();
    });
    EXPECT_TRUE(done.is_ready());
    try {
        done.get();
        FAIL() << "get returned normally";
    } catch (std::runtime_error const& error) {
        // Scheduling decides which error is kept, so any thread number from 0 to 7 is right.
        int const thread = std::stoi(error.what());
        EXPECT_TRUE(thread >= 0 && thread < threads) << error.what();
    }
}

}  // namespace
}  // namespace nurvel
