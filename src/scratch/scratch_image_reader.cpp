#include "scratch/scratch_image_reader.hpp"

#include <utility>

#include "core/array_memory.hpp"
#include "core/image_descriptor_shape.hpp"
#include "io/opened_image_file_identity.hpp"
#include "scratch/image_scratch_file_stamp.hpp"
#include "scratch/indexed_image_scratch_entry.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel {

scratch_image_reader::scratch_image_reader(std::shared_ptr<image_scratch_entry> entry,
                                           std::shared_ptr<image_reader> backing,
                                           std::shared_ptr<image_reader_provider> provider) noexcept
    : entry_(std::move(entry)), backing_(std::move(backing)), provider_(std::move(provider)) {}

image_descriptor const& scratch_image_reader::get_descriptor() const { return backing_->get_descriptor(); }

image_metadata const& scratch_image_reader::get_metadata() const { return backing_->get_metadata(); }

std::shared_ptr<image_reader> scratch_image_reader::get_current_reader() const {
    std::shared_ptr<image_reader> reader;
    {
        std::lock_guard const lock(mutex_);
        reader = replacement_ != nullptr ? replacement_ : backing_;
    }
    // A reader kept across a rename would read the older file after a
    // reader acquired since has read the newer one through this scratch.
    // Where the path names nothing now, the open file is the newest there is.
    auto const* const indexed = dynamic_cast<indexed_image_scratch_entry const*>(entry_.get());
    image_file_identity const* const opened = find_opened_file_identity(*reader);
    if (indexed == nullptr || opened == nullptr) return reader;
    std::string const& key = indexed->get_key();
    std::uint64_t const current = get_image_scratch_file_stamp(key);
    if (current == 0 || current == get_image_scratch_file_stamp(*opened)) return reader;
    std::shared_ptr<image_reader> fresh = provider_->acquire(key);
    // A provider that keeps readers open hands back the same one; a file of
    // another shape is no longer the one this reader reads.
    if (fresh == nullptr || fresh == reader || !has_same_shape(fresh->get_descriptor(), backing_->get_descriptor()))
        return reader;
    std::lock_guard const lock(mutex_);
    replacement_ = fresh;
    return fresh;
}

void scratch_image_reader::read(array_ref destination, image_transfer_plan const& plan) const {
    // Asked by the load of its own entry, through providers stacked over
    // this scratch's provider (a prefetch through a caching provider): the
    // entry is filling these very images and holds the lock a load would
    // wait for, so they come from the file.
    if (is_loading_on_this_thread(*entry_)) {
        backing_->read(destination, plan);
        return;
    }
    // Served regions are copied before the backing reader sees the rest, so
    // the whole plan is checked against file and destination first, as every
    // reader refuses a bad plan before any value moves.
    (void)get_initialized_data(destination);
    array_descriptor const& layout = destination.get_descriptor();
    validate_image_regions(plan, backing_->get_descriptor(), layout.get_extents(), layout.get_strides(),
                           layout.get_offset());

    image_transfer_plan left = entry_->read(destination, plan);
    if (left.get_region_count() == 0) return;
    std::shared_ptr<image_reader> const reader = get_current_reader();
    entry_->load(*reader, left);
    left = entry_->read(destination, left);
    // Indices that the scratch has no slot for, and regions it can't serve.
    if (left.get_region_count() != 0) reader->read(destination, left);
}

}  // namespace nurvel
