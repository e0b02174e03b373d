/*
 * Puts thread_pool_executor through submission order, wake-ups, errors, shutdown with work still
 * queued and heavy load. Tasks write to locals of the test by reference, so those locals must
 * outlive the tasks; the tests ensure it by waiting on a completion or by letting the pool's
 * destructor finish the queue. Results are read only after such a wait, which is also why some are
 * plain vectors without a lock. Tests that block on their workers do so inside run_within.
 */
#include <nurvel/executor.hpp>

#include "support/executor_test_support.hpp"
#include "support/sanitizer_detection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <latch>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nurvel {
namespace {

using testing::get_thrown_object;
using testing::make_task;
using testing::recording_notifier;
using testing::run_within;
using testing::time_limit;

// First, while the program has no other thread, so that forking is safe.
TEST(thread_pool_executor, a_constructor_that_can_not_start_every_worker_stops_the_others) {
    if (testing::built_with_a_sanitizer)
        GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
    // Empties the output buffers before the fork, so that the child does not start with a copy of
    // text still waiting to be printed.
    std::fflush(nullptr);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status only: 0 for an expected error, 1 if the pool was
    // made after all, 2 for another exception and 77 if no limit could be set. It leaves by _exit
    // so that it does not run the test program's own exit handlers on its copy.
    if (child == 0) {
        // Too little address space for the stacks of all the workers: some
        // start, then one fails, and the started ones must be joined before
        // the error leaves, or destroying them ends the program.
        rlimit const limit{1ull << 30, 1ull << 30};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(77);
        // Running short can show in two ways: a thread fails to start, which is a system_error, or
        // an allocation fails, which is a bad_alloc. Either is accepted.
        try {
            // With stacks of 8 MiB, a common default, 1 GiB has room for fewer than 128 threads,
            // far below the count asked for.
            thread_pool_executor const pool(100000);
            ::_exit(1);
        } catch (std::system_error const&) {
            ::_exit(0);
        } catch (std::bad_alloc const&) {
            ::_exit(0);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Destroying a thread that was not joined calls std::terminate, which ends the child by a
    // signal instead of an exit status; this is where it would show.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the address space can not be limited";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(thread_pool_executor, checks_its_worker_count) {
    try {
        thread_pool_executor const pool(0);
        FAIL() << "a pool without workers was made";
    } catch (std::invalid_argument const& error) {
        EXPECT_STREQ(error.what(), "thread_pool_executor: The worker count must be greater than zero.");
    }
    try {
        // All bits set is 2^64 - 1, more than a vector can hold, so the count is refused with a
        // length_error when room for the workers is reserved.
        thread_pool_executor const pool(~std::uint64_t{0});
        FAIL() << "a pool of every possible worker was made";
    } catch (std::length_error const& error) {
        EXPECT_STREQ(error.what(), "vector::reserve");
    }
    EXPECT_EQ(thread_pool_executor(4).get_worker_count(), 4u);
}

TEST(thread_pool_executor, refuses_a_null_task_or_notifier_and_runs_nothing) {
    std::atomic<bool> ran{false};
    {
        thread_pool_executor pool(2);
        struct case_ {
            bool with_task;
            bool with_notifier;
            char const* message;
        };
        // With both missing, the message about the task is expected, so the task is checked first.
        for (case_ const& c : {case_{false, false, "thread_pool_executor: The task must not be null."},
                               case_{false, true, "thread_pool_executor: The task must not be null."},
                               case_{true, false, "thread_pool_executor: The notifier must not be null."}}) {
            try {
                pool.submit(c.with_task ? make_task([&] { ran = true; }) : nullptr,
                            c.with_notifier ? std::make_shared<recording_notifier>() : nullptr);
                ADD_FAILURE() << "nothing was raised for " << c.message;
            } catch (std::invalid_argument const& error) {
                EXPECT_STREQ(error.what(), c.message);
            }
        }
    }
    // Checked after the block has ended the pool. Its destructor waits for submitted tasks, so a
    // task accepted by mistake would have run by now.
    EXPECT_FALSE(ran.load());
}

TEST(thread_pool_executor, one_worker_runs_tasks_one_at_a_time_in_submission_order) {
    constexpr int count = 10000;
    // Needs no lock: the single worker is the only writer, and the test reads it after the pool
    // has been destroyed.
    std::vector<int> order;
    order.reserve(count);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    run_within(time_limit, [&] {
        thread_pool_executor pool(1);
        auto const notifier = std::make_shared<recording_notifier>();
        for (int i = 0; i < count; ++i) {
            pool.submit(make_task([&, i] {
                            // fetch_add returns the count before the addition, so anything but 0
                            // means that another task was inside at the same time.
                            if (running.fetch_add(1) != 0) overlapped = true;
                            order.push_back(i);
                            running.fetch_sub(1);
                        }),
                        notifier);
        }
    });
    ASSERT_EQ(order.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(order[i], i);
    EXPECT_FALSE(overlapped.load());
}

TEST(thread_pool_executor, destruction_waits_for_every_submitted_task) {
    std::atomic<int> finished{0};
    // Lives outside the pool's scope so that it can be read after the destructor has returned.
    auto const notifier = std::make_shared<recording_notifier>();
    run_within(time_limit, [&] {
        thread_pool_executor pool(2);
        for (int i = 0; i < 8; ++i) {
            pool.submit(make_task([&] {
                            // Eight tasks of 20 ms on two workers take about 80 ms, so most are
                            // still waiting when the destructor begins.
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            ++finished;
                        }),
                        notifier);
        }
    });
    EXPECT_EQ(finished.load(), 8);
    // One entry per task, with a null error for success, so the size shows that each task was also
    // told.
    EXPECT_EQ(notifier->get_errors().size(), 8u);
}

TEST(thread_pool_executor, workers_run_tasks_concurrently) {
    run_within(time_limit, [&] {
        thread_pool_executor pool(2);
        auto const done = std::make_shared<counting_completion>(2);
        // Each task waits for the other: only two workers at once finish them.
        std::latch both(2);
        for (int i = 0; i < 2; ++i) pool.submit(make_task([&] { both.arrive_and_wait(); }), done);
        // The latch is declared after the pool and so destroyed before it. This wait keeps it
        // alive until both tasks are past it.
        done->get();
    });
}

TEST(thread_pool_executor, a_burst_of_tasks_wakes_every_sleeping_worker) {
    // Each round the workers have stopped, or are about to stop, looking for
    // work, and the submitter fills the queue faster than one of them wakes:
    // the tasks of a round wait for one another, so a round ends only if
    // every worker was woken for it. The pauses go from none to past the
    // time a worker keeps looking before it sleeps.
    struct case_ {
        std::uint64_t workers;
        std::chrono::microseconds pause;
        int rounds;
    };
    using std::chrono::microseconds;
    // The rows run from no pause to 2 ms; those with short pauses get more rounds, since hitting a
    // worker just as it goes to sleep is a matter of luck.
    for (case_ const& c : {case_{8, microseconds(2000), 20}, case_{8, microseconds(0), 200},
                           case_{8, microseconds(15), 200}, case_{8, microseconds(40), 200},
                           case_{3, microseconds(25), 200}, case_{2, microseconds(300), 100}}) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, pauses of " + std::to_string(c.pause.count()) + " us");
        run_within(time_limit, [&] {
            thread_pool_executor pool(c.workers);
            for (int round = 0; round < c.rounds; ++round) {
                std::this_thread::sleep_for(c.pause);
                auto const done = std::make_shared<counting_completion>(c.workers);
                // Sized to the worker count and made anew each round, as a latch can not be used
                // twice. It opens only when every worker has a task of this round in hand.
                std::latch all(static_cast<std::ptrdiff_t>(c.workers));
                for (std::uint64_t i = 0; i < c.workers; ++i)
                    pool.submit(make_task([&] { all.arrive_and_wait(); }), done);
                // Has to come before the end of the round, because the tasks refer to this round's
                // latch.
                done->get();
            }
        });
    }
}

TEST(thread_pool_executor, short_bursts_between_pauses_all_run) {
    // The workers go to sleep between bursts, or are on their way to it as a
    // burst comes: each burst must run whole, whatever its size against the
    // worker count, from one submitter or from several at once.
    struct case_ {
        std::uint64_t workers;
        int submitters;
    };
    // Sizes below, at and above the worker counts of the cases, up to bursts that keep a queue
    // behind every worker.
    constexpr int burst_sizes[] = {1, 2, 3, 7, 8, 9, 63, 64, 65, 200};
    for (case_ const& c : {case_{1, 1}, case_{2, 1}, case_{8, 1}, case_{3, 3}, case_{8, 4}}) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.submitters) + " submitters");
        run_within(time_limit, [&] {
            thread_pool_executor pool(c.workers);
            std::atomic<int> ran{0};
            int expected = 0;
            for (int round = 0; round < 300; ++round) {
                // The rounds go through the ten sizes in turn, so 300 rounds use each size 30
                // times.
                int const size = burst_sizes[round % std::size(burst_sizes)];
                // From nothing to a sleep long past a worker's search.
                std::this_thread::sleep_for(std::chrono::microseconds((round * 37) % 300));
                // Every submitter gives a full burst, so a size of 7 with three submitters waits
                // for 21 tasks.
                auto const done = std::make_shared<counting_completion>(static_cast<std::uint64_t>(size * c.submitters));
                std::vector<std::thread> submitters;
                // Starts at 1 because this thread submits a burst too; with one submitter no
                // further thread is made.
                for (int s = 1; s < c.submitters; ++s)
                    submitters.emplace_back([&] {
                        for (int i = 0; i < size; ++i) pool.submit(make_task([&] { ++ran; }), done);
                    });
                for (int i = 0; i < size; ++i) pool.submit(make_task([&] { ++ran; }), done);
                // The threads use this round's locals by reference and must be joined before they
                // are destroyed, or the program would be ended.
                for (std::thread& submitter : submitters) submitter.join();
                done->get();
                expected += size * c.submitters;
                // ran is never set back, so the sum of all rounds must fit exactly: a lost task
                // leaves it short, one that ran twice leaves it too high.
                ASSERT_EQ(ran.load(), expected) << "round " << round;
            }
        });
    }
}

