#pragma once
// Executors run tasks, each exactly once, and then tell the task's notifier
// that it has ended: at once on the caller's thread, or on a fixed pool of
// worker threads in the order of submission.

#include <cstdint>
#include <memory>

#include <nurvel/completion.hpp>
#include <nurvel/export.hpp>

namespace nurvel {

class NURVEL_API task {
public:
    virtual ~task();
    // Whatever it throws is caught by the executor and handed to the notifier.
    virtual void run() = 0;
};

class NURVEL_API executor {
public:
    virtual ~executor();
    // Takes the task as its sole owner; runs it once, tells the notifier
    // once after the run, and destroys the task after that.
    virtual void submit(std::unique_ptr<task> task, std::shared_ptr<completion_notifier> notifier) = 0;
};

// Runs every task inside submit, on the calling thread.
class NURVEL_API synchronous_executor final : public executor {
public:
    synchronous_executor() noexcept = default;
    ~synchronous_executor() override;

    // The task's error goes to the notifier, never to the caller.
    void submit(std::unique_ptr<task> task, std::shared_ptr<completion_notifier> notifier) override;
};

// A fixed number of worker threads taking tasks first in, first out from one
// queue. Destruction runs every task already submitted before it returns.
class NURVEL_API thread_pool_executor final : public executor {
public:
    explicit thread_pool_executor(std::uint64_t worker_count);
    thread_pool_executor(thread_pool_executor const&) = delete;
    thread_pool_executor& operator=(thread_pool_executor const&) = delete;
    ~thread_pool_executor() override;

    std::uint64_t get_worker_count() const noexcept;

    // Never waits for a task and never runs one itself.
    void submit(std::unique_ptr<task> task, std::shared_ptr<completion_notifier> notifier) override;

private:
    class implementation;
    // Shared with the workers, so that a worker whose task drops the last
    // reference to the pool can still finish its loop.
    std::shared_ptr<implementation> implementation_;
};

}  // namespace nurvel
