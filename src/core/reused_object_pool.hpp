#pragma once
// Objects that calls at once each take one of for their work and give back
// when it ends (the decoders of a TIFF reader, the buffers of an EER
// reader's counting), so that calls one after another keep reusing the one
// last given back and calls at once never wait for one another's. The pool
// keeps every object made, no more than the calls ever in flight at once.
// Internal.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace nurvel {

template <class object>
class reused_object_pool {
public:
    // An object taken from the pool, given back as the lease goes.
    class lease {
    public:
        lease(reused_object_pool& pool, std::unique_ptr<object> taken) noexcept
            : pool_(pool), object_(std::move(taken)) {}
        lease(lease const&) = delete;
        lease& operator=(lease const&) = delete;
        ~lease() { pool_.give_back(std::move(object_)); }

        object& operator*() const noexcept { return *object_; }
        object* operator->() const noexcept { return object_.get(); }

    private:
        reused_object_pool& pool_;
        std::unique_ptr<object> object_;
    };

    reused_object_pool() = default;
    reused_object_pool(reused_object_pool const&) = delete;
    reused_object_pool& operator=(reused_object_pool const&) = delete;

    // Puts an object made elsewhere into the pool.
    void add(std::unique_ptr<object> made) {
        std::lock_guard const lock(mutex_);
        idle_.reserve(made_ + 1);
        idle_.push_back(std::move(made));
        ++made_;
    }

    // The object last given back, or one that make makes (without the
    // pool's lock) when every object is taken.
    template <class making>
    lease take(making&& make) {
        {
            std::lock_guard const lock(mutex_);
            if (auto taken = take_idle()) return lease(*this, std::move(taken));
        }
        std::unique_ptr<object> made = make();
        std::lock_guard const lock(mutex_);
        // Room for every object made to be given back without an
        // allocation, reserved under the lock that counts this one: calls
        // that make theirs at once would each reserve for the same count.
        idle_.reserve(made_ + 1);
        ++made_;
        return lease(*this, std::move(made));
    }

    // The object last given back, waiting for one while every object is
    // taken.
    lease wait_for_idle() {
        std::unique_lock lock(mutex_);
        given_back_.wait(lock, [this] { return !idle_.empty(); });
        return lease(*this, take_idle());
    }

private:
    std::unique_ptr<object> take_idle() noexcept {
        if (idle_.empty()) return nullptr;
        std::unique_ptr<object> taken = std::move(idle_.back());
        idle_.pop_back();
        return taken;
    }

    void give_back(std::unique_ptr<object> taken) noexcept {
        {
            std::lock_guard const lock(mutex_);
            idle_.push_back(std::move(taken));
        }
        given_back_.notify_one();
    }

    mutable std::mutex mutex_;
    std::condition_variable given_back_;
    std::vector<std::unique_ptr<object>> idle_;
    std::size_t made_ = 0;
};

}  // namespace nurvel
