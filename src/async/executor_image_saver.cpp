#include <nurvel/executor_image_saver.hpp>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async/file_region_index.hpp"

namespace nurvel {
namespace {

// Writes the regions of one file from the array that every task of one save
// shares. It never flushes: the writer provider decides when files are done.
class image_write_task final : public task {
public:
    image_write_task(std::string key, image_transfer_plan plan, std::shared_ptr<const_array> source,
                     std::shared_ptr<image_writer_provider> provider,
                     std::shared_ptr<image_transfer_sanitizer const> sanitizer) noexcept
        : key_(std::move(key)),
          plan_(std::move(plan)),
          source_(std::move(source)),
          provider_(std::move(provider)),
          sanitizer_(std::move(sanitizer)) {}

    void run() override {
        // The executor tells the completion before it destroys the task, and
        // a caller may return from get at that moment: the shares go here,
        // thrown or not, so that the last of them is never released behind
        // the caller's back. The last share of a writer provider whose saver
        // is gone may be this one, and its release drops writers.
        struct share_release {
            image_write_task& owner;
            ~share_release() {
                owner.source_.reset();
                owner.provider_.reset();
                owner.sanitizer_.reset();
            }
        } const release{*this};

        // Declared after the release, so the writer goes first.
        std::shared_ptr<image_writer> const writer = provider_->acquire(key_);
        if (writer == nullptr)
            throw std::invalid_argument(key_ + ": executor_image_saver: The provider handed out no writer.");
        const_array_ref const view(*source_);
        std::vector<image_transfer_plan> const plans =
            sanitizer_->sanitize(plan_, writer->get_descriptor().get_extents(), view.get_descriptor().get_extents());
        for (image_transfer_plan const& fitted : plans) writer->write(view, fitted);
    }

private:
    std::string key_;
    image_transfer_plan plan_;
    std::shared_ptr<const_array> source_;
    std::shared_ptr<image_writer_provider> provider_;
    std::shared_ptr<image_transfer_sanitizer const> sanitizer_;
};

std::shared_ptr<image_writer_provider> checked_provider(std::shared_ptr<image_writer_provider> provider,
                                                        std::shared_ptr<executor> const& executor) {
    if (provider == nullptr)
        throw std::invalid_argument("executor_image_saver: The writer provider must not be null.");
    if (executor == nullptr) throw std::invalid_argument("executor_image_saver: The executor must not be null.");
    return provider;
}

}  // namespace

executor_image_saver::executor_image_saver(std::shared_ptr<image_writer_provider> provider,
                                           std::shared_ptr<executor> executor)
    : provider_(checked_provider(std::move(provider), executor)), executor_(std::move(executor)) {}

executor_image_saver::~executor_image_saver() = default;

std::shared_ptr<completion> executor_image_saver::save(
    const_array source, image_transaction_plan const& plan,
    std::shared_ptr<image_transfer_sanitizer const> sanitizer) const {
    if (sanitizer == nullptr) throw std::invalid_argument("executor_image_saver: The sanitizer must not be null.");
    auto const holder = std::make_shared<const_array>(std::move(source));
    return submit_file_tasks(plan, *executor_, [&](std::string key, image_transfer_plan file_plan) {
        return std::make_unique<image_write_task>(std::move(key), std::move(file_plan), holder, provider_,
                                                  sanitizer);
    });
}

}  // namespace nurvel
