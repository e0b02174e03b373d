#include "formats/tiff/tiff_image_reader.hpp"

#include <array>
#include <vector>

#include "core/array_memory.hpp"
#include "transfer/image_page_regions.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel::tiff {
namespace {

image_descriptor describe(tiff_page_decoder const& decoder) {
    std::vector<std::uint64_t> extents;
    if (decoder.get_page_count() >= 2) extents.push_back(decoder.get_page_count());
    extents.push_back(decoder.get_height());
    extents.push_back(decoder.get_width());
    return image_descriptor(extents, 2, decoder.get_data_type());
}

// Whether the traversal moves one whole page, unconverted, into one
// contiguous run of the array: then the page's strips may be decoded
// straight into the array.
bool covers_page_contiguously(image_region_traversal const& traversal, std::uint64_t page_elements,
                              numerical_type array_type, numerical_type file_type) {
    if (array_type != file_type) return false;
    auto const& offsets = traversal.get_offsets();
    auto const& axes = traversal.get_axes();
    if (offsets.get_region_count() != 1 || offsets.get_file_offsets()[0] != 0 || axes.get_count() != 1) return false;
    auto const& axis = axes.get_axis(0);
    return axis.get_extent() == page_elements && axis.get_destination_stride() == 1 && axis.get_source_stride() == 1;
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
    image_page_regions const pages(plan);

    numerical_type const file_type = descriptor_.get_data_type();
    numerical_type const array_type = array.get_data_type();
    // The decoder's page size is written by every page it selects.
    std::lock_guard<std::mutex> const lock(mutex_);
    std::uint64_t const height = decoder_.get_height();
    std::uint64_t const width = decoder_.get_width();
    std::array<std::uint64_t, 2> const page_extents{height, width};
    std::array<std::int64_t, 2> const page_strides{static_cast<std::int64_t>(width), 1};
    for (std::uint64_t i = 0; i < pages.get_page_count(); ++i) {
        std::uint64_t const page = pages.get_page(i);
        auto const traversal = make_image_region_read_traversal(pages.get_plan(i), page_extents, page_strides,
                                                                array.get_extents(), array.get_strides(),
                                                                array.get_offset());
        if (covers_page_contiguously(traversal, height * width, array_type, file_type)) {
            std::byte* const target =
                array_data + traversal.get_offsets().get_array_offsets()[0] * static_cast<std::int64_t>(get_size(array_type));
            if (decoder_.decode_page_into(page, target)) continue;
        }
        std::byte const* const samples = decoder_.get_rows(page, pages.get_first_row(i), pages.get_row_count(i));
        transfer_file_to_array(traversal, array_data, array_type, samples, file_type, byte_order::little_endian);
    }
}

}  // namespace nurvel::tiff
