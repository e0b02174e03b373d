#pragma once
// What the executor loader and saver share: one task per file that acquires
// the file's reader or writer from a provider and moves the file's regions
// between it and the one array that every task of a call shares; or, for a
// read of few files, several tasks per file that share its one reader and
// take its regions between them. Internal.

#include <algorithm>
#include <atomic>
#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nurvel/completion.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/image_transaction_plan.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_sanitizer.hpp>

#include "async/file_transfer_error.hpp"
#include "async/grouped_transfer_regions.hpp"
#include "async/shared_work_task.hpp"
#include "core/shared_work_board.hpp"
#include "core/strict_region_check.hpp"
#include "io/file_value_placement.hpp"

namespace nurvel {

// What one side moves: the array the tasks share (array or const_array), the
// view a task makes of it, the provider and what it hands out, one fitted
// plan's transfer, and the side's messages (no_handle follows the key; moved
// says how an element meets its file: "read from", "written to"). A side may
// also have finish, which a task calls once its plans have moved, and
// find_place, the place of the array its file's values may be read into at
// the open (file_value_placement), shares_files, true where its handles
// move regions on several threads at once, as readers do, and
// transfer_dropping, the transfer of a file's handle that no provider keeps
// by the file's several tasks, which may let go of what the handle holds
// for the plan (a reader's mapped pages) as it moves it.
template <class direction>
concept file_transfer_direction =
    requires(typename direction::handle& handle, typename direction::held_array& data,
             image_transfer_plan const& plan) {
        typename direction::provider;
        { typename direction::array_view(data) };
        { direction::transfer(handle, typename direction::array_view(data), plan) };
        { direction::null_provider } -> std::convertible_to<char const*>;
        { direction::null_executor } -> std::convertible_to<char const*>;
        { direction::null_sanitizer } -> std::convertible_to<char const*>;
        { direction::no_handle } -> std::convertible_to<char const*>;
        { direction::moved } -> std::convertible_to<char const*>;
    };

// A batch of fewer files than this has several tasks for a file of several
// regions, so that one movie, or a few, fills a pool (the pool's size is not
// known here): the tasks of a file share its regions out, and those that
// find none left end at once. At least so many, or one per core.
inline std::uint64_t get_batch_task_target() noexcept {
    static std::uint64_t const target = std::max<std::uint64_t>(64, std::thread::hardware_concurrency());
    return target;
}

// The tasks of a file of so many regions in a batch of so many files.
inline std::uint64_t get_file_task_count(std::uint64_t file_count, std::uint64_t region_count) noexcept {
    std::uint64_t const target = get_batch_task_target();
    if (file_count >= target) return 1;
    return std::clamp<std::uint64_t>(region_count, 1, (target + file_count - 1) / file_count);
}

// A file opened for its transfer: its key, its reader or writer, its plan and
// the plans fitted to its extents. Filled in place: the fitted plans may be
// the plan itself.
template <file_transfer_direction direction>
struct opened_transfer_file {
    opened_transfer_file(std::string key_to_take, image_transfer_plan plan_to_take) noexcept
        : key(std::move(key_to_take)), plan(std::move(plan_to_take)) {}
    opened_transfer_file(opened_transfer_file const&) = delete;
    opened_transfer_file& operator=(opened_transfer_file const&) = delete;

    std::string key;
    image_transfer_plan plan;
    std::shared_ptr<typename direction::handle> handle;
    std::vector<image_transfer_plan> sanitized;
    std::span<image_transfer_plan const> plans;
    std::span<std::uint64_t const> file_extents;
};

// What the tasks of one file share where it has several: the file, opened by
// the first of them to run while the others wait for it, its fitted plans cut
// into runs of regions that the tasks take in turn, and the error of the
// earliest part that failed (the open before every run), raised by the last
// task of the file to end, which lets the reader or writer go first. No run
// is taken once one has failed, as one task stops at its file's first error.
template <file_transfer_direction direction>
struct shared_transfer_file {
    explicit shared_transfer_file(std::uint64_t tasks)
        : task_count(tasks), tasks_left(tasks), board(std::make_shared<shared_work_board>()) {}

