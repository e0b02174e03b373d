#pragma once
// What the executor loader and saver share: one task per file that acquires
// the file's reader or writer from a provider and moves the file's regions
// between it and the one array that every task of a call shares. Internal.

#include <concepts>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nurvel/completion.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/image_transaction_plan.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_sanitizer.hpp>

#include "async/file_region_index.hpp"

namespace nurvel {

// What one side moves: the array the tasks share (array or const_array), the
// view a task makes of it, the provider and what it hands out, one fitted
// plan's transfer, and the side's messages (no_handle follows the key).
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
    };

template <file_transfer_direction direction>
class file_transfer_task final : public task {
public:
    file_transfer_task(std::string key, image_transfer_plan plan, std::shared_ptr<typename direction::held_array> data,
                       std::shared_ptr<typename direction::provider> provider,
                       std::shared_ptr<image_transfer_sanitizer const> sanitizer) noexcept
        : key_(std::move(key)),
          plan_(std::move(plan)),
          data_(std::move(data)),
          provider_(std::move(provider)),
          sanitizer_(std::move(sanitizer)) {}

    void run() override {
        // The executor tells the completion before it destroys the task, and
        // a caller may return from get at that moment: the shares go here,
        // thrown or not, so that the last of them is never released behind
        // the caller's back (the array's owner, a provider the caller let go:
        // the release of a writer provider whose saver is gone drops writers).
        struct share_release {
            file_transfer_task& owner;
            ~share_release() {
                owner.data_.reset();
                owner.provider_.reset();
                owner.sanitizer_.reset();
            }
        } const release{*this};

        // Declared after the release, so the reader or writer goes first.
        std::shared_ptr<typename direction::handle> const handle = provider_->acquire(key_);
        if (handle == nullptr) throw std::invalid_argument(key_ + direction::no_handle);
        typename direction::array_view const view(*data_);
        std::vector<image_transfer_plan> const plans =
            sanitizer_->sanitize(plan_, handle->get_descriptor().get_extents(), view.get_descriptor().get_extents());
        for (image_transfer_plan const& fitted : plans) direction::transfer(*handle, view, fitted);
    }

private:
    std::string key_;
    image_transfer_plan plan_;
    std::shared_ptr<typename direction::held_array> data_;
    std::shared_ptr<typename direction::provider> provider_;
    std::shared_ptr<image_transfer_sanitizer const> sanitizer_;
};

// The constructors' checks: the provider first, then the executor.
template <file_transfer_direction direction>
std::shared_ptr<typename direction::provider> checked_file_transfer_provider(
    std::shared_ptr<typename direction::provider> provider, std::shared_ptr<executor> const& executor) {
    if (provider == nullptr) throw std::invalid_argument(direction::null_provider);
    if (executor == nullptr) throw std::invalid_argument(direction::null_executor);
    return provider;
}

// One load or save: the sanitizer is checked before the array is taken, and
// every task of the call shares the array, the provider and the sanitizer.
template <file_transfer_direction direction>
std::shared_ptr<completion> submit_file_transfer_tasks(typename direction::held_array data,
                                                       image_transaction_plan const& plan,
                                                       std::shared_ptr<image_transfer_sanitizer const> sanitizer,
                                                       std::shared_ptr<typename direction::provider> const& provider,
                                                       executor& target) {
    if (sanitizer == nullptr) throw std::invalid_argument(direction::null_sanitizer);
    auto const holder = std::make_shared<typename direction::held_array>(std::move(data));
    return submit_file_tasks(plan, target, [&](std::string key, image_transfer_plan file_plan) {
        return std::make_unique<file_transfer_task<direction>>(std::move(key), std::move(file_plan), holder, provider,
                                                               sanitizer);
    });
}

}  // namespace nurvel
