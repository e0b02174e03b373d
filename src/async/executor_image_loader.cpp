#include <nurvel/executor_image_loader.hpp>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async/file_region_index.hpp"

namespace nurvel {
namespace {

// Reads the regions of one file into the array that every task of one load
// shares.
class image_read_task final : public task {
public:
    image_read_task(std::string key, image_transfer_plan plan, std::shared_ptr<array> destination,
                    std::shared_ptr<image_reader_provider> provider,
                    std::shared_ptr<image_transfer_sanitizer const> sanitizer) noexcept
        : key_(std::move(key)),
          plan_(std::move(plan)),
          destination_(std::move(destination)),
          provider_(std::move(provider)),
          sanitizer_(std::move(sanitizer)) {}

    void run() override {
        // The executor tells the completion before it destroys the task, and
        // a caller may return from get at that moment: the shares go here,
        // thrown or not, so that the last of them is never released behind
        // the caller's back (the array's owner, a provider the caller let go).
        struct share_release {
            image_read_task& owner;
            ~share_release() {
                owner.destination_.reset();
                owner.provider_.reset();
                owner.sanitizer_.reset();
            }
        } const release{*this};

        // Declared after the release, so the reader goes first.
        std::shared_ptr<image_reader> const reader = provider_->acquire(key_);
        if (reader == nullptr)
            throw std::invalid_argument(key_ + ": executor_image_loader: The provider handed out no reader.");
        array_ref const view(*destination_);
        std::vector<image_transfer_plan> const plans =
            sanitizer_->sanitize(plan_, reader->get_descriptor().get_extents(), view.get_descriptor().get_extents());
        for (image_transfer_plan const& fitted : plans) reader->read(view, fitted);
    }

private:
    std::string key_;
    image_transfer_plan plan_;
    std::shared_ptr<array> destination_;
    std::shared_ptr<image_reader_provider> provider_;
    std::shared_ptr<image_transfer_sanitizer const> sanitizer_;
};

std::shared_ptr<image_reader_provider> checked_provider(std::shared_ptr<image_reader_provider> provider,
                                                        std::shared_ptr<executor> const& executor) {
    if (provider == nullptr)
        throw std::invalid_argument("executor_image_loader: The reader provider must not be null.");
    if (executor == nullptr) throw std::invalid_argument("executor_image_loader: The executor must not be null.");
    return provider;
}

}  // namespace

executor_image_loader::executor_image_loader(std::shared_ptr<image_reader_provider> provider,
                                             std::shared_ptr<executor> executor)
    : provider_(checked_provider(std::move(provider), executor)), executor_(std::move(executor)) {}

executor_image_loader::~executor_image_loader() = default;

std::shared_ptr<completion> executor_image_loader::load(
    array destination, image_transaction_plan const& plan,
    std::shared_ptr<image_transfer_sanitizer const> sanitizer) const {
    if (sanitizer == nullptr) throw std::invalid_argument("executor_image_loader: The sanitizer must not be null.");
    auto const holder = std::make_shared<array>(std::move(destination));
    return submit_file_tasks(plan, *executor_, [&](std::string key, image_transfer_plan file_plan) {
        return std::make_unique<image_read_task>(std::move(key), std::move(file_plan), holder, provider_, sanitizer);
    });
}

}  // namespace nurvel
