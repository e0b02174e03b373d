#include "formats/memory_mapping/mapped_image_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>

#include <nurvel/exceptions.hpp>

#include "core/array_memory.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel {
namespace {

constexpr std::uint64_t largest_merge_gap = 131072;
constexpr std::uint64_t batch_bytes = 67108864;
// Regions smaller than this, unless a read has just one, cost more in calls
// of pread straight into place than in a copy out of a range read whole.
constexpr std::uint64_t least_region_bytes_in_place = 65536;
// Files up to this size are read through the thread's buffer where their
// bytes are not the array's; larger ones are mapped, which spares the copy
// into a buffer that no longer stays in the cache, and serves a held reader
// read region by region without a call per region.
constexpr std::uint64_t largest_buffered_file = 1048576;
// A reader's first read is most often its only one, as a batch makes a
// reader per file: for it, a pread per region into place costs less than
// making the mapping, faulting its pages in and unmapping it, unless the
// regions are very many. A reader read again maps its file and then reads
// at the speed of memory.
constexpr std::uint64_t most_regions_in_place_on_first_read = 1024;
// The granule of the ranges read into the buffer: they begin at such a
// boundary of the file.
constexpr std::uint64_t buffered_granule = 4096;

// The buffer a thread reads ranges into, kept between reads so that its
// memory is touched once; it grows to the largest file read through it.
class reused_read_buffer {
public:
    reused_read_buffer() = default;
    reused_read_buffer(reused_read_buffer const&) = delete;
    reused_read_buffer& operator=(reused_read_buffer const&) = delete;
    ~reused_read_buffer() { free_aligned(data_); }

    std::byte* get(std::uint64_t size) {
        if (size > size_) {
            // Whole 4 KiB blocks, so that a few sizes serve every read.
            std::uint64_t const rounded = (size + buffered_granule - 1) & ~(buffered_granule - 1);
            auto* const grown = static_cast<std::byte*>(allocate_aligned(rounded, 64));
            if (grown == nullptr) throw std::bad_alloc();
            free_aligned(data_);
            data_ = grown;
            size_ = rounded;
        }
        return data_;
    }

private:
    std::byte* data_ = nullptr;
    std::uint64_t size_ = 0;
};

thread_local reused_read_buffer read_buffer;

image_file_format_error make_too_short_error(std::string const& path) {
    return image_file_format_error(path +
                                   ": mapped_image_reader: The file is shorter than the values it is said to hold.");
}

// Bytes from the first value of a region to just past its last; saturated,
// as only a plan without regions can have a shape that does not fit.
std::uint64_t get_region_span(image_transfer_shape const& shape, std::span<std::int64_t const> strides,
                              std::uint64_t element_size) noexcept {
    // The shape's axes are the innermost of the file's; the leading ones
    // have extent 1 and add no step.
    auto const extents = shape.get_extents();
    std::uint64_t const leading = strides.size() - extents.size();
    for (std::uint64_t const extent : extents)
        if (extent == 0) return 0;
    std::uint64_t elements = 1;
    for (std::uint64_t i = 0; i < extents.size(); ++i) {
        std::uint64_t step;
        if (__builtin_mul_overflow(extents[i] - 1, static_cast<std::uint64_t>(strides[leading + i]), &step) ||
            __builtin_add_overflow(elements, step, &elements))
            return ~std::uint64_t{0};
    }
    std::uint64_t bytes;
    if (__builtin_mul_overflow(elements, element_size, &bytes)) return ~std::uint64_t{0};
    return bytes;
}

// Whether every region is one run of values on both sides, as the axes of
// the traversal, merged, then show.
bool has_contiguous_regions(image_region_traversal const& traversal) noexcept {
    auto const& axes = traversal.get_axes();
    if (axes.get_count() == 0) return true;
    if (axes.get_count() != 1) return false;
    auto const& axis = axes.get_axis(0);
    return axis.get_extent() == 1 || (axis.get_destination_stride() == 1 && axis.get_source_stride() == 1);
}

// The ranges of one read, merged and split into batches as they are found,
// so that a read needs no list of them, however many regions it has.
class mapped_read_ranges {
public:
    mapped_read_ranges(std::span<std::int64_t const> file_offsets, std::uint64_t element_size,
                       std::uint64_t region_span, std::uint64_t byte_offset, std::uint64_t mapping_size,
                       mapped_read_limits const& limits) noexcept
        : file_offsets_(region_span == 0 ? std::span<std::int64_t const>() : file_offsets),
          element_size_(element_size),
          region_span_(region_span),
          byte_offset_(byte_offset),
          mapping_size_(mapping_size),
          limits_(limits) {}