TEST(thread_pool_executor, each_submitters_tasks_start_in_its_order) {
    // Several threads submit at once; the one worker starts the tasks as they
    // were taken, so each submitter's own must come in the order it gave.
    constexpr int submitters = 4;
    constexpr int each = 5000;
    // Only the pool's single worker appends here, so no lock is needed although four threads
    // submit.
    std::vector<int> started;
    started.reserve(submitters * each);
    run_within(time_limit, [&] {
        thread_pool_executor pool(1);
        auto const done = std::make_shared<counting_completion>(submitters * each);
        // Holds the submitters until all four are there, so that their submissions really overlap.
        std::latch go(submitters);
        std::vector<std::thread> threads;
        for (int s = 0; s < submitters; ++s)
            threads.emplace_back([&, s] {
                go.arrive_and_wait();
                for (int i = 0; i < each; ++i) {
                    // Packs submitter and place into one number: submitter 2 at place 17 gives 2 *
                    // 5000 + 17 = 10017, and dividing by 5000 gives back 2 with remainder 17.
                    int const tag = s * each + i;
                    pool.submit(make_task([&started, tag] { started.push_back(tag); }), done);
                }
            });
        for (std::thread& thread : threads) thread.join();
        done->get();
    });
    ASSERT_EQ(started.size(), static_cast<std::size_t>(submitters * each));
    // The place expected next from each submitter. How the four mix is left open; only a gap or a
    // swap within one submitter's tasks fails.
    std::vector<int> next(submitters, 0);
    for (int const tag : started) {
        int const s = tag / each;
        ASSERT_EQ(tag % each, next[s]) << "submitter " << s;
        ++next[s];
    }
}

