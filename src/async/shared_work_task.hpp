#pragma once
// Workers lent to what the reads of a file post for more threads. Internal.

#include <cstdint>
#include <memory>
#include <utility>

#include <nurvel/executor.hpp>

#include "core/shared_work_board.hpp"

namespace nurvel {

// A task that lends a worker to the work a file's reads post on its board,
// made where the reader the file opened tells that its reads post some (an
// event movie counts each fraction's frames on as many workers as come),
// for the share of the target that the file's regions leave. It holds the
// board alone: it counts for no completion, and outliving the call's tasks
// it finds nothing left and holds nothing of the caller's.
class shared_work_task final : public task {
public:
    explicit shared_work_task(std::shared_ptr<shared_work_board> board) noexcept : board_(std::move(board)) {}
    void run() override { board_->help(); }

    // Submits the helpers of a file; those that can't be made or submitted
    // are not.
    static void submit_helpers(executor& target, std::shared_ptr<shared_work_board> const& board,
                               std::uint64_t count) noexcept;

private:
    std::shared_ptr<shared_work_board> board_;
};

// The helpers of a file, offered to its board for as long as this lasts:
// submitted once the file's reads tell that they post work, as the file is
// opened or, where an earlier load made its reader, as a read first posts.
class offered_shared_work_helpers final : public shared_work_lender {
public:
    offered_shared_work_helpers(executor& target, std::shared_ptr<shared_work_board> board,
                                std::uint64_t count) noexcept
        : target_(target), board_(std::move(board)), count_(count) {
        board_->offer(*this);
    }
    offered_shared_work_helpers(offered_shared_work_helpers const&) = delete;
    offered_shared_work_helpers& operator=(offered_shared_work_helpers const&) = delete;
    ~offered_shared_work_helpers() { board_->withdraw(*this); }

    void lend() noexcept override { shared_work_task::submit_helpers(target_, board_, count_); }

private:
    executor& target_;
    std::shared_ptr<shared_work_board> const board_;
    std::uint64_t const count_;
};

}  // namespace nurvel