    // False after the last range.
    bool next(mapped_read_range& found) noexcept {
        while (next_offset_ < file_offsets_.size()) {
            std::int64_t const file_offset = file_offsets_[next_offset_++];
            // The traversal and the reader's constructor keep every region
            // inside the mapping; the checks below keep a stray one harmless.
            std::uint64_t start;
            if (file_offset < 0 ||
                __builtin_mul_overflow(static_cast<std::uint64_t>(file_offset), element_size_, &start) ||
                __builtin_add_overflow(start, byte_offset_, &start) || start >= mapping_size_)
                continue;
            // Pages are a power of two in size: a mask, not a division,
            // which would cost more than the rest of a small read's range.
            std::uint64_t const begin = start & ~(limits_.page_size - 1);
            std::uint64_t const end = mapping_size_ - start < region_span_ ? mapping_size_ : start + region_span_;
            if (pending_regions_ != 0) {
                std::uint64_t const merged_end = std::max(pending_end_, end);
                if (begin <= pending_end_ + limits_.merge_gap &&
                    merged_end - pending_begin_ <= std::max(pending_end_ - pending_begin_, limits_.batch_size)) {
                    pending_end_ = merged_end;
                    ++pending_regions_;
                    continue;
                }
                emit(found);
                start_pending(begin, end);
                return true;
            }
            start_pending(begin, end);
        }
        if (pending_regions_ == 0) return false;
        emit(found);
        pending_regions_ = 0;
        return true;
    }

private:
    void start_pending(std::uint64_t begin, std::uint64_t end) noexcept {
        pending_begin_ = begin;
        pending_end_ = end;
        pending_regions_ = 1;
    }

    // Hands out the pending range, closing the batch before it when the
    // range does not fit in it; a batch holds at least one range.
    void emit(mapped_read_range& found) noexcept {
        std::uint64_t const size = pending_end_ - pending_begin_;
        found.begin = pending_begin_;
        found.end = pending_end_;
        found.begins_batch = batch_bytes_ + size > limits_.batch_size && batch_has_ranges_;
        batch_bytes_ = found.begins_batch ? size : batch_bytes_ + size;
        batch_has_ranges_ = true;
        found.regions_before = regions_before_;
        found.region_count = pending_regions_;
        regions_before_ += pending_regions_;
    }

    std::span<std::int64_t const> file_offsets_;
    std::uint64_t element_size_;
    std::uint64_t region_span_;
    std::uint64_t byte_offset_;
    std::uint64_t mapping_size_;
    mapped_read_limits limits_;
    std::size_t next_offset_ = 0;
    std::uint64_t pending_begin_ = 0;
    std::uint64_t pending_end_ = 0;
    // 0 when no range is pending.
    std::uint64_t pending_regions_ = 0;
    std::uint64_t batch_bytes_ = 0;
    bool batch_has_ranges_ = false;
    std::uint64_t regions_before_ = 0;
};

}  // namespace

mapped_read_limits make_mapped_read_limits(std::uint64_t region_span, std::uint64_t page_size) noexcept {
    return {std::min(std::max(region_span, page_size), largest_merge_gap), batch_bytes, page_size};
}

mapped_read_schedule make_mapped_read_schedule(std::span<std::int64_t const> file_offsets,
                                               std::uint64_t element_size, std::uint64_t region_span,
                                               std::uint64_t byte_offset, std::byte* mapping_data,
                                               std::uint64_t mapping_size, mapped_read_limits const& limits) {
    mapped_read_schedule schedule;
    if (file_offsets.empty()) return schedule;
    mapped_read_ranges ranges(file_offsets, element_size, region_span, byte_offset, mapping_size, limits);
    mapped_read_range range;
    while (ranges.next(range)) {
        if (range.begins_batch) {
            schedule.batch_first_ranges.push_back(schedule.ranges.size());
            schedule.batch_first_regions.push_back(range.regions_before);
        }
        schedule.ranges.emplace_back(mapping_data + range.begin, range.end - range.begin);
    }
    schedule.batch_first_ranges.push_back(schedule.ranges.size());
    schedule.batch_first_regions.push_back(file_offsets.size());
    return schedule;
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
    mapping_.emplace(std::move(mapping));
    std::call_once(mapped_, [] {});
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
}

void mapped_image_reader::check_layout(std::uint64_t file_size, std::string const& path) const {
    // Formats build layouts with positive strides; anything else would let
    // the traversal's offsets point before the values.
    if (!has_positive_strides(layout_))
        throw std::invalid_argument("mapped_image_reader: The strides of the layout must be positive.");
    auto const end = get_value_end(layout_);
    if (!end || static_cast<std::uint64_t>(*end) > file_size)
        throw make_too_short_error(path);
}

