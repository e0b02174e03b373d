#include "formats/memory_mapping/mapped_image_reader.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <nurvel/exceptions.hpp>

#include "core/array_memory.hpp"
#include "core/message_facts.hpp"
#include "formats/memory_mapping/mapped_page_drop_payoff.hpp"
#include "formats/memory_mapping/windowed_image_read.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel {
namespace {

constexpr char const* reader_name = "mapped_image_reader";

// The file's bytes from an offset on, where the open placed them.
class placed_byte_source final : public image_file_byte_source {
public:
    placed_byte_source(std::byte const* data, std::uint64_t first_offset) noexcept
        : data_(data), first_offset_(first_offset) {}
    void copy(std::uint64_t offset, std::span<std::byte> bytes) const override {
        std::memcpy(bytes.data(), data_ + (offset - first_offset_), bytes.size());
    }

private:
    std::byte const* data_;
    std::uint64_t first_offset_;
};

// The bytes of a read's regions, as many as a count holds.
std::uint64_t get_bytes_read(image_region_traversal const& traversal, std::uint64_t region_span) noexcept {
    std::uint64_t read_bytes;
    if (__builtin_mul_overflow(traversal.get_offsets().get_region_count(), region_span, &read_bytes))
        return ~std::uint64_t{0};
    return read_bytes;
}

}  // namespace

bool has_contiguous_regions(image_region_traversal const& traversal) noexcept {
    auto const& axes = traversal.get_axes();
    if (axes.get_count() == 0) return true;
    if (axes.get_count() != 1) return false;
    auto const& axis = axes.get_axis(0);
    return axis.get_extent() == 1 || (axis.get_destination_stride() == 1 && axis.get_source_stride() == 1);
}

std::uint64_t get_run_bytes(image_region_axes const& axes, std::uint64_t element_size) noexcept {
    std::uint64_t elements = 1;
    for (std::size_t level = 0; level < axes.get_count(); ++level) {
        auto const& axis = axes.get_axis(level);
        if (axis.get_extent() == 1) continue;
        if (axis.get_source_stride() != static_cast<std::int64_t>(elements)) break;
        elements *= axis.get_extent();
    }
    return elements * element_size;
}

void mapped_image_reader::drop_region_pages(image_file_mapping const& mapping,
                                            std::span<std::int64_t const> file_offsets, std::uint64_t element_size,
                                            std::uint64_t region_span) const noexcept {
    // Regions that touch or overlap, in their file order, are dropped as
    // one, so that a page two of them share goes with them; a page a region
    // shares with regions of other reads stays for the mapping's release.
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    for (std::int64_t const file_offset : file_offsets) {
        std::uint64_t const start = layout_.get_byte_offset() + static_cast<std::uint64_t>(file_offset) * element_size;
        if (end != 0 && start <= end) {
            end = std::max(end, start + region_span);
            continue;
        }
        if (end != 0) mapping.drop_pages(begin, end - begin);
        begin = start;
        end = start + region_span;
    }
    if (end != 0) mapping.drop_pages(begin, end - begin);
}

mapped_image_reader::mapped_image_reader(std::string const& path, image_file_layout layout,
                                         image_metadata metadata)
    : mapped_image_reader(image_file_mapping(path, 0), std::move(layout), std::move(metadata)) {}

mapped_image_reader::mapped_image_reader(image_file_mapping mapping, image_file_layout layout,
                                         image_metadata metadata)
    : path_(mapping.get_path()),
      file_size_(mapping.get_size()),
      layout_(std::move(layout)),
      metadata_(std::move(metadata)) {
    given_mapping_.emplace(std::move(mapping));
    check_layout(file_size_, path_);
}

mapped_image_reader::mapped_image_reader(std::string path, std::shared_ptr<probed_image_file const> file,
                                         image_file_layout layout, image_metadata metadata)
    : path_(std::move(path)),
      file_(std::move(file)),
      file_size_(file_->get_size()),
      layout_(std::move(layout)),
      metadata_(std::move(metadata)) {
    check_layout(file_size_, path_);
    read_state_.emplace(path_, file_);
}

void mapped_image_reader::check_layout(std::uint64_t file_size, std::string const& path) const {
    // Formats build layouts with positive strides; anything else would let
    // the traversal's offsets point before the values.
    if (!has_positive_strides(layout_))
        throw std::invalid_argument("mapped_image_reader: The strides of the layout must be positive.");
    auto const end = get_value_end(layout_);
    if (!end || static_cast<std::uint64_t>(*end) > file_size)
        throw make_file_too_short_error(
            path, reader_name, file_size,
            end ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*end)) : std::nullopt);
}

