#pragma once
// The library's loader: reads a transaction plan on an executor, one task per
// file, each acquiring its reader from a reader provider.

#include <memory>

#include <nurvel/array.hpp>
#include <nurvel/completion.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/export.hpp>
#include <nurvel/image_loader.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_transaction_plan.hpp>
#include <nurvel/image_transfer_sanitizer.hpp>

namespace nurvel {

// Never changes after construction; load may run on several threads at once.
// The tasks of one load write into one array at once: regions of different
// files must not overlap in it.
class NURVEL_API executor_image_loader final : public image_loader {
public:
    executor_image_loader(std::shared_ptr<image_reader_provider> provider, std::shared_ptr<executor> executor);
    ~executor_image_loader() override;

    // Submits one task per file with regions, in ascending file order, and
    // returns at once; the completion is ready at once when there is none.
    // The tasks keep the array alive until they have ended.
    std::shared_ptr<completion> load(array destination, image_transaction_plan const& plan,
                                     std::shared_ptr<image_transfer_sanitizer const> sanitizer) const override;

private:
    std::shared_ptr<image_reader_provider> provider_;
    std::shared_ptr<executor> executor_;
};

}  // namespace nurvel
