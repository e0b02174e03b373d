#pragma once
// A function that a test sets to act at one point of a scratch's work, so
// that it can rename or change files there; called with a path or key, and
// empty for none. Internal.

#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace nurvel {

class scratch_test_hook {
public:
    void set(std::function<void(std::string const&)> hook) {
        std::lock_guard const lock(mutex_);
        hook_ = std::move(hook);
    }
    void call(std::string const& name) {
        std::function<void(std::string const&)> hook;
        {
            std::lock_guard const lock(mutex_);
            hook = hook_;
        }
        if (hook) hook(name);
    }

private:
    std::mutex mutex_;
    std::function<void(std::string const&)> hook_;
};

}  // namespace nurvel
