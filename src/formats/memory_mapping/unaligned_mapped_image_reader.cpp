#include "formats/memory_mapping/unaligned_mapped_image_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include <nurvel/exceptions.hpp>

#include "core/aligned_memory.hpp"
#include "core/array_memory.hpp"
#include "transfer/image_page_regions.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel {
namespace {

image_descriptor&& check_rank(image_descriptor& descriptor) {
    std::uint64_t const rank = descriptor.get_extents().size();
    if (rank != 2 && rank != 3)
        throw std::invalid_argument(
            "unaligned_mapped_image_reader: The values are neither an image nor a stack of them.");
    return std::move(descriptor);
}

image_file_format_error make_too_short_error(std::string const& path) {
    return image_file_format_error(
        path + ": unaligned_mapped_image_reader: The file is shorter than the values it is said to hold.");
}

struct aligned_deleter {
    void operator()(std::byte* block) const noexcept { free_aligned(block); }
};

}  // namespace

unaligned_mapped_image_reader::unaligned_mapped_image_reader(std::string const& path, image_descriptor descriptor,
                                                             std::uint64_t byte_offset, byte_order order,
                                                             image_metadata metadata)
    : unaligned_mapped_image_reader(image_file_mapping(path, 0), std::move(descriptor), byte_offset, order,
                                    std::move(metadata)) {}

unaligned_mapped_image_reader::unaligned_mapped_image_reader(image_file_mapping mapping, image_descriptor descriptor,
                                                             std::uint64_t byte_offset, byte_order order,
                                                             image_metadata metadata)
    : unaligned_mapped_image_reader(std::string(), std::move(mapping), nullptr, std::move(descriptor),
                                    byte_offset, order, std::move(metadata)) {}

unaligned_mapped_image_reader::unaligned_mapped_image_reader(std::string path,
                                                             std::shared_ptr<probed_image_file const> file,
                                                             image_descriptor descriptor, std::uint64_t byte_offset,
                                                             byte_order order, image_metadata metadata)
    : unaligned_mapped_image_reader(std::move(path), std::nullopt, std::move(file), std::move(descriptor),
                                    byte_offset, order, std::move(metadata)) {}

unaligned_mapped_image_reader::unaligned_mapped_image_reader(std::string path,
                                                             std::optional<image_file_mapping> mapping,
                                                             std::shared_ptr<probed_image_file const> file,
                                                             image_descriptor descriptor, std::uint64_t byte_offset,
                                                             byte_order order, image_metadata metadata)
    // A mapping names its own file.
    : path_(mapping ? mapping->get_path() : std::move(path)),
      mapping_(std::move(mapping)),
      file_(std::move(file)),
      descriptor_(check_rank(descriptor)),
      byte_offset_(byte_offset),
      order_(order),
      metadata_(std::move(metadata)) {
    auto const too_short = [this] {
        return make_too_short_error(path_);
    };
    std::uint64_t const element_size = get_size(descriptor_.get_data_type());
    std::int64_t value_bytes = static_cast<std::int64_t>(element_size);
    for (std::uint64_t const extent : descriptor_.get_extents()) {
        if (extent > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            !checked_multiply(value_bytes, static_cast<std::int64_t>(extent), value_bytes))
            throw too_short();
    }
    std::uint64_t const file_size = mapping_ ? mapping_->get_size() : file_->get_size();
    if (file_size < byte_offset_ || file_size - byte_offset_ < static_cast<std::uint64_t>(value_bytes))
        throw too_short();
    auto const extents = descriptor_.get_extents();
    std::size_t const rank = extents.size();
    // Both are parts of the value bytes, so neither can overflow.
    row_bytes_ = extents[rank - 1] * element_size;
    page_bytes_ = extents[rank - 2] * row_bytes_;
}

void unaligned_mapped_image_reader::read(array_ref destination, image_transfer_plan const& plan) const {
    std::byte* const array_data = get_initialized_data(destination);
    auto const& array = destination.get_descriptor();
    validate_image_regions(plan, descriptor_, array.get_extents(), array.get_strides(), array.get_offset());
    if (plan.get_region_count() == 0) return;
    // Values of no bytes move nothing; and a stack of no pages must not size
    // a buffer by its page, which the file's length then never bounded.
    auto const file_extents = descriptor_.get_extents();
    if (std::find(file_extents.begin(), file_extents.end(), std::uint64_t{0}) != file_extents.end()) return;

    image_page_regions const pages(plan);
    auto const extents = descriptor_.get_extents();
    std::size_t const rank = extents.size();
    std::uint64_t const page_extents[2] = {extents[rank - 2], extents[rank - 1]};
    std::int64_t const page_strides[2] = {static_cast<std::int64_t>(extents[rank - 1]), 1};

    // Rounded up to whole 32-byte blocks, and never empty, so that even a
    // page of no bytes has a buffer to point at.
    std::uint64_t const buffer_size = page_bytes_ == 0 ? 32 : (page_bytes_ + 31) / 32 * 32;
    std::unique_ptr<std::byte, aligned_deleter> const buffer(
        static_cast<std::byte*>(allocate_aligned(buffer_size, 64)));
    if (!buffer) throw std::bad_alloc();

    for (std::uint64_t i = 0; i < pages.get_page_count(); ++i) {
        std::uint64_t const first_row_byte = pages.get_first_row(i) * row_bytes_;
        copy_values(pages.get_page(i) * page_bytes_ + first_row_byte, buffer.get() + first_row_byte,
                    pages.get_row_count(i) * row_bytes_);
        auto const traversal = make_image_region_read_traversal(pages.get_plan(i), page_extents, page_strides,
                                                                array.get_extents(), array.get_strides(),
                                                                array.get_offset());
        transfer_file_to_array(traversal, array_data, array.get_data_type(), buffer.get(),
                               descriptor_.get_data_type(), order_);
    }
}

void unaligned_mapped_image_reader::copy_values(std::uint64_t offset, std::byte* buffer, std::uint64_t size) const {
    if (mapping_) {
        std::memcpy(buffer, mapping_->get_data() + byte_offset_ + offset, size);
        return;
    }
    std::int64_t const count = file_->read_at(byte_offset_ + offset, std::span<std::byte>(buffer, size));
    if (count < 0)
        throw image_file_error(path_ + ": unaligned_mapped_image_reader: The file could not be read: " +
                               get_system_error_text(errno));
    // Cut short since it was opened.
    if (static_cast<std::uint64_t>(count) != size) throw make_too_short_error(path_);
}

}  // namespace nurvel
