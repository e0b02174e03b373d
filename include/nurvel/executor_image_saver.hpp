#pragma once
// The library's saver: writes a transaction plan on an executor, one task per
// file, each acquiring its writer from a writer provider.

#include <memory>

#include <nurvel/array.hpp>
#include <nurvel/completion.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/export.hpp>
#include <nurvel/image_loader.hpp>
#include <nurvel/image_transaction_plan.hpp>
#include <nurvel/image_transfer_sanitizer.hpp>
#include <nurvel/image_writer.hpp>

namespace nurvel {

// Never changes after construction; save may run on several threads at once.
// The writer provider flushes the writers when it closes or flushes its
// files; only a writer of a file_image_writer_provider whose file one task
// wrote whole is flushed by that task, which puts the file in place.
class NURVEL_API executor_image_saver final : public image_saver {
public:
    executor_image_saver(std::shared_ptr<image_writer_provider> provider, std::shared_ptr<executor> executor);
    ~executor_image_saver() override;

    // Submits one task per file with regions, in ascending file order, and
    // returns at once; the completion is ready at once when there is none.
    // The tasks keep the array alive until they have ended.
    std::shared_ptr<completion> save(const_array source, image_transaction_plan const& plan,
                                     std::shared_ptr<image_transfer_sanitizer const> sanitizer) const override;

private:
    std::shared_ptr<image_writer_provider> provider_;
    std::shared_ptr<executor> executor_;
};

}  // namespace nurvel