mapped_read_path mapped_image_reader::choose_path(image_region_traversal const& traversal, std::byte const* array_data,
                                                  numerical_type array_type, std::uint64_t region_span,
                                                  bool reading, std::byte const** placed,
                                                  mapped_read_facts* chosen) const {
    auto const& descriptor = layout_.get_descriptor();
    mapped_read_facts facts;
    if (read_state_) {
        // A small file whose values were not asked for yet is read by pread,
        // straight into place where it can; nor is it mapped.
        facts = read_state_->begin_read(reading && !file_->holds_contents());
        facts.is_read_whole = file_->holds_contents();
    } else {
        facts.has_only_mapping = true;
    }
    facts.is_in_place = array_type == descriptor.get_data_type() &&
                        layout_.get_byte_order() == byte_order::little_endian && has_contiguous_regions(traversal);
    facts.region_count = traversal.get_offsets().get_region_count();
    facts.region_span = region_span;
    // Bytes the open of this read put where it wants the values are the
    // read, or converted where they lie (values of the array's size, in
    // one run on both sides).
    std::uint64_t const element_size = get_size(descriptor.get_data_type());
    if (file_ != nullptr && array_data != nullptr && facts.region_count == 1 && get_size(array_type) == element_size &&
        has_contiguous_regions(traversal)) {
        auto const file_offset = static_cast<std::uint64_t>(traversal.get_offsets().get_file_offsets()[0]);
        auto const array_offset = static_cast<std::uint64_t>(traversal.get_offsets().get_array_offsets()[0]);
        std::uint64_t const at = layout_.get_byte_offset() + file_offset * element_size;
        std::byte const* const to = array_data + array_offset * element_size;
        std::byte const* const values =
            reading ? file_->take_placed_values(at, region_span, to) : file_->find_placed_values(at, region_span, to);
        facts.has_placed_values = values != nullptr;
        if (placed != nullptr) *placed = values;
    }
    facts.run_bytes = get_run_bytes(traversal.get_axes(), get_size(descriptor.get_data_type()));
    facts.value_bytes = layout_.get_byte_size();
    if (!read_state_) return choose_mapped_read_path(facts);
    mapped_read_path const path = read_state_->choose_path(facts, reading);
    if (chosen != nullptr) *chosen = facts;
    return path;
}

mapped_read_path mapped_image_reader::get_next_read_path(array_descriptor const& array,
                                                         image_transfer_plan const& plan) const {
    auto const& descriptor = layout_.get_descriptor();
    auto const traversal =
        make_image_region_read_traversal(plan, descriptor.get_extents(), layout_.get_strides(), array.get_extents(),
                                         array.get_strides(), array.get_offset());
    std::uint64_t const region_span = get_file_span(traversal.get_axes(), get_size(descriptor.get_data_type()));
    return choose_path(traversal, nullptr, array.get_data_type(), region_span, false);
}

void mapped_image_reader::read(array_ref destination, image_transfer_plan const& plan) const {
    read_regions(destination, plan, false);
}

void mapped_image_reader::read_dropping_pages(array_ref destination, image_transfer_plan const& plan) const {
    read_regions(destination, plan, true);
}

void mapped_image_reader::read_regions(array_ref destination, image_transfer_plan const& plan, bool dropping) const {
    std::byte* const array_data = get_initialized_data(destination);
    auto const& array = destination.get_descriptor();
    auto const& descriptor = layout_.get_descriptor();
    auto const traversal =
        make_image_region_read_traversal(plan, descriptor.get_extents(), layout_.get_strides(), array.get_extents(),
                                         array.get_strides(), array.get_offset());

    if (plan.get_region_count() == 0) return;
    std::uint64_t const region_span = get_file_span(traversal.get_axes(), get_size(descriptor.get_data_type()));
    if (region_span == 0) return;
    file_values const values{descriptor.get_data_type(), layout_.get_byte_offset(), layout_.get_byte_order(),
                             file_size_};
    std::byte const* placed = nullptr;
    mapped_read_facts facts;
    mapped_read_path const path =
        choose_path(traversal, array_data, array.get_data_type(), region_span, true, &placed, &facts);
    mapped_read_state const* const state = read_state_ ? &*read_state_ : nullptr;
    bool const may_drop = path == mapped_read_path::mapping && dropping;
    std::uint64_t const faults_before = may_drop ? count_thread_page_faults() : 0;
    {
        first_pass_timer const timer(state, facts, path, region_span);
        switch (path) {
        case mapped_read_path::placed:
            read_placed(traversal, values, placed, region_span, array_data, array);
            break;
        case mapped_read_path::contents: return read_from_contents(traversal, array_data, array.get_data_type());
        case mapped_read_path::in_place:
            read_regions_in_place(traversal, values, array_data, region_span,
                                  probed_file_byte_source(*file_, path_, reader_name));
            break;
        case mapped_read_path::windows:
            read_regions_through_windows(traversal, values, array_data, array.get_data_type(),
                                         probed_file_byte_source(*file_, path_, reader_name));
            break;
        case mapped_read_path::mapping: read_mapped(traversal, array_data, array.get_data_type(), region_span); break;
        }
    }
    // Not timed as the pass's: the drop stands in for the release of the
    // mapping, which no pass counts either. Timed, it turned the first
    // passes of a file in large folios to pread, which reads them slower.
    if (may_drop && pays_to_drop_pages(count_thread_page_faults() - faults_before,
                                       get_bytes_read(traversal, region_span)))
        drop_read_pages(traversal, region_span);
    if (state != nullptr) add_bytes_read(traversal, region_span);
}

