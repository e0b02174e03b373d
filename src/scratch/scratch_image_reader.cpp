#include "scratch/scratch_image_reader.hpp"

#include <utility>

#include "core/array_memory.hpp"
#include "scratch/indexed_image_scratch_entry.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel {

scratch_image_reader::scratch_image_reader(std::shared_ptr<image_scratch_entry> entry,
                                           std::shared_ptr<image_reader> backing) noexcept
    : entry_(std::move(entry)), backing_(std::move(backing)) {}

image_descriptor const& scratch_image_reader::get_descriptor() const { return backing_->get_descriptor(); }

image_metadata const& scratch_image_reader::get_metadata() const { return backing_->get_metadata(); }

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
    entry_->load(*backing_, left);
    left = entry_->read(destination, left);
    // Indices that the scratch has no slot for, and regions it can't serve.
    if (left.get_region_count() != 0) backing_->read(destination, left);
}

}  // namespace nurvel
