/*
 * Offers TIFF for new files by their extension alone, then checks in open that the descriptor
 * describes something a TIFF file can hold. The checks run in order, each throwing an
 * unsupported_operation_error that names the path, and the writer is made only after the last has
 * passed. A refused descriptor therefore never reaches tiff_image_writer.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <nurvel/exceptions.hpp>

#include "core/message_facts.hpp"
#include "formats/tiff/tiff_file.hpp"
#include "formats/tiff/tiff_file_formats.hpp"
#include "formats/tiff/tiff_format_factories.hpp"
#include "formats/tiff/tiff_image_writer.hpp"
#include "formats/tiff/tiff_sample_mapping.hpp"
#include "io/probed_image_file.hpp"

namespace nurvel::tiff {

std::unique_ptr<image_file_write_format> tiff_file_write_format::create() {
    return std::make_unique<tiff_file_write_format>();
}

std::string tiff_file_write_format::get_name() { return "TIFF"; }

int tiff_file_write_format::get_suitability(image_file_probe const& probe) {
    return has_tiff_extension(probe.get_extension()) ? 0 : std::numeric_limits<int>::min();
}

std::shared_ptr<image_writer> tiff_file_write_format::open(image_file_probe const& probe,
                                                           image_descriptor const& descriptor, image_metadata const&) {
    // Builds the error and leaves the throw to each check, so that the places where open ends stay
    // visible.
    auto const refuse = [&probe](std::string const& text) {
        return unsupported_operation_error(display_path(probe.get_path()) + ": tiff_file_write_format: " + text);
    };
    auto const extents = descriptor.get_extents();
    // The core rank tells a stack from a volume: extents of 10, 512, 512 pass with core rank 2 and
    // are refused with core rank 3.
    if ((extents.size() != 2 && extents.size() != 3) || descriptor.get_core_rank() != 2)
        throw refuse("A TIFF file holds an image or a stack of images: The extents are " + join_extents(extents) +
                     ", of rank " + std::to_string(extents.size()) + " and core rank " +
                     std::to_string(descriptor.get_core_rank()) +
                     "; write a volume or a stack of volumes as an MRC file (.mrc)");
    // The reader gives a page extent only from two pages on, so a stack of 1, 512, 512 would come
    // back as 512, 512 and lose a rank.
    if (extents.size() == 3 && extents[0] == 1)
        throw refuse(
            "A stack of one image would read back as a single image: Write the image alone (write_single), or as an "
            "MRC file named .mrcs, which is read as a stack whatever its count of images");
    // Covers the page count too: a stack of 0, 512, 512 passes the check for one image above and
    // is refused here.
    if (std::find(extents.begin(), extents.end(), 0) != extents.end()) throw refuse("A TIFF file has no extent of zero.");
    if (!has_tiff_sample_format(descriptor.get_data_type()))
        throw refuse("The TIFF format has no sample this format transfers for this data type: " +
                     std::string(to_string(descriptor.get_data_type())) +
                     "; TIFF files hold int8, uint8, int16, uint16, int32, uint32, int64, uint64, float16, float32, "
                     "float64, complex_float32 and complex_float64 values");
    // Checked before the writer creates the file.
    if (!fits_tiff_fields(descriptor)) throw refuse("A TIFF file has no extent above 4294967295.");
    // The message below spells the limit out as text, so changing the constant stops the build
    // until both agree. A stack of 1048576 pages passes and one of 1048577 is refused.
    static_assert(largest_page_count == 1048576, "the refusal names the limit");
    if (extents.size() == 3 && extents[0] > largest_page_count)
        throw refuse("A TIFF file holds at most 1048576 pages, as many as libtiff can read back.");
    // Only the answer matters here: page_bytes receives the size because the call needs somewhere
    // to put it, and it is not used afterwards.
    std::uint64_t page_bytes;
    if (!get_addressable_page_bytes(descriptor, page_bytes))
        throw refuse("A page of the file holds more bytes than can be addressed.");
    return std::make_shared<tiff_image_writer>(probe.get_path(), descriptor, get_probed_file(probe).get(), *calls_);
}

std::unique_ptr<image_file_write_format> make_tiff_file_write_format() { return tiff_file_write_format::create(); }

}  // namespace nurvel::tiff
