#include "formats/memory_mapping/mapped_image_writer.hpp"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/array_memory.hpp"
#include "core/logger.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel {
namespace {

// Every check comes before the file is created, so that a refused layout
// leaves nothing behind.
image_file_mapping create_and_map(std::string const& path, image_file_layout const& layout,
                                  std::uint64_t preamble_length) {
    if (preamble_length > layout.get_byte_offset())
        throw std::invalid_argument("mapped_image_writer: The preamble reaches past where the values of the file begin.");
    if (!has_positive_strides(layout))
        throw std::invalid_argument("mapped_image_writer: The strides of the layout must be positive.");
    // Unchecked, offset plus size could wrap into a small file that later
    // writes would overrun.
    auto const end = get_value_end(layout);
    if (!end) throw std::out_of_range("mapped_image_writer: The file would hold more bytes than can be addressed.");
    create_image_file(path, static_cast<std::uint64_t>(*end));
    return image_file_mapping(path, 1);
}

}  // namespace

mapped_image_writer::mapped_image_writer(std::string const& path, image_file_layout layout, void const* preamble,
                                         std::uint64_t preamble_length)
    : layout_(std::move(layout)), mapping_(create_and_map(path, layout_, preamble_length)) {
    if (preamble_length != 0) std::memcpy(mapping_.get_data(), preamble, static_cast<std::size_t>(preamble_length));
}

mapped_image_writer::~mapped_image_writer() {
    // Logging could itself fail (memory); a destructor lets nothing out.
    try {
        flush();
    } catch (std::exception const& error) {
        try {
            get_logger().log(spdlog::source_loc{__FILE__, __LINE__, "~mapped_image_writer"}, spdlog::level::err,
                             "Failed to flush an image file while closing it: {}", error.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            get_logger().log(spdlog::source_loc{__FILE__, __LINE__, "~mapped_image_writer"}, spdlog::level::err,
                             "Failed to flush an image file while closing it.");
        } catch (...) {
        }
    }
}

void mapped_image_writer::write(const_array_ref source, image_transfer_plan const& plan) {
    std::byte const* const array_data = get_initialized_data(source);
    auto const& array = source.get_descriptor();
    auto const& descriptor = layout_.get_descriptor();
    auto const traversal =
        make_image_region_write_traversal(plan, descriptor.get_extents(), layout_.get_strides(), array.get_extents(),
                                          array.get_strides(), array.get_offset());
    transfer_array_to_file(traversal, array_data, array.get_data_type(), mapping_.get_data() + layout_.get_byte_offset(),
                           descriptor.get_data_type(), layout_.get_byte_order());
}

void mapped_image_writer::flush() { mapping_.flush(); }

}  // namespace nurvel
