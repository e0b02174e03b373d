#include <nurvel/executor.hpp>

#include <stdexcept>
#include <utility>

namespace nurvel {

synchronous_executor::~synchronous_executor() = default;

void synchronous_executor::submit(std::unique_ptr<task> task, std::shared_ptr<completion_notifier> notifier) {
    if (!task) throw std::invalid_argument("synchronous_executor: The task must not be null.");
    if (!notifier) throw std::invalid_argument("synchronous_executor: The notifier must not be null.");
    std::exception_ptr error;
    try {
        task->run();
    } catch (...) {
        error = std::current_exception();
    }
    // The notifier runs on the caller's thread, so what it throws is the
    // caller's to see; the task is destroyed on the way out either way.
    notifier->notify_done(std::move(error));
    notifier.reset();
    task.reset();
}

}  // namespace nurvel
