#pragma once
// Work that the reads of one file post while they run, for the tasks of the
// same file that have nothing left to read: a rendered fraction's frames
// that more threads than the read rendering it may count. The loader makes
// the board of a file, hands it to the reads its tasks make through the
// calling thread (as it hands them where the values go), and lends a task
// that found no region left to the work posted there. Reads made elsewhere
// find no board and do their work alone. Internal.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace nurvel {

// A piece of work more threads may share.
class shareable_work {
public:
    virtual ~shareable_work() = default;

    // How much is left for a helper to take; 0 for nothing.
    virtual std::uint64_t get_work_left() const noexcept = 0;
    // Takes part in the work until none is left to take. False where none
    // was.
    virtual bool help() noexcept = 0;

protected:
    shareable_work() = default;
    shareable_work(shareable_work const&) = default;
    shareable_work& operator=(shareable_work const&) = default;
};

// Threads lent to a board's work, offered before its reads may tell that
// they post some.
class shared_work_lender {
public:
    // Lends them; called once, by the board.
    virtual void lend() noexcept = 0;

protected:
    shared_work_lender() = default;
    shared_work_lender(shared_work_lender const&) = default;
    shared_work_lender& operator=(shared_work_lender const&) = default;
    ~shared_work_lender() = default;
};

class shared_work_board {
public:
    shared_work_board() = default;
    shared_work_board(shared_work_board const&) = delete;
    shared_work_board& operator=(shared_work_board const&) = delete;

    // Tells that the file's reads post work, so that the tasks that find no
    // region left wait for it: called by a read once it has posted, so that
    // threads lent then find what it posted. The first call has the lender
    // offered, if any, lend its threads.
    void expect_work() noexcept;

    // Offers threads to the work: lent at once where work is expected, or
    // by the first call of expect_work. The lender stays until it is lent or
    // withdrawn, which it is before any read could still expect work on
    // another thread. Either lends with the calling thread's runs on the
    // board set aside, waited for by no helper until it has lent: an
    // executor may run a helper inside submit, on this thread, or have
    // submit wait for room in its queue while the workers that would make
    // room wait in help for those runs.
    void offer(shared_work_lender& lender) noexcept;
    void withdraw(shared_work_lender const& lender) noexcept;

    // Told by a read of the calling thread's innermost run on the board that
    // it posts no more work for the rest of the run, so that helpers that
    // find nothing to take stop waiting for the rest of it (the copying out
    // of what it counted). Nothing outside such a run.
    void end_posting() noexcept;

    // The work is posted until withdrawn. Raises std::bad_alloc.
    void post(std::shared_ptr<shareable_work> work);
    void withdraw(shareable_work const& work) noexcept;

    // Helps the work posted, the one with most left first, until none has
    // any left and, where work is expected, no run is being read that could
    // post more: no run begun whose reads have not ended their posting, but
    // those of the calling thread, which a helper it runs interrupts. A
    // helper run as its thread lends waits for no run.
    void help() noexcept;

private:
    friend class shared_work_run;

    void begin_run() noexcept;
    void count_posting_ends(std::uint64_t ends) noexcept;
    void lend_beside_runs(shared_work_lender& lender) noexcept;

    std::mutex mutex_;
    std::condition_variable changed_;
    // Under the mutex.
    std::vector<std::shared_ptr<shareable_work>> posted_;
    // The runs whose posting has not ended.
    std::uint64_t runs_ = 0;
    bool expects_work_ = false;
    shared_work_lender* lender_ = nullptr;
};

// A run of regions a task reads on the calling thread, counted on the board
// from its making until its reads end their posting or it ends. The runs of
// a thread nest: a read may load files of its own on the thread, whose runs
// begin and end inside it; each counts its own end.
class shared_work_run {
public:
    explicit shared_work_run(shared_work_board& board) noexcept;
    shared_work_run(shared_work_run const&) = delete;
    shared_work_run& operator=(shared_work_run const&) = delete;
    ~shared_work_run();

private:
    friend class shared_work_board;

    shared_work_board& board_;
    shared_work_run* const interrupted_;
    // Touched by the run's thread alone.
    bool posting_ = true;
    // Set aside while its thread lends helpers.
    bool aside_ = false;
};

// The board of the calling thread's reads for as long as the scope lasts.
class shared_work_board_scope {
public:
    explicit shared_work_board_scope(shared_work_board& board) noexcept;
    shared_work_board_scope(shared_work_board_scope const&) = delete;
    shared_work_board_scope& operator=(shared_work_board_scope const&) = delete;
    ~shared_work_board_scope();

private:
    shared_work_board* previous_;
};

// The board of the innermost scope of the calling thread, null outside any.
shared_work_board* find_shared_work_board() noexcept;

}  // namespace nurvel
