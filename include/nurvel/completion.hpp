#pragma once
// What a caller of asynchronous work waits on, what an executor tells when a
// task has ended, and the completion that becomes ready after a fixed number
// of ended tasks.

#include <cstdint>
#include <exception>
#include <memory>

#include <nurvel/export.hpp>

namespace nurvel {

class NURVEL_API completion {
public:
    virtual ~completion();
    // Returns once the completion is ready.
    virtual void wait() const = 0;
    // Whether it is ready now, without blocking.
    virtual bool is_ready() const = 0;
    // Waits, then rethrows the error the completion holds, if any.
    virtual void get() const = 0;
};

class NURVEL_API completion_notifier {
public:
    virtual ~completion_notifier();
    // One task has ended; error is null when it returned, its exception when
    // it threw.
    virtual void notify_done(std::exception_ptr error) = 0;
};

// Ready after as many notifications as its count, keeping the first error
// notified; every get rethrows that same exception object.
class NURVEL_API counting_completion final : public completion, public completion_notifier {
public:
    // A count of 0 is ready at once.
    explicit counting_completion(std::uint64_t count);
    counting_completion(counting_completion const&) = delete;
    counting_completion& operator=(counting_completion const&) = delete;
    ~counting_completion() override;

    void wait() const override;
    bool is_ready() const override;
    void get() const override;
    // Notifications beyond the count are ignored: a ready completion stays
    // ready and keeps the error it had.
    void notify_done(std::exception_ptr error) override;

private:
    class implementation;
    std::unique_ptr<implementation> implementation_;
};

}  // namespace nurvel
