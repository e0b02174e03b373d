#pragma once
// The reader that a scratch reader provider hands out for a key its scratch
// has an entry for: it serves what the entry holds, loads into the entry
// what it lacks, and reads through the file's own reader only what the
// entry has no place for. Internal.

#include <memory>
#include <mutex>

#include <nurvel/image_reader.hpp>
#include <nurvel/image_scratch.hpp>

namespace nurvel {

class scratch_image_reader final : public image_reader {
public:
    // The provider is the one the backing reader came from.
    scratch_image_reader(std::shared_ptr<image_scratch_entry> entry, std::shared_ptr<image_reader> backing,
                         std::shared_ptr<image_reader_provider> provider) noexcept;

    // Those of the backing reader.
    image_descriptor const& get_descriptor() const override;
    image_metadata const& get_metadata() const override;
    // Every region of the plan reaches the destination exactly once; a plan
    // that does not fit the file or the destination moves nothing.
    void read(array_ref destination, image_transfer_plan const& plan) const override;

private:
    // The reader to load and read through: the backing reader, unless it
    // tells of a file that has been replaced at the entry's key since it
    // was opened, and the provider hands out a reader of the file now
    // there, of the same shape. Entries of scratches other than the
    // library's tell no key: their backing reader stays.
    std::shared_ptr<image_reader> get_current_reader() const;

    std::shared_ptr<image_scratch_entry> entry_;
    std::shared_ptr<image_reader> backing_;
    std::shared_ptr<image_reader_provider> provider_;
    mutable std::mutex mutex_;
    // The reader acquired anew in place of the backing one; null for none.
    mutable std::shared_ptr<image_reader> replacement_;
};

}  // namespace nurvel
