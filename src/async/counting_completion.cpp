#include <nurvel/completion.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace nurvel {

class counting_completion::implementation {
public:
    explicit implementation(std::uint64_t count) noexcept : remaining(count) {}

    std::atomic<std::uint64_t> remaining;
    std::mutex mutex;
    std::condition_variable condition;
    std::exception_ptr error;
};

counting_completion::counting_completion(std::uint64_t count)
    : implementation_(std::make_unique<implementation>(count)) {}

counting_completion::~counting_completion() = default;

void counting_completion::wait() const {
    std::unique_lock lock(implementation_->mutex);
    implementation_->condition.wait(lock, [this] { return implementation_->remaining.load() == 0; });
}

bool counting_completion::is_ready() const { return implementation_->remaining.load() == 0; }

void counting_completion::get() const {
    wait();
    std::exception_ptr error;
    {
        std::lock_guard lock(implementation_->mutex);
        error = implementation_->error;
    }
    if (error) std::rethrow_exception(error);
}

void counting_completion::notify_done(std::exception_ptr error) {
    implementation& state = *implementation_;
    if (error) {
        std::lock_guard lock(state.mutex);
        // Once ready, the completion keeps the error its waiters may
        // already have seen, or their lack of one.
        if (!state.error && state.remaining.load() != 0) state.error = std::move(error);
    }
    // Counted down only while above zero, so that a notification beyond the
    // count leaves a ready completion ready instead of wrapping around.
    std::uint64_t current = state.remaining.load();
    while (current != 0 && !state.remaining.compare_exchange_weak(current, current - 1)) {
    }
    if (current == 1) {
        // Taking the mutex keeps a waiter that has just seen the count above
        // zero from missing the wake-up as it goes to sleep.
        std::lock_guard lock(state.mutex);
        state.condition.notify_all();
    }
}

}  // namespace nurvel
