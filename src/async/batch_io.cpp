/*
 * Turns a list of image locations, or patch centres within one location, into a transaction plan
 * shaped by the array's extents, and hands plan and array to a loader or saver that returns the
 * completion.
 */
#include <nurvel/batch_io.hpp>

#include <utility>

#include <nurvel/image_transaction_plan.hpp>
#include <nurvel/image_transfer_sanitizer.hpp>

#include "async/batch_plans.hpp"

namespace nurvel {

std::shared_ptr<completion> read_batch_async(image_loader const& loader, array destination,
                                             std::span<image_location const> locations) {
    // Made before the return statement moves destination away, since the plan needs its extents.
    image_transaction_plan const plan = make_batch_plan(destination.get_descriptor().get_extents(), locations);
    return loader.load(std::move(destination), plan, strict_image_transfer_sanitizer::get_shared());
}

std::shared_ptr<completion> read_patches_async(image_loader const& loader, array destination,
                                               image_location const& location, index_table const& centres) {
    image_transaction_plan const plan =
        make_patch_plan(destination.get_descriptor().get_extents(), location, centres);
    // Clipping lets patches overhang the far borders: a region 64 long at offset 480 of a 512-long
    // axis keeps 32 elements.
    return loader.load(std::move(destination), plan, clipping_image_transfer_sanitizer::get_shared());
}

std::shared_ptr<completion> write_batch_async(image_saver const& saver, const_array source,
                                              std::span<image_location const> locations) {
    image_transaction_plan const plan = make_batch_plan(source.get_descriptor().get_extents(), locations);
    // Strict, so a region that does not fit raises std::out_of_range instead of being cut.
    return saver.save(std::move(source), plan, strict_image_transfer_sanitizer::get_shared());
}

}  // namespace nurvel
