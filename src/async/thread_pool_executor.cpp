#include <nurvel/executor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "job_queue.hpp"

namespace nurvel {

// A worker that finds the queue empty searches it for a few microseconds,
// then sleeps on a mutex and condition of their own. A submitter wakes a
// sleeper only while no worker searches; a searcher that finds a job and
// was the last one to search wakes a sleeper in its place where jobs are
// left. A submitter that woke a sleeper for each job instead was seen to
// spend a system call on every submission once the workers ran short
// tasks faster than it submitted them, and the slower it submitted, the
// emptier the workers found the queue: ten times slower than one lock.
//
// No job is left waiting while workers sleep, and no wake-up is lost.
// Counting itself in or out of the searching and idle counts, a worker issues
// a sequentially consistent fence before it looks at the queue; a submitter
// issues one after its push, before it reads the counts. Of two such fences
// one comes first in their single total order, so either the worker's look
// sees the job, or the submitter sees the count as it was before the worker's
// change. So a submitter that sees a searcher leaves the job to whichever
// worker next brings the searching count to zero: that worker looks after its
// fence, and takes the job, or wakes a sleeper for it. One that sees no
// searcher but a sleeper takes the sleep mutex, which a worker holds from
// counting itself idle until it waits, and wakes one; the woken worker counts
// as searching from the moment it is chosen, and looks after waking under
// the mutex that the submitter let go after its push.
class thread_pool_executor::implementation {
public:
    // Not noexcept: the queue allocates its first block as it is built, and a
    // failure must leave as std::bad_alloc, not end the program.
    explicit implementation(std::uint64_t count) : worker_count(count) {}

    void submit(job&& item) {
        jobs.push(std::move(item));
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (searching.load(std::memory_order_relaxed) == 0 && idle.load(std::memory_order_relaxed) != 0) wake_one();
    }

    // Takes jobs until stopping is set and none is left.
    void work() {
        for (;;) {
            job next;
            if (!jobs.try_pop(next)) {
                searching.fetch_add(1, std::memory_order_relaxed);
                if (!search(next)) return;
            }
            std::exception_ptr error;
            try {
                next.work->run();
            } catch (...) {
                error = std::current_exception();
            }
            // A notifier that throws has nobody on this thread to tell; the
            // worker drops its error and goes on with the next job.
            try {
                next.notifier->notify_done(std::move(error));
            } catch (...) {
            }
            next.notifier.reset();
            next.work.reset();
        }
    }

    // Lets the workers drain the queue and waits for those that can be
    // waited for: a worker whose own task ends the pool can't join itself,
    // so it is let go, and finishes its loop on its share of this state.
    void stop() noexcept {
        {
            std::lock_guard lock(sleep_mutex);
            stopping = true;
        }
        wake.notify_all();
        std::thread::id const self = std::this_thread::get_id();
        for (std::thread& worker : workers) {
            if (worker.get_id() == self) {
                worker.detach();
            } else {
                worker.join();
            }
        }
    }

    std::uint64_t const worker_count;
    std::vector<std::thread> workers;
    job_queue jobs;

private:
    // Less than a sleep and a wake-up take here, which is what a searcher
    // that finds a job saves.
    static constexpr std::chrono::microseconds search_time{20};

    // Entered counted as searching. Answers true with a job in next, or false
    // once the pool stops with nothing left to take.
    bool search(job& next) {
        for (;;) {
            if (look_for_a_while(next)) {
                if (searching.fetch_sub(1, std::memory_order_relaxed) == 1) {
                    std::atomic_thread_fence(std::memory_order_seq_cst);
                    if (!jobs.seems_empty() && idle.load(std::memory_order_relaxed) != 0) wake_one();
                }
                return true;
            }
            switch (sleep(next)) {
            case awoken::with_job: return true;
            case awoken::to_search: break;
            case awoken::to_stop: return false;
            }
        }
    }

