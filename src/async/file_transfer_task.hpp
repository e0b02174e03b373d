#pragma once
// What the executor loader and saver share: one task per file that acquires
// the file's reader or writer from a provider and moves the file's regions
// between it and the one array that every task of a call shares. Internal.

#include <atomic>
#include <concepts>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nurvel/completion.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/image_transaction_plan.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_sanitizer.hpp>

#include "async/file_transfer_error.hpp"
#include "async/grouped_transfer_regions.hpp"
#include "core/strict_region_check.hpp"
#include "io/file_value_placement.hpp"

namespace nurvel {

// What one side moves: the array the tasks share (array or const_array), the
// view a task makes of it, the provider and what it hands out, one fitted
// plan's transfer, and the side's messages (no_handle follows the key; moved
// says how an element meets its file: "read from", "written to"). A side may
// also have finish, which a task calls once its plans have moved, and
// find_place, the place of the array its file's values may be read into at
// the open (file_value_placement).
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

// What every task of one call shares: the plan's regions grouped by file,
// the array, the provider and the sanitizer. Members go in reverse order: the
// array first, the regions last. The batch counts the tasks that hold it, and
// the last to let it go destroys it: a shared pointer would have the caller's
// thread count each task up as it makes it, on the line the tasks count down
// on as they end and read the batch from meanwhile.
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
          holders(regions.get_file_count()) {}

    grouped_transfer_regions const regions;
    std::shared_ptr<image_transfer_sanitizer const> const sanitizer;
    std::shared_ptr<typename direction::provider> const provider;
    typename direction::held_array data;
    bool const strict;
    // On a line of its own, apart from what the tasks read.
    alignas(64) std::atomic<std::uint64_t> holders;
};

// Lets go of count holds of the batch, and of the batch with the last one.
template <file_transfer_direction direction>
void release_file_transfer_batch(file_transfer_batch<direction>* batch, std::uint64_t count) noexcept {
    if (count != 0 && batch->holders.fetch_sub(count, std::memory_order_acq_rel) == count) delete batch;
}

// One file of a call. It holds only a hold of the call's batch and the
// file's number, so that the caller's thread allocates one small object per
// file; the file's key and plan are made in run, on the thread that runs it.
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
        std::string const key = batch.regions.make_key(file_);
        typename direction::array_view const view(batch.data);
        image_transfer_plan const plan = batch.regions.make_file_plan(file_);
        std::optional<file_value_placement_scope> placing;
        if constexpr (requires { direction::find_place(*batch.provider, view, plan); })
            if (auto const place = direction::find_place(*batch.provider, view, plan)) placing.emplace(key, *place);
        // Declared after the release, so the reader or writer goes first.
        std::shared_ptr<typename direction::handle> handle;
        try {
            handle = batch.provider->acquire(key);
        } catch (...) {
            rethrow_naming_file(key, {});
        }
        if (handle == nullptr) throw std::invalid_argument(key + direction::no_handle);
        auto const file_extents = handle->get_descriptor().get_extents();
        auto const array_extents = view.get_descriptor().get_extents();
        // The strict sanitizer would hand back a copy of the plan: it is
        // checked where it lies instead.
        std::vector<image_transfer_plan> sanitized;
        std::span<image_transfer_plan const> plans(&plan, 1);
        try {
            if (batch.strict) {
                check_regions_strictly(plan, file_extents, array_extents);
            } else {
                sanitized = batch.sanitizer->sanitize(plan, file_extents, array_extents);
                plans = sanitized;
            }
        } catch (...) {
            rethrow_naming_file(key, describe_refused_region(*batch.sanitizer, key, plan, file_extents, array_extents,
                                                             direction::moved));
        }
        for (image_transfer_plan const& fitted : plans) {
            try {
                direction::transfer(*handle, view, fitted);
            } catch (...) {
                // A plan of many regions fails as a whole: its file is all
                // that is known.
                rethrow_naming_file(key, fitted.get_region_count() == 1
                                             ? describe_failed_transfer_region(
                                                   key, {fitted, 0, file_extents}, direction::moved)
                                             : std::string());
            }
        }
        if constexpr (requires { direction::finish(*batch.provider, *handle, plans); }) {
            try {
                direction::finish(*batch.provider, *handle, plans);
            } catch (...) {
                rethrow_naming_file(key, {});
            }
        }
    }

private:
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
    std::uint64_t const file_count = made->regions.get_file_count();
    auto const done = std::make_shared<counting_completion>(file_count);
    // One hold for each task: the batch goes with the last task, or here
    // when there is none.
    file_transfer_batch<direction>* const batch = made.release();
    if (file_count == 0) delete batch;
    for (std::uint64_t file = 0; file < file_count; ++file) {
        // The holds of the tasks not made go here; a task made holds its
        // own, which it lets go when it runs or is destroyed unrun.
        std::unique_ptr<task> work;
        try {
            work = std::make_unique<file_transfer_task<direction>>(batch, file);
        } catch (...) {
            release_file_transfer_batch(batch, file_count - file);
            throw;
        }
        try {
            target.submit(std::move(work), done);
        } catch (...) {
            release_file_transfer_batch(batch, file_count - file - 1);
            throw;
        }
    }
    return done;
}

}  // namespace nurvel
