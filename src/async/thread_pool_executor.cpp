#include <nurvel/executor.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace nurvel {
namespace {

// Takes the mutex, trying a moment before sleeping on it. The submitter and
// the workers hold it only to move one job in or out, but with a burst of
// short tasks they meet there all the time, and a thread that sleeps on it
// may wake to find its processor taken by another: where the scheduler puts
// a woken thread back where it last ran, the submitter was seen to wait a
// whole time slice behind a worker.
void lock_trying_first(std::mutex& mutex) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (mutex.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    mutex.lock();
}

struct job {
    // Members are destroyed in reverse order: the share of the notifier is
    // released before the task is destroyed.
    std::unique_ptr<task> work;
    std::shared_ptr<completion_notifier> notifier;
};

}  // namespace

class thread_pool_executor::implementation {
public:
    // Not noexcept: the queue allocates as it is built, and a failure must
    // leave as std::bad_alloc, not end the program.
    explicit implementation(std::uint64_t count) : worker_count(count) {}

    // Takes jobs until stopping is set and none is left.
    void work() {
        for (;;) {
            job next;
            bool more;
            {
                lock_trying_first(mutex);
                std::unique_lock lock(mutex, std::adopt_lock);
                condition.wait(lock, [this] { return stopping || !jobs.empty(); });
                if (jobs.empty()) return;
                next = std::move(jobs.front());
                jobs.pop_front();
                more = !jobs.empty();
            }
            // Submit wakes a worker only for a job put into an empty queue;
            // the worker that takes a job and leaves others wakes the next
            // one, so the submitter makes one wake-up per burst, not per job.
            if (more) condition.notify_one();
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
            std::lock_guard lock(mutex);
            stopping = true;
        }
        condition.notify_all();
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
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<job> jobs;
    bool stopping = false;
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
    bool was_empty;
    {
        lock_trying_first(implementation_->mutex);
        std::lock_guard lock(implementation_->mutex, std::adopt_lock);
        was_empty = implementation_->jobs.empty();
        implementation_->jobs.push_back(job{std::move(task), std::move(notifier)});
    }
    if (was_empty) implementation_->condition.notify_one();
}

}  // namespace nurvel
