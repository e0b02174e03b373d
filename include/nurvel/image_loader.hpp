#pragma once
// Transfers over many files that run asynchronously and hand back a
// completion to wait on.

#include <memory>

#include <nurvel/array.hpp>
#include <nurvel/completion.hpp>
#include <nurvel/export.hpp>
#include <nurvel/image_transaction_plan.hpp>
#include <nurvel/image_transfer_sanitizer.hpp>

namespace nurvel {

class NURVEL_API image_loader {
public:
    image_loader() = default;
    virtual ~image_loader();

    // Reads every region of the plan from its file into the destination, each
    // file's regions fitted by the sanitizer; the completion's get rethrows
    // the first error of any part.
    virtual std::shared_ptr<completion> load(array destination, image_transaction_plan const& plan,
                                             std::shared_ptr<image_transfer_sanitizer const> sanitizer) const = 0;
};

class NURVEL_API image_saver {
public:
    image_saver() = default;
    virtual ~image_saver();

    // Writes every region of the plan into its file; the files are not flushed.
    virtual std::shared_ptr<completion> save(const_array source, image_transaction_plan const& plan,
                                             std::shared_ptr<image_transfer_sanitizer const> sanitizer) const = 0;
};

}  // namespace nurvel
