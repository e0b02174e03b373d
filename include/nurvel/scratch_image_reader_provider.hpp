#pragma once
// Puts a scratch to work: a reader provider whose readers serve the images
// that the scratch holds and load into it what it lacks, and a prefetch that
// fills a scratch ahead of time on an executor.

#include <memory>
#include <string>

#include <nurvel/completion.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/export.hpp>
#include <nurvel/image_location_grouping.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_scratch.hpp>

namespace nurvel {

// For a key that the scratch has an entry for, a reader that reads through
// the scratch; for any other key, the backing provider's reader itself.
// Keeps no state of its own: safe on several threads at once. A reader it
// handed out whose backing reader has a file open that has been replaced
// since acquires the key's reader anew from the backing provider, to read
// what the scratch does not serve.
class NURVEL_API scratch_image_reader_provider final : public image_reader_provider {
public:
    scratch_image_reader_provider(std::shared_ptr<image_reader_provider> backing,
                                  std::shared_ptr<image_scratch> scratch);
    scratch_image_reader_provider(scratch_image_reader_provider const&) = delete;
    scratch_image_reader_provider& operator=(scratch_image_reader_provider const&) = delete;
    ~scratch_image_reader_provider() override;

    // Asks the backing provider first, always; a null answer of it is
    // handed on as it is.
    std::shared_ptr<image_reader> acquire(std::string const& key) override;

    std::shared_ptr<image_reader_provider> const& get_backing_provider() const noexcept { return backing_; }
    std::shared_ptr<image_scratch> const& get_scratch() const noexcept { return scratch_; }

private:
    std::shared_ptr<image_reader_provider> backing_;
    std::shared_ptr<image_scratch> scratch_;
};

// One task per group that the scratch has an entry for, each loading every
// run of images that the group names; the completion's get rethrows the
// first error. A provider that reads through this same scratch is replaced
// by the provider behind it, as loading the scratch through itself can't
// work.
NURVEL_API std::shared_ptr<completion> prefetch_scratch_async(image_scratch& scratch,
                                                              std::shared_ptr<image_reader_provider> provider,
                                                              executor& work_executor,
                                                              image_location_grouping const& grouping);

}  // namespace nurvel