TEST(thread_pool_executor, destruction_runs_the_tasks_still_queued) {
    // The workers are held while far more tasks than a handful queue up
    // behind them, and let go only once the pool is being destroyed, or about
    // to be: every queued task runs, in order on one worker, and is told.
    for (std::uint64_t const workers : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        constexpr int count = 1000;
        std::vector<std::atomic<int>> runs(count);
        std::vector<int> order;
        order.reserve(count);
        auto const notifier = std::make_shared<recording_notifier>();
        run_within(time_limit, [&] {
            // Declared outside the pool's block, because the held tasks wait on it while the
            // destructor is already running.
            std::latch gate(1);
            std::thread opener;
            {
                thread_pool_executor pool(workers);
                // One waiting task per worker, submitted first, so every worker is held before it
                // can reach the counted tasks.
                for (std::uint64_t i = 0; i < workers; ++i) pool.submit(make_task([&] { gate.wait(); }), notifier);
                for (int i = 0; i < count; ++i)
                    pool.submit(make_task([&, i] {
                                    ++runs[i];
                                    // Recorded for a single worker only: with three, the order is
                                    // not fixed and the unlocked vector would be written by
                                    // several threads at once.
                                    if (workers == 1) order.push_back(i);
                                }),
                                notifier);
                // Another thread has to open the gate, because this one goes on into the pool's
                // destructor and stays there until the held workers are free. The 20 ms give it
                // time to get there.
                opener = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    gate.count_down();
                });
            }
            opener.join();
        });
        for (int i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
        // The waiting tasks are told as well, which makes 1001 with one worker and 1003 with
        // three.
        EXPECT_EQ(notifier->get_errors().size(), count + workers);
        if (workers == 1) {
            ASSERT_EQ(order.size(), static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) ASSERT_EQ(order[i], i);
        }
    }
}