    struct run {
        std::size_t plan;
        std::uint64_t begin;
        std::uint64_t end;
    };

    std::uint64_t const task_count;
    std::mutex mutex;
    // Under the mutex until opened is set, read-only after.
    bool opened = false;
    std::optional<opened_transfer_file<direction>> file;
    std::vector<run> runs;
    // Under the mutex.
    std::exception_ptr error;
    std::uint64_t error_part = 0;
    alignas(64) std::atomic<std::size_t> next_run{0};
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> tasks_left;
    // What the file's reads post for its tasks that find no run left and
    // for its helpers.
    std::shared_ptr<shared_work_board> const board;
    // Made by the task that opened the file.
    std::optional<offered_shared_work_helpers> helpers;
};

// What every task of one call shares: the plan's regions grouped by file,
// the array, the provider and the sanitizer, and for each file of several
// tasks what they share. Members go in reverse order: the array first, the
// regions last. The batch counts the tasks that hold it, and the last to let
// it go destroys it: a shared pointer would have the caller's thread count
// each task up as it makes it, on the line the tasks count down on as they
// end and read the batch from meanwhile.
template <file_transfer_direction direction>
struct file_transfer_batch {
    file_transfer_batch(image_transaction_plan const& plan, typename direction::held_array data_to_hold,
                        std::shared_ptr<typename direction::provider> provider_to_share,
                        std::shared_ptr<image_transfer_sanitizer const> sanitizer_to_share)
        : regions(plan),
          sanitizer(std::move(sanitizer_to_share)),
          provider(std::move(provider_to_share)),
          data(std::move(data_to_hold)),
          strict(dynamic_cast<strict_image_transfer_sanitizer const*>(sanitizer.get()) != nullptr),
          holders(0) {
        std::uint64_t const file_count = regions.get_file_count();
        std::uint64_t tasks = file_count;
        if constexpr (requires { requires direction::shares_files; }) {
            if (file_count < get_batch_task_target()) {
                shared.resize(file_count);
                tasks = 0;
                for (std::uint64_t file = 0; file < file_count; ++file) {
                    std::uint64_t const count = get_file_task_count(file_count, regions.get_region_count(file));
                    if (count > 1) shared[file] = std::make_unique<shared_transfer_file<direction>>(count);
                    tasks += count;
                }
            }
        }
        holders.store(tasks, std::memory_order_relaxed);
    }

    // The tasks of the file.
    std::uint64_t get_task_count(std::uint64_t file) const noexcept {
        return file < shared.size() && shared[file] != nullptr ? shared[file]->task_count : 1;
    }