void mapped_image_reader::drop_read_pages(image_region_traversal const& traversal,
                                          std::uint64_t region_span) const noexcept {
    // Only regions whose values lie next to each other in the file: the
    // pages of a box of rows of wider images hold the rows of the boxes
    // beside it too, which other reads of the load (patches of one
    // micrograph) would fault in again.
    std::uint64_t const element_size = get_size(layout_.get_descriptor().get_data_type());
    if (get_run_bytes(traversal.get_axes(), element_size) < region_span) return;
    drop_region_pages(get_mapping(), traversal.get_offsets().get_file_offsets(), element_size, region_span);
}

void mapped_image_reader::add_bytes_read(image_region_traversal const& traversal, std::uint64_t region_span) const {
    // What a read again and again has cost, against mapping the file.
    read_state_->add_bytes_read(std::min(get_bytes_read(traversal, region_span), file_size_));
}

void mapped_image_reader::read_placed(image_region_traversal const& traversal, file_values const& values,
                                      std::byte const* placed, std::uint64_t region_span, std::byte* array_data,
                                      array_descriptor const& array) const {
    std::uint64_t const element_size = get_size(layout_.get_descriptor().get_data_type());
    auto const file_offset = static_cast<std::uint64_t>(traversal.get_offsets().get_file_offsets()[0]);
    numerical_type const array_type = array.get_data_type();
    if (array_type == layout_.get_descriptor().get_data_type() && layout_.get_byte_order() == byte_order::little_endian) {
        auto const array_offset = static_cast<std::uint64_t>(traversal.get_offsets().get_array_offsets()[0]);
        copy_placed_values(array, array_data + array_offset * element_size, placed, region_span);
        return;
    }
    std::uint64_t const first_offset = layout_.get_byte_offset() + file_offset * element_size;
    read_regions_through_windows(traversal, values, array_data, array_type, placed_byte_source(placed, first_offset));
}

void mapped_image_reader::read_from_contents(image_region_traversal const& traversal, std::byte* array_data,
                                             numerical_type array_type) const {
    // The file may have been cut short between the size the reader was
    // checked against and the read that took its bytes.
    std::span<std::byte const> const contents = file_->get_contents();
    check_layout(contents.size(), path_);
    auto const& descriptor = layout_.get_descriptor();
    transfer_file_to_array(traversal, array_data, array_type, contents.data() + layout_.get_byte_offset(),
                           descriptor.get_data_type(), layout_.get_byte_order());
}

void mapped_image_reader::read_mapped(image_region_traversal const& traversal, std::byte* array_data,
                                      numerical_type array_type, std::uint64_t region_span) const {
    image_file_mapping const& mapping = get_mapping();
    auto const& descriptor = layout_.get_descriptor();
    std::uint64_t const element_size = get_size(descriptor.get_data_type());
    std::uint64_t const region_count = traversal.get_offsets().get_region_count();
    mapped_read_ranges ranges(traversal.get_offsets().get_file_offsets(), element_size, region_span,
                              layout_.get_byte_offset(), mapping.get_size(),
                              make_mapped_read_limits(region_span, get_page_size()));

    std::byte const* const file_data = mapping.get_data() + layout_.get_byte_offset();
    auto const convert = [&](std::uint64_t first, std::uint64_t end) {
        transfer_file_to_array_range(traversal, first, end - first, array_data, array_type, file_data,
                                     descriptor.get_data_type(), layout_.get_byte_order());
    };
    // The pages of each batch after the first are advised before the batch
    // before it is converted, so that reading ahead overlaps the
    // conversion. The first batch is not: advice given right before its
    // conversion would overlap nothing, and costs as much as copying the
    // region where its pages are in memory already.
    std::uint64_t previous_batch = 0;
    std::uint64_t current_batch = 0;
    bool has_previous_batch = false;
    mapped_read_range range;
    while (ranges.next(range)) {
        if (range.begins_batch) {
            if (has_previous_batch) convert(previous_batch, current_batch);
            previous_batch = current_batch;
            has_previous_batch = true;
            current_batch = range.regions_before;
        }
        if (!has_previous_batch) continue;
        memory_range const pages(mapping.get_data() + range.begin, range.end - range.begin);
        advise_will_need(&pages, 1);
    }
    if (has_previous_batch) convert(previous_batch, current_batch);
    convert(current_batch, region_count);
}

}  // namespace nurvel