image_file_mapping const& mapped_image_reader::get_mapping() const {
    // A mapping that fails leaves the flag unset, for the next read to try.
    std::call_once(mapped_, [this] { mapping_.emplace(path_, file_); });
    return *mapping_;
}

void mapped_image_reader::read(array_ref destination, image_transfer_plan const& plan) const {
    std::byte* const array_data = get_initialized_data(destination);
    auto const& array = destination.get_descriptor();
    auto const& descriptor = layout_.get_descriptor();
    auto const traversal =
        make_image_region_read_traversal(plan, descriptor.get_extents(), layout_.get_strides(), array.get_extents(),
                                         array.get_strides(), array.get_offset());

    std::uint64_t const region_count = plan.get_region_count();
    if (region_count == 0) return;
    std::uint64_t const element_size = get_size(descriptor.get_data_type());
    std::uint64_t const region_span = get_region_span(plan.get_shape(), layout_.get_strides(), element_size);
    if (region_span == 0) return;
    if (file_ != nullptr && file_->is_read_whole()) {
        read_from_contents(traversal, array_data, array.get_data_type());
        return;
    }
    if (file_ != nullptr) {
        bool const first_read = !was_read_.load(std::memory_order_relaxed) &&
                                !was_read_.exchange(true, std::memory_order_relaxed);
        bool const in_place = array.get_data_type() == descriptor.get_data_type() &&
                              layout_.get_byte_order() == byte_order::little_endian &&
                              has_contiguous_regions(traversal);
        if (in_place && (region_count == 1 || region_span >= least_region_bytes_in_place)) {
            read_in_place(traversal, array_data, region_span);
            return;
        }
        if (file_size_ <= largest_buffered_file) {
            read_buffered(traversal, array_data, array.get_data_type(), region_span);
            return;
        }
        if (in_place && first_read && region_count <= most_regions_in_place_on_first_read) {
            read_in_place(traversal, array_data, region_span);
            return;
        }
    }
    read_mapped(traversal, array_data, array.get_data_type(), region_span);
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

void mapped_image_reader::read_in_place(image_region_traversal const& traversal, std::byte* array_data,
                                        std::uint64_t region_span) const {
    std::uint64_t const element_size = get_size(layout_.get_descriptor().get_data_type());
    auto const file_offsets = traversal.get_offsets().get_file_offsets();
    auto const array_offsets = traversal.get_offsets().get_array_offsets();
    // The traversal placed every region inside both sides.
    for (std::uint64_t i = 0; i < file_offsets.size(); ++i)
        read_exactly(static_cast<std::uint64_t>(file_offsets[i]) * element_size + layout_.get_byte_offset(),
                     std::span<std::byte>(array_data + array_offsets[i] * static_cast<std::int64_t>(element_size),
                                          region_span));
}

void mapped_image_reader::read_buffered(image_region_traversal const& traversal, std::byte* array_data,
                                        numerical_type array_type, std::uint64_t region_span) const {
    auto const& descriptor = layout_.get_descriptor();
    std::uint64_t const element_size = get_size(descriptor.get_data_type());
    mapped_read_ranges ranges(traversal.get_offsets().get_file_offsets(), element_size, region_span,
                              layout_.get_byte_offset(), file_size_,
                              make_mapped_read_limits(region_span, buffered_granule));
    // The buffer stands for the whole file, and each range is read to its
    // own place in it, so that the conversion addresses the range's values
    // from the file's first value, inside the buffer.
    std::byte* const buffer = read_buffer.get(file_size_);
    std::byte const* const file_data = buffer + layout_.get_byte_offset();
    mapped_read_range range;
    while (ranges.next(range)) {
        read_exactly(range.begin, std::span<std::byte>(buffer + range.begin, range.end - range.begin));
        transfer_file_to_array_range(traversal, range.regions_before, range.region_count, array_data, array_type,
                                     file_data, descriptor.get_data_type(), layout_.get_byte_order());
    }
}

void mapped_image_reader::read_exactly(std::uint64_t offset, std::span<std::byte> bytes) const {
    std::int64_t const count = file_->read_at(offset, bytes);
    if (count < 0)
        throw image_file_error(path_ + ": mapped_image_reader: The file could not be read: " +
                               get_system_error_text(errno));
    // Cut short since it was opened, or since its size was taken.
    if (static_cast<std::uint64_t>(count) != bytes.size())
        throw make_too_short_error(path_);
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
    // The pages of each batch are advised before the batch before it is
    // converted, so that reading ahead overlaps the conversion.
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
        memory_range const pages(mapping.get_data() + range.begin, range.end - range.begin);
        advise_will_need(&pages, 1);
    }
    if (has_previous_batch) convert(previous_batch, current_batch);
    convert(current_batch, region_count);
}

}  // namespace nurvel
