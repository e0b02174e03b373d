#include "core/shared_work_board.hpp"

#include <algorithm>
#include <utility>

namespace nurvel {
namespace {

thread_local shared_work_board* current_board = nullptr;
// The innermost run the calling thread reads, null outside any.
thread_local shared_work_run* innermost_run = nullptr;

}  // namespace

void shared_work_board::expect_work() noexcept {
    shared_work_lender* lender;
    {
        std::lock_guard const lock(mutex_);
        expects_work_ = true;
        lender = std::exchange(lender_, nullptr);
    }
    // Outside the lock: an executor may run a helper inside submit.
    if (lender != nullptr) lend_beside_runs(*lender);
}

void shared_work_board::offer(shared_work_lender& lender) noexcept {
    {
        std::lock_guard const lock(mutex_);
        if (!expects_work_) {
            lender_ = &lender;
            return;
        }
    }
    lend_beside_runs(lender);
}

void shared_work_board::lend_beside_runs(shared_work_lender& lender) noexcept {
    std::uint64_t aside = 0;
    for (shared_work_run* run = innermost_run; run != nullptr; run = run->interrupted_) {
        if (&run->board_ != this || !std::exchange(run->posting_, false)) continue;
        run->aside_ = true;
        ++aside;
    }
    if (aside != 0) count_posting_ends(aside);
    lender.lend();
    if (aside == 0) return;
    for (shared_work_run* run = innermost_run; run != nullptr; run = run->interrupted_)
        if (&run->board_ == this && std::exchange(run->aside_, false)) run->posting_ = true;
    std::lock_guard const lock(mutex_);
    runs_ += aside;
}

void shared_work_board::withdraw(shared_work_lender const& lender) noexcept {
    std::lock_guard const lock(mutex_);
    if (lender_ == &lender) lender_ = nullptr;
}

void shared_work_board::begin_run() noexcept {
    std::lock_guard const lock(mutex_);
    ++runs_;
}

void shared_work_board::count_posting_ends(std::uint64_t ends) noexcept {
    {
        std::lock_guard const lock(mutex_);
        runs_ -= ends;
        if (runs_ != 0 || !expects_work_) return;
    }
    changed_.notify_all();
}

void shared_work_board::end_posting() noexcept {
    for (shared_work_run* run = innermost_run; run != nullptr; run = run->interrupted_) {
        if (&run->board_ != this) continue;
        if (std::exchange(run->posting_, false)) count_posting_ends(1);
        return;
    }
}

void shared_work_board::post(std::shared_ptr<shareable_work> work) {
    {
        std::lock_guard const lock(mutex_);
        posted_.push_back(std::move(work));
    }
    changed_.notify_all();
}

void shared_work_board::withdraw(shareable_work const& work) noexcept {
    std::shared_ptr<shareable_work> withdrawn;
    std::lock_guard const lock(mutex_);
    auto const found =
        std::find_if(posted_.begin(), posted_.end(), [&](auto const& posted) { return posted.get() == &work; });
    if (found == posted_.end()) return;
    // Let go after the lock, with the helpers' hold on it.
    withdrawn = std::move(*found);
    posted_.erase(found);
}

void shared_work_board::help() noexcept {
    // The calling thread's runs post nothing while it helps. Run inside
    // submit as they lend, it waits for no run at all: the reads of others
    // may wait for what the lending read renders.
    std::uint64_t own_runs = 0;
    bool lending = false;
    for (shared_work_run const* run = innermost_run; run != nullptr; run = run->interrupted_) {
        if (&run->board_ != this) continue;
        if (run->posting_) ++own_runs;
        lending = lending || run->aside_;
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        std::shared_ptr<shareable_work> chosen;
        std::uint64_t most = 0;
        for (auto const& posted : posted_) {
            std::uint64_t const left = posted->get_work_left();
            if (left > most) {
                most = left;
                chosen = posted;
            }
        }
        if (chosen != nullptr) {
            lock.unlock();
            bool const helped = chosen->help();
            chosen.reset();
            lock.lock();
            // A helper that could not help leaves the work to those that can.
            if (!helped) return;
            continue;
        }
        if (!expects_work_ || runs_ == own_runs || lending) return;
        // Woken by a post or by the last other run's end; work posted but taken
        // whole by others before this helper looks is waited past.
        changed_.wait(lock);
    }
}

shared_work_run::shared_work_run(shared_work_board& board) noexcept : board_(board), interrupted_(innermost_run) {
    board_.begin_run();
    innermost_run = this;
}

shared_work_run::~shared_work_run() {
    innermost_run = interrupted_;
    if (posting_) board_.count_posting_ends(1);
}

shared_work_board_scope::shared_work_board_scope(shared_work_board& board) noexcept : previous_(current_board) {
    current_board = &board;
}

shared_work_board_scope::~shared_work_board_scope() { current_board = previous_; }

shared_work_board* find_shared_work_board() noexcept { return current_board; }

}  // namespace nurvel
