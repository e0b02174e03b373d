/*
 * Copies an image's values out of a file at whatever byte they begin, through either a mapping or
 * an open file, and never addresses them by their type where they lie. The constructors all end in
 * the private one, which checks the rank, proves that the values fit in the file and works out the
 * strides once. A read relies on those checks: it lays the plan out as regions, chooses between
 * copying them straight into the array and converting them through windows, and hands either way
 * the source of the bytes.
 */
#include "formats/memory_mapping/unaligned_mapped_image_reader.hpp"

#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include <nurvel/exceptions.hpp>

#include "core/array_memory.hpp"
#include "core/message_facts.hpp"
#include "formats/memory_mapping/mapped_image_reader.hpp"
#include "formats/memory_mapping/windowed_image_read.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel {
namespace {

// Runs while the members are being initialized, so a wrong rank is refused before the sizes are
// looked at. It hands back the caller's own descriptor as an rvalue, from which descriptor_ is
// then moved.
image_descriptor&& check_rank(image_descriptor& descriptor) {
    std::uint64_t const rank = descriptor.get_extents().size();
    if (rank != 2 && rank != 3)
        throw std::invalid_argument(
            "unaligned_mapped_image_reader: The values are neither an image nor a stack of them.");
    return std::move(descriptor);
}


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

// The path is taken from the mapping parameter before that is moved from, because path_ is
// declared ahead of mapping_; swapping the two members would read a mapping already moved away.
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
    // The file is dereferenced only when there is no mapping, so one of the two must be given.
    file_size_ = mapping_ ? mapping_->get_size() : file_->get_size();
    auto const too_short = [this](std::optional<std::uint64_t> value_end) {
        return make_file_too_short_error(path_, "unaligned_mapped_image_reader", file_size_, value_end);
    };
    // The product starts at the size of one value and takes in one extent at a time: 3 images of
    // 100 by 200 two-byte values give 2, 6, 600, then 120000 bytes. An extent past the signed
    // range is refused before its cast could turn it negative.
    std::uint64_t const element_size = get_size(descriptor_.get_data_type());
    std::int64_t value_bytes = static_cast<std::int64_t>(element_size);
    for (std::uint64_t const extent : descriptor_.get_extents()) {
        if (extent > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            !checked_multiply(value_bytes, static_cast<std::int64_t>(extent), value_bytes))
            throw too_short(std::nullopt);
    }
    // Comparing the offset first keeps the subtraction from wrapping. Values may end exactly at
    // the file's end: 990 bytes at offset 10 fit a file of 1000, and 991 do not.
    if (file_size_ < byte_offset_ || file_size_ - byte_offset_ < static_cast<std::uint64_t>(value_bytes)) {
        std::uint64_t value_end;
        // The offset is not bounded yet, so the end itself may overflow; the message then gives no
        // end.
        bool const past = __builtin_add_overflow(byte_offset_, static_cast<std::uint64_t>(value_bytes), &value_end);
        throw too_short(past ? std::nullopt : std::optional<std::uint64_t>(value_end));
    }
    // The value bytes fit, so a product can only overflow behind an extent
    // of zero, where no stride is ever followed.
    auto const extents = descriptor_.get_extents();
    strides_.assign(extents.size(), 1);
    // Built from the last axis outwards: extents 3, 100, 200 give strides 20000, 200, 1. With
    // extents 0, 2^40, 2^40 the value bytes are 0 and pass, but the first stride would be 2^80 and
    // is held at the maximum instead.
    for (std::size_t axis = extents.size() - 1; axis > 0; --axis)
        if (!checked_multiply(strides_[axis], static_cast<std::int64_t>(extents[axis]), strides_[axis - 1]))
            strides_[axis - 1] = std::numeric_limits<std::int64_t>::max();
}

void unaligned_mapped_image_reader::read(array_ref destination, image_transfer_plan const& plan) const {
    std::byte* const array_data = get_initialized_data(destination);
    auto const& array = destination.get_descriptor();
    // The offsets on the file side count elements from the first value, not bytes from the file's
    // start. Every region has to lie inside both sides, since a copy out of a mapping checks no
    // bounds.
    auto const traversal = make_image_region_read_traversal(plan, descriptor_.get_extents(), strides_,
                                                            array.get_extents(), array.get_strides(),
                                                            array.get_offset());
    if (plan.get_region_count() == 0) return;
    numerical_type const type = descriptor_.get_data_type();
    // Measured from a region's first value to past its last, gaps included: 10 rows of 50 two-byte
    // values in an image 200 wide span 1 + 9 * 200 + 49 = 1850 elements, or 3700 bytes. An extent
    // of zero gives 0, and there is nothing to read.
    std::uint64_t const region_span = get_file_span(traversal.get_axes(), get_size(type));
    if (region_span == 0) return;
    file_values const values{type, byte_offset_, order_, file_size_};
    // A mapping, when the reader has one, only stands where the file's bytes
    // would be read from: the values are copied out of it all the same.
    bool const is_in_place =
        array.get_data_type() == type && order_ == byte_order::little_endian && has_contiguous_regions(traversal);
    // It never maps: the values would be copied out of a mapping all the
    // same, to where their type can be addressed.
    mapped_read_facts facts;
    facts.is_in_place = is_in_place;
    facts.region_count = traversal.get_offsets().get_region_count();
    facts.region_span = region_span;
    // Exact for a region of one run; for rows lying apart it also counts the bytes between them.
    facts.run_bytes = region_span;
    mapped_read_path const path = choose_mapped_read_path(facts);
    auto const read_from = [&](image_file_byte_source const& source) {
        // Reading in place writes the whole span of a region into the array, so it suits only
        // regions without gaps; with gaps it would overwrite array values the plan leaves alone.
        if (path == mapped_read_path::in_place)
            read_regions_in_place(traversal, values, array_data, region_span, source);
        else
            read_regions_through_windows(traversal, values, array_data, array.get_data_type(), source);
    };
    // The source is given the mapping's start because the offsets it is asked for already include
    // byte_offset_.
    if (mapping_)
        read_from(memory_byte_source(mapping_->get_data()));
    else
        read_from(probed_file_byte_source(*file_, path_, "unaligned_mapped_image_reader"));
}

}  // namespace nurvel