    grouped_transfer_regions const regions;
    std::shared_ptr<image_transfer_sanitizer const> const sanitizer;
    std::shared_ptr<typename direction::provider> const provider;
    typename direction::held_array data;
    bool const strict;
    // Where the tasks run, for the helpers of a file whose reads post work.
    executor* target = nullptr;
    // Empty, or one entry a file: null for a file of one task.
    std::vector<std::unique_ptr<shared_transfer_file<direction>>> shared;
    // On a line of its own, apart from what the tasks read.
    alignas(64) std::atomic<std::uint64_t> holders;
};

// Lets go of count holds of the batch, and of the batch with the last one.
template <file_transfer_direction direction>
void release_file_transfer_batch(file_transfer_batch<direction>* batch, std::uint64_t count) noexcept {
    if (count != 0 && batch->holders.fetch_sub(count, std::memory_order_acq_rel) == count) delete batch;
}

// Acquires the file's reader or writer, the key's plan fitted to its extents.
template <file_transfer_direction direction>
void open_transfer_file(file_transfer_batch<direction> const& batch, typename direction::array_view const& view,
                        opened_transfer_file<direction>& file) {
    try {
        file.handle = batch.provider->acquire(file.key);
    } catch (...) {
        rethrow_naming_file(file.key, {});
    }
    if (file.handle == nullptr) throw std::invalid_argument(file.key + direction::no_handle);
    file.file_extents = file.handle->get_descriptor().get_extents();
    auto const array_extents = view.get_descriptor().get_extents();
    // The strict sanitizer would hand back a copy of the plan: it is
    // checked where it lies instead.
    file.plans = std::span<image_transfer_plan const>(&file.plan, 1);
    try {
        if (batch.strict) {
            check_regions_strictly(file.plan, file.file_extents, array_extents);
        } else {
            file.sanitized = batch.sanitizer->sanitize(file.plan, file.file_extents, array_extents);
            file.plans = file.sanitized;
        }
    } catch (...) {
        rethrow_naming_file(file.key, describe_refused_region(*batch.sanitizer, file.key, file.plan,
                                                              file.file_extents, array_extents, direction::moved));
    }
}

// Moves one fitted plan, or part of one. Dropping says that no provider
// keeps the handle, which goes once the file's tasks end: a side may then
// move the plan so (transfer_dropping).
template <file_transfer_direction direction>
void transfer_fitted_plan(opened_transfer_file<direction> const& file, typename direction::array_view const& view,
                          image_transfer_plan const& fitted, bool dropping = false) {
    try {
        if constexpr (requires { direction::transfer_dropping(*file.handle, view, fitted); }) {
            if (dropping) return direction::transfer_dropping(*file.handle, view, fitted);
        }
        direction::transfer(*file.handle, view, fitted);
    } catch (...) {
        // A plan of many regions fails as a whole: its file is all that is
        // known.
        rethrow_naming_file(file.key, fitted.get_region_count() == 1
                                          ? describe_failed_transfer_region(file.key, {fitted, 0, file.file_extents},
                                                                            direction::moved)
                                          : std::string());
    }
}

// One file of a call, or one of a file's tasks. It holds only a hold of the
// call's batch and the file's number, so that the caller's thread allocates
// one small object per task; the file's key and plan are made in run, on the
// thread that runs it.
template <file_transfer_direction direction>
class file_transfer_task final : public task {
public:
    // Takes over one of the batch's holds.
    file_transfer_task(file_transfer_batch<direction>* batch, std::uint64_t file) noexcept
        : batch_(batch), file_(file) {}
    file_transfer_task(file_transfer_task const&) = delete;
    file_transfer_task& operator=(file_transfer_task const&) = delete;
    // A task destroyed unrun lets its hold go here.
    ~file_transfer_task() override { release_hold(); }