TEST(thread_pool_executor, a_task_is_destroyed_after_the_pool_released_its_notifier) {
    for (std::uint64_t const workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        constexpr int count = 300;
        // 0 means the task was never destroyed, 1 that its notifier was gone by then and 2 that
        // the notifier was still alive. Each task writes only its own element, so plain ints do
        // even with four workers.
        std::vector<int> released_first(count, 0);
        std::atomic<int> destroyed{0};
        run_within(time_limit, [&] {
            thread_pool_executor pool(workers);
            for (int i = 0; i < count; ++i) {
                auto notifier = std::make_shared<recording_notifier>();
                std::weak_ptr<recording_notifier> const watched = notifier;
                // The task throws, so the order is checked on the path where the notifier also has
                // an error to carry.
                pool.submit(make_task([] { throw 1; },
                                      [&, i, watched] {
                                          // The pool held the only share.
                                          released_first[i] = watched.expired() ? 1 : 2;
                                          ++destroyed;
                                      }),
                            std::move(notifier));
            }
        });
        EXPECT_EQ(destroyed.load(), count);
        for (int i = 0; i < count; ++i) ASSERT_EQ(released_first[i], 1) << i;
    }
}

TEST(thread_pool_executor, a_task_may_submit_to_its_own_pool) {
    run_within(time_limit, [&] {
        thread_pool_executor pool(1);
        // Counts the outer task and the one it submits.
        auto const done = std::make_shared<counting_completion>(2);
        // The only worker is busy with the outer task, so submit must not wait for the inner one
        // to run, or neither would ever finish.
        pool.submit(make_task([&] { pool.submit(make_task([] {}), done); }), done);
        done->get();
    });
}

// An exception that leaves a thread's function ends the program, so the worker has to stop what a
// notifier throws and go on with the queue.
TEST(thread_pool_executor, a_worker_outlives_a_notifier_that_throws) {
    class throwing_notifier final : public completion_notifier {
    public:
        void notify_done(std::exception_ptr) override { throw std::runtime_error("notifier"); }
    };
    run_within(time_limit, [&] {
        thread_pool_executor pool(1);
        // The notifier throws once after a task that succeeded and once after one that failed,
        // since the two outcomes could be handled apart.
        pool.submit(make_task([] {}), std::make_shared<throwing_notifier>());
        pool.submit(make_task([] { throw 1; }), std::make_shared<throwing_notifier>());
        // With a single worker this completes only if that same worker survived both notifiers.
        auto const done = std::make_shared<counting_completion>(1);
        pool.submit(make_task([] {}), done);
        done->get();
    });
}

TEST(thread_pool_executor, a_task_may_release_the_last_reference_to_its_pool) {
    std::atomic<bool> destroyed{false};
    auto const done = std::make_shared<counting_completion>(1);
    run_within(time_limit, [&] {
        auto pool = std::make_shared<thread_pool_executor>(2);
        std::latch released(1);
        std::shared_ptr<executor> held = pool;
        pool->submit(make_task(
                         [&released, held]() mutable {
                             released.wait();
                             // The pool's destructor runs here, on one of its workers.
                             held.reset();
                         },
                         [&] { destroyed = true; }),
                     done);
        pool.reset();
        released.count_down();
        done->get();
        // The task is destroyed after its notifier was told.
        while (!destroyed.load()) std::this_thread::yield();
    });
    EXPECT_TRUE(done->is_ready());
}

