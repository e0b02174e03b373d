#pragma once
// The reader that a scratch reader provider hands out for a key its scratch
// has an entry for: it serves what the entry holds, loads into the entry
// what it lacks, and reads through the file's own reader only what the
// entry has no place for. Internal.

#include <memory>

#include <nurvel/image_reader.hpp>
#include <nurvel/image_scratch.hpp>

namespace nurvel {

class scratch_image_reader final : public image_reader {
public:
    scratch_image_reader(std::shared_ptr<image_scratch_entry> entry, std::shared_ptr<image_reader> backing) noexcept;

    // Those of the backing reader.
    image_descriptor const& get_descriptor() const override;
    image_metadata const& get_metadata() const override;
    // Every region of the plan reaches the destination exactly once; a plan
    // that does not fit the file or the destination moves nothing.
    void read(array_ref destination, image_transfer_plan const& plan) const override;

private:
    std::shared_ptr<image_scratch_entry> entry_;
    std::shared_ptr<image_reader> backing_;
};

}  // namespace nurvel
