#include <nurvel/executor_image_saver.hpp>

#include <memory>
#include <utility>

#include "async/file_transfer_task.hpp"

namespace nurvel {
namespace {

// Each task writes the regions of one file from the array that every task of
// one save shares. It never flushes: the writer provider decides when files
// are done.
struct file_writing {
    using held_array = const_array;
    using array_view = const_array_ref;
    using provider = image_writer_provider;
    using handle = image_writer;
    static constexpr char const* null_provider = "executor_image_saver: The writer provider must not be null.";
    static constexpr char const* null_executor = "executor_image_saver: The executor must not be null.";
    static constexpr char const* null_sanitizer = "executor_image_saver: The sanitizer must not be null.";
    static constexpr char const* no_handle = ": executor_image_saver: The provider handed out no writer.";
    static constexpr char const* moved = "written to";

    static void transfer(image_writer& writer, const_array_ref source, image_transfer_plan const& plan) {
        writer.write(source, plan);
    }
};

}  // namespace

executor_image_saver::executor_image_saver(std::shared_ptr<image_writer_provider> provider,
                                           std::shared_ptr<executor> executor)
    : provider_(checked_file_transfer_provider<file_writing>(std::move(provider), executor)),
      executor_(std::move(executor)) {}

executor_image_saver::~executor_image_saver() = default;

std::shared_ptr<completion> executor_image_saver::save(
    const_array source, image_transaction_plan const& plan,
    std::shared_ptr<image_transfer_sanitizer const> sanitizer) const {
    return submit_file_transfer_tasks<file_writing>(std::move(source), plan, std::move(sanitizer), provider_,
                                                    *executor_);
}

}  // namespace nurvel
