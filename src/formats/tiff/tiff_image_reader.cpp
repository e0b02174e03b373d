#include "formats/tiff/tiff_image_reader.hpp"

#include <vector>

#include "core/array_memory.hpp"
#include "transfer/image_page_regions.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel::tiff {
namespace {

image_descriptor describe(tiff_page_decoder const& decoder) {
    std::vector<std::uint64_t> extents;
    if (decoder.get_page_count() >= 2) extents.push_back(decoder.get_page_count());
    extents.push_back(decoder.get_height());
    extents.push_back(decoder.get_width());
    return image_descriptor(extents, 2, decoder.get_data_type());
}

}  // namespace

tiff_image_reader::tiff_image_reader(std::string const& path) : tiff_image_reader(path, nullptr) {}

tiff_image_reader::tiff_image_reader(std::string const& path, std::shared_ptr<probed_image_file const> file)
    : file_(file), decoder_(path, std::move(file)), descriptor_(describe(decoder_)) {}

void tiff_image_reader::read(array_ref destination, image_transfer_plan const& plan) const {
    std::byte* const array_data = get_initialized_data(destination);
    auto const& array = destination.get_descriptor();
    validate_image_regions(plan, descriptor_, array.get_extents(), array.get_strides(), array.get_offset());
    if (plan.get_region_count() == 0) return;
    // The decoder's current page and its buffers are shared by every call.
    if (plan.get_shape().get_file_rank() == 2) {
        // A plan of one page is its page's plan: a small region read takes
        // no copy of it.
        std::lock_guard<std::mutex> const lock(mutex_);
        decoder_.begin_read();
        decoder_.read_page(0, plan, array_data, array);
        return;
    }
    image_page_regions const pages(plan);
    std::lock_guard<std::mutex> const lock(mutex_);
    decoder_.begin_read();
    for (std::uint64_t i = 0; i < pages.get_page_count(); ++i)
        decoder_.read_page(pages.get_page(i), pages.get_plan(i), array_data, array);
}

}  // namespace nurvel::tiff