    bool look_for_a_while(job& next) noexcept {
        auto const until = std::chrono::steady_clock::now() + search_time;
        do {
            for (int i = 0; i < 16; ++i) {
                if (!jobs.seems_empty() && jobs.try_pop(next)) return true;
                pause_briefly();
            }
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    enum class awoken { with_job, to_search, to_stop };

    // Entered counted as searching, and left so only for to_search.
    awoken sleep(job& next) {
        bool wake_another = false;
        {
            std::unique_lock lock(sleep_mutex);
            // Relaxed, as the fence orders both before the look.
            searching.fetch_sub(1, std::memory_order_relaxed);
            idle.fetch_add(1, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            for (;;) {
                if (jobs.try_pop(next)) {
                    idle.fetch_sub(1, std::memory_order_relaxed);
                    // This worker may have been the searcher a submitter left
                    // a job to, which takes an earlier one.
                    wake_another = searching.load(std::memory_order_relaxed) == 0 && !jobs.seems_empty() &&
                                   choose_one_to_wake();
                    break;
                }
                if (stopping) {
                    idle.fetch_sub(1, std::memory_order_relaxed);
                    return awoken::to_stop;
                }
                wake.wait(lock);
                // Whichever worker wakes first takes the wake-up, and the one
                // it was meant for stays counted idle. One woken for no
                // reason, or by stop, is still counted idle behind the fence
                // it passed, and looks again.
                if (woken != 0) {
                    --woken;
                    return awoken::to_search;
                }
            }
        }
        if (wake_another) wake.notify_one();
        return awoken::with_job;
    }

    // Under sleep_mutex. The worker chosen counts as searching at once, so
    // that the jobs that come while it wakes don't wake others.
    bool choose_one_to_wake() noexcept {
        if (idle.load(std::memory_order_relaxed) == 0) return false;
        idle.fetch_sub(1, std::memory_order_relaxed);
        searching.fetch_add(1, std::memory_order_relaxed);
        ++woken;
        return true;
    }

    void wake_one() {
        {
            std::lock_guard lock(sleep_mutex);
            if (!choose_one_to_wake()) return;
        }
        // After the mutex is let go, so that the worker doesn't wake only to
        // wait on it.
        wake.notify_one();
    }

    // Each on a line of its own: every submission reads them, and every
    // worker that runs out of jobs writes them.
    alignas(64) std::atomic<std::uint64_t> searching{0};
    alignas(64) std::atomic<std::uint64_t> idle{0};
    // Under sleep_mutex: the workers chosen to wake that have not yet woken,
    // and whether the pool stops.
    alignas(64) std::uint64_t woken = 0;
    bool stopping = false;
    std::mutex sleep_mutex;
    std::condition_variable wake;
};

thread_pool_executor::thread_pool_executor(std::uint64_t worker_count) {
    if (worker_count == 0) {
        throw std::invalid_argument("thread_pool_executor: The worker count must be greater than zero.");
    }
    auto state = std::make_shared<implementation>(worker_count);
    state->workers.reserve(worker_count);
    try {
        for (std::uint64_t i = 0; i < worker_count; ++i) {
            state->workers.emplace_back([state] { state->work(); });
        }
    } catch (...) {
        // The workers already started hold the state; they must be gone
        // before the error leaves, or they would wait for jobs forever.
        state->stop();
        throw;
    }
    implementation_ = std::move(state);
}

thread_pool_executor::~thread_pool_executor() { implementation_->stop(); }

std::uint64_t thread_pool_executor::get_worker_count() const noexcept { return implementation_->worker_count; }

void thread_pool_executor::submit(std::unique_ptr<task> task, std::shared_ptr<completion_notifier> notifier) {
    if (!task) throw std::invalid_argument("thread_pool_executor: The task must not be null.");
    if (!notifier) throw std::invalid_argument("thread_pool_executor: The notifier must not be null.");
    implementation_->submit(job{std::move(task), std::move(notifier)});
}

}  // namespace nurvel
