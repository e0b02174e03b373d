/*
 * Presents a TIFF file as one image or a stack and reads regions of it through a pool of page
 * decoders. The constructor makes the first decoder, takes the descriptor from it and leaves it in
 * the pool; each read then borrows a decoder and decodes the plan page by page.
 */
#include "formats/tiff/tiff_image_reader.hpp"

#include <memory>
#include <vector>

#include "core/array_memory.hpp"
#include "transfer/image_page_regions.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel::tiff {
namespace {

// One page of 512 rows and 256 columns gives the extents 512, 256; three such pages give 3, 512,
// 256. The core rank is 2 in both cases.
image_descriptor describe(tiff_page_decoder const& decoder) {
    std::vector<std::uint64_t> extents;
    if (decoder.get_page_count() >= 2) extents.push_back(decoder.get_page_count());
    extents.push_back(decoder.get_height());
    extents.push_back(decoder.get_width());
    return image_descriptor(extents, 2, decoder.get_data_type());
}

// The descriptor of the first decoder, put into the pool.
image_descriptor keep_first_decoder(reused_object_pool<tiff_page_decoder>& decoders, std::string const& path,
                                    std::shared_ptr<probed_image_file const> file) {
    auto first = std::make_unique<tiff_page_decoder>(path, std::move(file));
    // Described before the pool takes it, as the move leaves first null.
    image_descriptor described = describe(*first);
    decoders.add(std::move(first));
    return described;
}

}  // namespace

tiff_image_reader::tiff_image_reader(std::string const& path) : tiff_image_reader(path, nullptr) {}

// Members are initialised in the order the class declares them: file_ and decoders_ must come
// before descriptor_, whose initialiser moves from file and fills the pool.
tiff_image_reader::tiff_image_reader(std::string const& path, std::shared_ptr<probed_image_file const> file)
    : path_(path), file_(file), descriptor_(keep_first_decoder(decoders_, path, std::move(file))) {}

void tiff_image_reader::read(array_ref destination, image_transfer_plan const& plan) const {
    std::byte* const array_data = get_initialized_data(destination);
    auto const& array = destination.get_descriptor();
    validate_image_regions(plan, descriptor_, array.get_extents(), array.get_strides(), array.get_offset());
    // A plan without regions is still validated, but returns before it takes a decoder or waits
    // for one.
    if (plan.get_region_count() == 0) return;
    // The same bytes as the first decoder's, checked alike.
    auto const taken = file_ == nullptr ? decoders_.wait_for_idle() : decoders_.take([this] {
        return std::make_unique<tiff_page_decoder>(path_, file_);
    });
    tiff_page_decoder& decoder = *taken;
    decoder.begin_read();
    if (plan.get_shape().get_file_rank() == 2) {
        // A plan of one page is its page's plan: a small region read takes
        // no copy of it.
        decoder.read_page(0, plan, array_data, array);
        return;
    }
    // The index i counts the pages the plan touches, not those of the file: get_page turns it into
    // the file's page number.
    image_page_regions const pages(plan);
    for (std::uint64_t i = 0; i < pages.get_page_count(); ++i)
        decoder.read_page(pages.get_page(i), pages.get_plan(i), array_data, array);
}

}  // namespace nurvel::tiff
