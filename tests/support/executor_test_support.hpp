#pragma once
// Helpers of the executor and completion tests: a time limit on whatever
// might hang, and tasks and notifiers that record what happened to them.

#include <nurvel/completion.hpp>
#include <nurvel/executor.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace nurvel::testing {

// Runs the body on a thread of its own and ends the test program when it has
// not finished in time, so that a hang fails the run instead of stalling it.
// What the body throws is rethrown here.
inline void run_within(std::chrono::seconds limit, std::function<void()> const& body) {
    std::promise<void> finished;
    std::future<void> result = finished.get_future();
    std::thread runner([&] {
        try {
            body();
            finished.set_value();
        } catch (...) {
            finished.set_exception(std::current_exception());
        }
    });
    if (result.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s: did not finish within %lld seconds\n",
                     ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }
    runner.join();
    result.get();
}

inline constexpr std::chrono::seconds time_limit{60};

// Runs the body on that many threads, each given its number, all let go at
// once, within the time limit.
inline void run_threads_together(int count, std::function<void(int)> const& body) {
    run_within(time_limit, [&] {
        std::atomic<int> waiting{count};
        std::vector<std::thread> threads;
        for (int t = 0; t < count; ++t)
            threads.emplace_back([&, t] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                body(t);
            });
        for (auto& thread : threads) thread.join();
    });
}

// A task that runs a function.
class function_task final : public task {
public:
    explicit function_task(std::function<void()> work, std::function<void()> on_destroy = {})
        : work_(std::move(work)), on_destroy_(std::move(on_destroy)) {}
    ~function_task() override {
        if (on_destroy_) on_destroy_();
    }
    void run() override { work_(); }

private:
    std::function<void()> work_;
    std::function<void()> on_destroy_;
};

inline std::unique_ptr<task> make_task(std::function<void()> work, std::function<void()> on_destroy = {}) {
    return std::make_unique<function_task>(std::move(work), std::move(on_destroy));
}

// Keeps every error it is told, in the order told.
class recording_notifier final : public completion_notifier {
public:
    void notify_done(std::exception_ptr error) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(std::move(error));
    }
    std::vector<std::exception_ptr> get_errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::exception_ptr> errors_;
};

// The address of the exception that the completion's get rethrows, null when
// it throws none; equal addresses mean the same exception object.
inline void const* get_thrown_object(completion const& done) {
    try {
        done.get();
    } catch (std::exception const& error) {
        return &error;
    } catch (int const& value) {
        return &value;
    } catch (...) {
        ADD_FAILURE() << "an unexpected type was thrown";
    }
    return nullptr;
}

}  // namespace nurvel::testing