    void run() override {
        // The executor tells the completion before it destroys the task, and
        // a caller may return from get at that moment: the hold goes here,
        // thrown or not, so that the last of them is never released behind
        // the caller's back (the array's owner, a provider the caller let go:
        // the release of a writer provider whose saver is gone drops writers).
        struct hold_release {
            file_transfer_task& owner;
            ~hold_release() { owner.release_hold(); }
        } const release{*this};

        file_transfer_batch<direction>& batch = *batch_;
        if (file_ < batch.shared.size() && batch.shared[file_] != nullptr) {
            run_shared(batch, *batch.shared[file_]);
            return;
        }
        typename direction::array_view const view(batch.data);
        // A file of one task in a batch of few files lends more workers to
        // what its reads post, as a file of several tasks does: an event
        // movie's one fraction is counted on several.
        lent_work_board lent(batch);
        // Declared after the release, so the reader or writer goes first.
        opened_transfer_file<direction> file(batch.regions.make_key(file_), batch.regions.make_file_plan(file_));
        // The scope names the file's key where it lies.
        std::optional<file_value_placement_scope> placing;
        if constexpr (requires { direction::find_place(*batch.provider, view, file.plan); })
            if (auto const place = direction::find_place(*batch.provider, view, file.plan))
                placing.emplace(file.key, *place);
        open_transfer_file(batch, view, file);
        lent.lend(batch, 1);
        for (image_transfer_plan const& fitted : file.plans) transfer_fitted_plan(file, view, fitted);
        lent.end();
        if constexpr (requires { direction::finish(*batch.provider, *file.handle, file.plans); }) {
            try {
                direction::finish(*batch.provider, *file.handle, file.plans);
            } catch (...) {
                rethrow_naming_file(file.key, {});
            }
        }
    }

private:
    // Opens the file if no task of it has, moves the runs it takes, and, as
    // the file's last task, lets the file go and raises its error.
    void run_shared(file_transfer_batch<direction>& batch, shared_transfer_file<direction>& shared) {
        typename direction::array_view const view(batch.data);
        auto const keep_error = [&shared](std::uint64_t part) {
            std::lock_guard const lock(shared.mutex);
            if (shared.error == nullptr || part < shared.error_part) {
                shared.error = std::current_exception();
                shared.error_part = part;
            }
            shared.failed.store(true, std::memory_order_relaxed);
        };
        // Set before the open, so that a reader whose reads post work can
        // tell the board as it is made.
        shared_work_board& board = *shared.board;
        shared_work_board_scope const posting(board);
        bool opened_here = false;
        {
            std::lock_guard const lock(shared.mutex);
            if (!shared.opened) {
                opened_here = true;
                shared.opened = true;
                try {
                    shared.file.emplace(batch.regions.make_key(file_), batch.regions.make_file_plan(file_));
                    open_transfer_file(batch, view, *shared.file);
                    cut_runs(shared);
                } catch (...) {
                    shared.error = std::current_exception();
                    shared.failed.store(true, std::memory_order_relaxed);
                }
            }
        }
        bool offering = opened_here;
        while (!shared.failed.load(std::memory_order_relaxed)) {
            // Counted before it is taken, so that a helper never sees the
            // last run taken and none being read.
            shared_work_run const counted(board);
            // Offered while a run is counted, so that helpers lent at once
            // wait for what it posts.
            if (std::exchange(offering, false))
                offer_file_helpers(batch, shared.board, shared.task_count, shared.helpers);
            std::size_t const taken = shared.next_run.fetch_add(1, std::memory_order_relaxed);
            if (taken >= shared.runs.size()) break;
            auto const& run = shared.runs[taken];
            opened_transfer_file<direction> const& file = *shared.file;
            image_transfer_plan const& fitted = file.plans[run.plan];
            // A reader no provider keeps goes with the file's last task,
            // which would otherwise unmap alone what every task mapped.
            bool const dropping = file.handle.use_count() == 1;
            try {
                if (run.begin == 0 && run.end == fitted.get_region_count()) {
                    transfer_fitted_plan(file, view, fitted, dropping);
                } else {
                    image_transfer_plan part(fitted.get_shape());
                    part.reserve(run.end - run.begin);
                    for (std::uint64_t r = run.begin; r < run.end; ++r)
                        part.add(fitted.get_file_offset(r), fitted.get_array_offset(r));
                    transfer_fitted_plan(file, view, part, dropping);
                }
            } catch (...) {
                keep_error(taken + 1);
            }
        }
        board.help();
        if (shared.tasks_left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (shared.file) shared.file->handle.reset();
        if (shared.error != nullptr) std::rethrow_exception(shared.error);
    }

    // Runs of about equal regions, twice as many as the file's tasks (or one
    // a region), so that tasks that start late or meet slower regions still
    // find some left; a run never spans two fitted plans.
    static void cut_runs(shared_transfer_file<direction>& shared) {
        std::uint64_t total = 0;
        opened_transfer_file<direction> const& file = *shared.file;
        for (image_transfer_plan const& fitted : file.plans) total += fitted.get_region_count();
        std::uint64_t const wanted = 2 * shared.task_count;
        std::uint64_t const length = std::max<std::uint64_t>(1, (total + wanted - 1) / wanted);
        for (std::size_t p = 0; p < file.plans.size(); ++p) {
            std::uint64_t const count = file.plans[p].get_region_count();
            for (std::uint64_t begin = 0; begin < count; begin += length)
                shared.runs.push_back({p, begin, std::min(count, begin + length)});
        }
    }

    // Helpers for the share of the target the file's tasks leave, lent once
    // the file's reads tell that they post work.
    static void offer_file_helpers(file_transfer_batch<direction> const& batch,
                                   std::shared_ptr<shared_work_board> const& board, std::uint64_t tasks,
                                   std::optional<offered_shared_work_helpers>& helpers) noexcept {
        if (batch.target == nullptr) return;
        std::uint64_t const share =
            (get_batch_task_target() + batch.regions.get_file_count() - 1) / batch.regions.get_file_count();
        if (share > tasks) helpers.emplace(*batch.target, board, share - tasks);
    }

    // The board of a file of one task where its batch has few files, read
    // as one run; none for a writer. Raises std::bad_alloc, as the task's
    // other allocations do.
    struct lent_work_board {
        std::shared_ptr<shared_work_board> board;
        std::optional<shared_work_board_scope> posting;
        std::optional<shared_work_run> run;
        std::optional<offered_shared_work_helpers> helpers;

        explicit lent_work_board(file_transfer_batch<direction> const& batch) {
            if constexpr (requires { requires direction::shares_files; }) {
                if (batch.shared.empty()) return;
                board = std::make_shared<shared_work_board>();
                posting.emplace(*board);
            }
        }
        lent_work_board(lent_work_board const&) = delete;
        lent_work_board& operator=(lent_work_board const&) = delete;
        ~lent_work_board() { end(); }

        // Begins the run before the helpers come, so that they wait for what
        // it posts.
        void lend(file_transfer_batch<direction> const& batch, std::uint64_t tasks) noexcept {
            if (board == nullptr) return;
            run.emplace(*board);
            offer_file_helpers(batch, board, tasks, helpers);
        }
        void end() noexcept {
            helpers.reset();
            run.reset();
        }
    };

    void release_hold() noexcept {
        if (batch_ != nullptr) release_file_transfer_batch(std::exchange(batch_, nullptr), 1);
    }

    file_transfer_batch<direction>* batch_;
    std::uint64_t file_;
};

// The constructors' checks: the provider first, then the executor.
template <file_transfer_direction direction>
std::shared_ptr<typename direction::provider> checked_file_transfer_provider(
    std::shared_ptr<typename direction::provider> provider, std::shared_ptr<executor> const& executor) {
    if (provider == nullptr) throw std::invalid_argument(direction::null_provider);
    if (executor == nullptr) throw std::invalid_argument(direction::null_executor);
    return provider;
}

// One load or save: the sanitizer is checked before the array is taken; one
// counting completion counts the files with regions, and their tasks are
// submitted in ascending file order. What submit raises leaves at once; the
// tasks submitted before it still run.
template <file_transfer_direction direction>
std::shared_ptr<completion> submit_file_transfer_tasks(typename direction::held_array data,
                                                       image_transaction_plan const& plan,
                                                       std::shared_ptr<image_transfer_sanitizer const> sanitizer,
                                                       std::shared_ptr<typename direction::provider> const& provider,
                                                       executor& target) {
    if (sanitizer == nullptr) throw std::invalid_argument(direction::null_sanitizer);
    auto made = std::make_unique<file_transfer_batch<direction>>(plan, std::move(data), provider, std::move(sanitizer));
    made->target = &target;
    std::uint64_t const file_count = made->regions.get_file_count();
    std::uint64_t const task_count = made->holders.load(std::memory_order_relaxed);
    auto const done = std::make_shared<counting_completion>(task_count);
    // One hold for each task: the batch goes with the last task, or here
    // when there is none.
    file_transfer_batch<direction>* const batch = made.release();
    if (task_count == 0) delete batch;
    std::uint64_t submitted = 0;
    for (std::uint64_t file = 0; file < file_count; ++file) {
        for (std::uint64_t t = batch->get_task_count(file); t != 0; --t) {
            // The holds of the tasks not made go here; a task made holds its
            // own, which it lets go when it runs or is destroyed unrun.
            std::unique_ptr<task> work;
            try {
                work = std::make_unique<file_transfer_task<direction>>(batch, file);
            } catch (...) {
                release_file_transfer_batch(batch, task_count - submitted);
                throw;
            }
            try {
                target.submit(std::move(work), done);
            } catch (...) {
                release_file_transfer_batch(batch, task_count - submitted - 1);
                throw;
            }
            ++submitted;
        }
    }
    return done;
}

}  // namespace nurvel
