#include "job_queue.hpp"

#include <new>
#include <utility>

namespace nurvel {
namespace {

// Takes the mutex, trying a moment before sleeping on it. Each side holds
// its mutex only to move one job in or out, and with several submitters, or
// several workers, they meet there often; a thread that sleeps on it may wake
// to find its processor taken by another, and wait a whole time slice.
void lock_trying_first(std::mutex& mutex) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (mutex.try_lock()) return;
        pause_briefly();
    }
    mutex.lock();
}

// 64 jobs take 2 KiB: one allocation per 64 submissions, and an idle pool
// keeps no more than that.
constexpr std::uint32_t block_slots = 64;

}  // namespace

struct job_queue::block {
    struct slot {
        job value;
        // Stored with release once the job is in; the worker that loads it
        // with acquire sees the job whole.
        std::atomic<bool> ready{false};
    };

    slot slots[block_slots];
    // Stored with release once, by the submitter that fills the first slot;
    // a worker that loads it with acquire may go on to that block.
    std::atomic<block*> next{nullptr};
};

job_queue::job_queue() {
    block* const first = new block;
    back_.at = first;
    front_.at = first;
}

job_queue::~job_queue() {
    for (block* at = front_.at; at != nullptr;) {
        block* const next = at->next.load(std::memory_order_relaxed);
        delete at;
        at = next;
    }
}

void job_queue::push(job&& item) {
    lock_trying_first(back_.mutex);
    std::lock_guard lock(back_.mutex, std::adopt_lock);
    if (back_.index == block_slots) {
        // Allocated before anything changes, so that a failure leaves the
        // queue as it was. Once linked, the block behind is the workers'
        // alone: they free it when they have taken its last job.
        block* const fresh = new block;
        back_.at->next.store(fresh, std::memory_order_release);
        back_.at = fresh;
        back_.index = 0;
    }
    block::slot& slot = back_.at->slots[back_.index];
    slot.value = std::move(item);
    slot.ready.store(true, std::memory_order_release);
    ++back_.index;
    back_.count.store(back_.count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool job_queue::try_pop(job& item) noexcept {
    // Freed after the mutex is let go, for the next worker not to wait on it.
    std::unique_ptr<block> spent;
    lock_trying_first(front_.mutex);
    std::lock_guard lock(front_.mutex, std::adopt_lock);
    if (front_.index == block_slots) {
        // A block whose every job was taken is kept until the next one is
        // linked: the submitter still writes the link into it until then.
        block* const next = front_.at->next.load(std::memory_order_acquire);
        if (next == nullptr) return false;
        spent.reset(front_.at);
        front_.at = next;
        front_.index = 0;
    }
    block::slot& slot = front_.at->slots[front_.index];
    if (!slot.ready.load(std::memory_order_acquire)) return false;
    item = std::move(slot.value);
    ++front_.index;
    front_.count.store(front_.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
}

}  // namespace nurvel
