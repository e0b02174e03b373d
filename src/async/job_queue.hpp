#pragma once
// The thread pool's queue of jobs, first in, first out, in which a submitter
// and the workers never wait on one another's lock. Internal.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <nurvel/completion.hpp>
#include <nurvel/executor.hpp>

namespace nurvel {

// A moment's pause in a loop that waits on another thread: the processor
// does not speculate on through the loop, and a sibling hyperthread runs.
inline void pause_briefly() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

struct job {
    // Members are destroyed in reverse order: the share of the notifier is
    // released before the task is destroyed.
    std::unique_ptr<task> work;
    std::shared_ptr<completion_notifier> notifier;
};

// Fixed blocks of slots linked one after another: the submitters append under
// one mutex, the workers take from the front under another, and each slot
// tells by a flag of its own whether its job is in. The two sides meet only
// at that flag, at the link to a new block and at the counts of jobs put in
// and taken, so a submitter pushing a burst no longer queues behind workers
// taking what it pushed.
class job_queue {
public:
    // Raises std::bad_alloc where the first block can't be had.
    job_queue();
    job_queue(job_queue const&) = delete;
    job_queue& operator=(job_queue const&) = delete;
    ~job_queue();

    // Takes the job only once nothing can fail any more: where a new block
    // can't be had it raises std::bad_alloc, and the queue and the job are as
    // they were.
    void push(job&& item);
    // Moves the first job into item (which must be empty) and answers true,
    // or answers false where no job is in. Sees every job whose push happened
    // before it; one whose push runs at the same time it may miss.
    bool try_pop(job& item) noexcept;
    // Without a lock, for a worker to watch before it sleeps: false means
    // some job was in during the call; true may miss one just pushed.
    bool seems_empty() const noexcept {
        return front_.count.load(std::memory_order_relaxed) == back_.count.load(std::memory_order_acquire);
    }

private:
    struct block;

    // On lines of their own, so that the side that writes one doesn't take
    // the line the other side reads.
    struct alignas(64) end {
        std::mutex mutex;
        block* at = nullptr;
        std::uint32_t index = 0;
        // The jobs put in, or taken, so far; written under the mutex.
        std::atomic<std::uint64_t> count{0};
    };

    end back_;
    end front_;
};

}  // namespace nurvel