TEST(thread_pool_executor, a_pool_released_by_its_own_task_still_runs_what_was_queued_behind_it) {
    // With one worker, the worker that ended the pool is the only one left
    // to drain the queue; with more, the others drain it while it is let go.
    for (std::uint64_t const workers : {1u, 2u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        constexpr int behind = 500;
        std::atomic<int> ran{0};
        // The 500 queued tasks and the one in front of them, which waits on the latch, share this
        // completion, so it needs 501 calls.
        auto const done = std::make_shared<counting_completion>(behind + 1);
        run_within(time_limit, [&] {
            auto pool = std::make_shared<thread_pool_executor>(workers);
            std::latch queued(1);
            std::shared_ptr<executor> held = pool;
            pool->submit(make_task([&queued, held]() mutable {
                             queued.wait();
                             held.reset();
                         }),
                         done);
            // With one worker these pile up behind the waiting task; with more, the other workers
            // can start on them at once.
            for (int i = 0; i < behind; ++i) pool->submit(make_task([&] { ++ran; }), done);
            pool.reset();
            queued.count_down();
            done->get();
        });
        EXPECT_EQ(ran.load(), behind);
    }
}

// The parameter is the pool's worker count; the load itself is the same for each.
class pool_under_load : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(pool_under_load, every_task_runs_once_and_every_notifier_is_told_once) {
    constexpr int count = 100000;
    // One counter per task rather than a total, so that a task lost and another run twice can not
    // cancel out.
    std::vector<std::atomic<int>> runs(count);
    std::vector<std::atomic<int>> tells(count);
    auto const done = std::make_shared<counting_completion>(count);

    // Tells its own counter, then the shared completion.
    class forwarding_notifier final : public completion_notifier {
    public:
        forwarding_notifier(std::atomic<int>& tells, std::shared_ptr<counting_completion> done)
            : tells_(tells), done_(std::move(done)) {}
        // Counts before it forwards: once the shared completion is ready, every counter has been
        // raised. The counters are held by reference and so must outlive the pool.
        void notify_done(std::exception_ptr error) override {
            ++tells_;
            done_->notify_done(std::move(error));
        }

    private:
        std::atomic<int>& tells_;
        std::shared_ptr<counting_completion> done_;
    };

    run_within(time_limit, [&] {
        thread_pool_executor pool(GetParam());
        for (int i = 0; i < count; ++i) {
            pool.submit(make_task([&runs, i] {
                            ++runs[i];
                            // Of every twenty tasks one throws a runtime_error and one an int:
                            // task 40 throws the text "40" and task 50 the number 50. That makes
                            // 5000 errors of each type racing to be the first.
                            if (i % 20 == 0) throw std::runtime_error(std::to_string(i));
                            if (i % 20 == 10) throw i;
                        }),
                        std::make_shared<forwarding_notifier>(tells[i], done));
        }
        void const* const first = get_thrown_object(*done);
        EXPECT_NE(first, nullptr);
        // Asking twice must give the very same object, so the completion keeps one error and does
        // not replace it with a later one.
        EXPECT_EQ(get_thrown_object(*done), first);
        // With several workers it is not fixed which error comes first, so only its origin is
        // checked: a text divisible by 20, or a number that leaves 10.
        try {
            done->get();
        } catch (std::runtime_error const& error) {
            EXPECT_EQ(std::stoi(error.what()) % 20, 0) << error.what();
        } catch (int value) {
            EXPECT_EQ(value % 20, 10) << value;
        }
    });
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(runs[i].load(), 1) << i;
        ASSERT_EQ(tells[i].load(), 1) << i;
    }
}

// One worker takes the tasks in turn, while two and eight compete for the same queue.
INSTANTIATE_TEST_SUITE_P(worker_counts, pool_under_load, ::testing::Values(1u, 2u, 8u));

}  // namespace
}  // namespace nurvel
