/*
 * Writes an image, or a stack of equal images, to a TIFF file page by page and strip by strip. The
 * constructor checks the descriptor before it makes the new file, picks classic TIFF or BigTIFF,
 * and lends the replacement's descriptor to libtiff. A write checks its regions and page order,
 * then sends each page's strips straight from the array or through one conversion buffer. The
 * count of pages written and the record of failures link the calls: they settle which page may
 * come next, whether a flush closes the file, and whether the destructor puts it in place.
 */
#include "formats/tiff/tiff_image_writer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nurvel/exceptions.hpp>

#include "core/array_memory.hpp"
#include "core/blocked_file_size_signal.hpp"
#include "core/message_facts.hpp"
#include "formats/tiff/tiff_sample_mapping.hpp"
#include "core/logger.hpp"
#include "core/system_error_text.hpp"
#include "transfer/image_page_regions.hpp"
#include "transfer/image_region_runs.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel::tiff {
namespace {

// Half of the 4 GiB that 32-bit offsets reach, which leaves room for the header, the directories
// and strips that LZW makes larger than their samples.
constexpr std::uint64_t classic_tiff_limit = 2147483648;
constexpr std::uint64_t strip_bytes = 262144;
constexpr std::uint64_t largest_extent = std::numeric_limits<std::uint32_t>::max();

bool is_integer(numerical_type type) noexcept {
    switch (type) {
        case numerical_type::int8:
        case numerical_type::uint8:
        case numerical_type::int16:
        case numerical_type::uint16:
        case numerical_type::int32:
        case numerical_type::uint32:
        case numerical_type::int64:
        case numerical_type::uint64: return true;
        default: return false;
    }
}

std::uint64_t get_page_count_of(image_descriptor const& descriptor) noexcept {
    return descriptor.get_extents().size() == 3 ? descriptor.get_extents()[0] : 1;
}

// The checks of the descriptor, before the file is made; answers the bytes
// of one page.
std::uint64_t check_descriptor(std::string const& path, image_descriptor const& descriptor) {
    auto const extents = descriptor.get_extents();
    if ((extents.size() != 2 && extents.size() != 3) || descriptor.get_core_rank() != 2)
        throw std::invalid_argument("tiff_image_writer: A TIFF file holds an image or a stack of images.");
    // Later steps count on this: get_rows_per_strip divides by the bytes of a row, which a width
    // of zero would make zero.
    if (std::find(extents.begin(), extents.end(), 0) != extents.end())
        throw std::invalid_argument("tiff_image_writer: A TIFF file has no extent of zero.");
    if (!has_tiff_sample_format(descriptor.get_data_type()))
        throw unsupported_operation_error(
            "tiff_image_writer: The TIFF format has no sample this format transfers for this data type.");
    if (!fits_tiff_fields(descriptor))
        throw unsupported_operation_error(display_path(path) +
                                          ": tiff_image_writer: A TIFF file has no extent above 4294967295.");
    std::uint64_t page_bytes;
    if (!get_addressable_page_bytes(descriptor, page_bytes))
        throw unsupported_operation_error(
            display_path(path) + ": tiff_image_writer: A page of the file holds more bytes than can be addressed.");
    return page_bytes;
}

tiff_file::open_mode choose_mode(std::uint64_t page_count, std::uint64_t page_bytes) noexcept {
    return needs_bigtiff(page_count, page_bytes) ? tiff_file::create_bigtiff_mode : tiff_file::create_classic_mode;
}

// Lets the constructor's initializer list turn a system error into an image_file_error that names
// the path. The return builds the object directly in the member, without a move; other exceptions
// pass through unchanged.
image_file_replacement create_replacement(std::string const& path, probed_image_file const* old,
                                          file_system_calls& calls) {
    try {
        return image_file_replacement(path, old, calls);
    } catch (std::system_error const& error) {
        throw image_file_error(
            give_reason(display_path(path) + ": tiff_file: The file can not be created.", error.code().message()));
    }
}

}  // namespace

bool fits_tiff_fields(image_descriptor const& descriptor) noexcept {
    auto const extents = descriptor.get_extents();
    return std::none_of(extents.begin(), extents.end(), [](std::uint64_t extent) { return extent > largest_extent; });
}

// Both extents are held to 32 bits before the casts, so neither can turn negative. Their product
// can still overflow, as 4294967295 squared is about 1.8e19 against a signed limit of about
// 9.2e18, so each multiplication is checked. When the answer is false, bytes is left untouched.
bool get_addressable_page_bytes(image_descriptor const& descriptor, std::uint64_t& bytes) noexcept {
    auto const core = get_core_extents(descriptor);
    if (core.size() != 2 || core[0] > largest_extent || core[1] > largest_extent) return false;
    std::int64_t product;
    if (!checked_multiply(static_cast<std::int64_t>(core[0]), static_cast<std::int64_t>(core[1]), product) ||
        !checked_multiply(product, static_cast<std::int64_t>(get_size(descriptor.get_data_type())), product))
        return false;
    bytes = static_cast<std::uint64_t>(product);
    return true;
}

// Asks whether page_count * page_bytes is above the limit without forming the product, which could
// overflow. Pages of 1 GiB give 2147483648 / 1073741824 = 2, so two pages stay classic and three
// need BigTIFF.
bool needs_bigtiff(std::uint64_t page_count, std::uint64_t page_bytes) noexcept {
    return page_bytes != 0 && classic_tiff_limit / page_bytes < page_count;
}

// The division rounds down, so a strip passes 256 KiB only where a single row does: rows of 2000
// bytes go 131 to a strip (262000 bytes), rows of 300000 bytes one to a strip. row_bytes must not
// be zero.
std::uint64_t get_rows_per_strip(std::uint64_t row_bytes) noexcept {
    return row_bytes > strip_bytes ? 1 : strip_bytes / row_bytes;
}

// The check is an argument of the private constructor, so it is over before the new file is made.
// std::move only casts here; the descriptor is moved from in the other constructor, so the check
// sees it whole whichever argument is evaluated first.
tiff_image_writer::tiff_image_writer(std::string const& path, image_descriptor descriptor,
                                     probed_image_file const* old, file_system_calls& calls)
    : tiff_image_writer(path, check_descriptor(path, descriptor), std::move(descriptor), old, calls) {}

// The page count is read from descriptor_, as the parameter has been moved from by then.
// replacement_ is declared before file_ and so outlives it: the descriptor lent to libtiff is not
// taken away under it.
tiff_image_writer::tiff_image_writer(std::string const& path, std::uint64_t page_bytes, image_descriptor&& descriptor,
                                     probed_image_file const* old, file_system_calls& calls)
    : path_(path),
      descriptor_(std::move(descriptor)),
      replacement_(create_replacement(path, old, calls)),
      page_count_(get_page_count_of(descriptor_)) {
    // libtiff writes through the replacement's own descriptor, which it is
    // lent: the replacement closes it once the file is in place. The header
    // it writes is held until the first page is written (tiff_file_sink).
    file_.emplace(path_, replacement_.get_descriptor(), choose_mode(page_count_, page_bytes), true);
}

tiff_image_writer::~tiff_image_writer() {
    // The replacement removes a new file that is not put in place; one whose
    // placing failed leaves the file at the path, as the caller was told.
    if (replacement_.is_in_place() || replacement_.has_failed()) return;
    bool put_in_place = false;
    try {
        closing_decision const decision =
            failures_.decide_closing(path_, {pages_written_, page_count_, pages_written_ != 0},
                                     replacement_.replaces_file(), "A TIFF file", "pages");
        // Stored before the warning is logged, so that a failing log can not undo the decision. If
        // the decision itself raises, the value stays false and the new file is dropped.
        put_in_place = decision.put_in_place;
        if (!decision.warning.empty())
            get_logger().log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::warn, "{}",
                             decision.warning);
    } catch (...) {
        // A destructor reports what it can and raises nothing.
    }
    // Closed on both paths, before the file is placed or removed. The second reset, in
    // close_and_put_in_place, finds it empty and does nothing.
    file_.reset();
    if (!put_in_place) return;
    try {
        close_and_put_in_place();
    } catch (std::exception const& error) {
        try {
            get_logger().log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::err,
                             "Failed to put an image file in place while closing it: {}", error.what());
        } catch (...) {
        }
    }
}

// Notes a write refused before libtiff was given the page, such as one out of order, for the
// decision made at closing. A page that failed in write_strips is already noted there as cut off.
void tiff_image_writer::write(const_array_ref source, image_transfer_plan const& plan) {
    try {
        write_pages(source, plan);
    } catch (...) {
        if (!failures_.is_cut_off()) failures_.note_refused();
        throw;
    }
}

void tiff_image_writer::write_pages(const_array_ref source, image_transfer_plan const& plan) {
    std::byte const* const array_data = get_initialized_data(source);
    auto const& array = source.get_descriptor();
    validate_image_regions(plan, descriptor_, array.get_extents(), array.get_strides(), array.get_offset());
    if (plan.get_region_count() == 0) return;

    auto const core = get_core_extents(descriptor_);
    std::uint64_t const height = core[0];
    std::uint64_t const width = core[1];
    auto const shape = plan.get_shape().get_extents();
    if (shape.size() < 2 || shape[shape.size() - 2] != height || shape[shape.size() - 1] != width)
        throw unsupported_operation_error(
            "tiff_image_writer: A TIFF file is written whole pages at a time, and a region covers part of one.");
    image_page_regions const pages(plan);

    numerical_type const file_type = descriptor_.get_data_type();
    tiff_page_layout const layout(width, height, file_type, get_rows_per_strip(width * get_size(file_type)));
    bool const compress = is_integer(file_type);
    std::array<std::uint64_t, 2> const page_extents{height, width};
    std::array<std::int64_t, 2> const page_strides{static_cast<std::int64_t>(width), 1};

    // Held from the check of the page order to the last page written, so that two writers can not
    // both pass the check for the same page.
    std::lock_guard<std::mutex> const lock(mutex_);
    // What libtiff left of a page it could not write is not continued.
    failures_.check_not_cut_off(path_, "tiff_image_writer");
    // Checks all pages before the first is written. With three pages written, a plan for pages 3,
    // 4 and 5 is taken, while one for 3 and 5 is refused at v = 1, as 5 is not 3 + 1, and nothing
    // of it reaches the file.
    for (std::uint64_t v = 0; v < pages.get_page_count(); ++v) {
        if (pages.get_page(v) != pages_written_ + v || pages.get_plan(v).get_region_count() != 1)
            throw unsupported_operation_error(
                "tiff_image_writer: The pages of a TIFF file are written in order and once, and the regions do not "
                "cover a run of consecutive pages beginning at page " +
                std::to_string(pages_written_) + ", the first one not yet written.");
    }
    // One hold of the file-size signal for the pages, rather than one for
    // each of libtiff's writes.
    blocked_file_size_signal const blocked;
    for (std::uint64_t v = 0; v < pages.get_page_count(); ++v) {
        auto const traversal = make_image_region_write_traversal(pages.get_plan(v), page_extents, page_strides,
                                                                 array.get_extents(), array.get_strides(),
                                                                 array.get_offset());
        write_page(traversal, array_data, array.get_data_type(), layout, compress);
        // Counted page by page: if the third page of a plan fails, the two before it stay counted.
        ++pages_written_;
        failures_.note_written();
    }
}

// The strips go to libtiff from the array where its bytes are the file's;
// else each is converted in turn into one strip's buffer, the first before
// libtiff is given the page, so that a refused conversion leaves the file
// as it was.
void tiff_image_writer::write_page(image_region_traversal const& traversal, std::byte const* array_data,
                                   numerical_type array_type, tiff_page_layout const& layout, bool compress) {
    numerical_type const file_type = descriptor_.get_data_type();
    auto const element_size = static_cast<std::int64_t>(get_size(file_type));
    auto const& axes = traversal.get_axes();
    bool as_is = array_type == file_type;
    // The file's strides are those of a packed page, so equal strides mean that the array's page
    // is packed too. For pages 6 wide, an array with 8 elements from row to row differs from the
    // file's 6 and goes through the strip buffer.
    for (std::uint64_t level = 0; as_is && level < axes.get_count(); ++level)
        as_is = axes.get_axis(level).get_source_stride() == axes.get_axis(level).get_destination_stride();
    if (as_is) {
        // The page's one region lies contiguous in the array, as in the file;
        // all strips but the last have the first one's size.
        std::byte const* const data = array_data + traversal.get_offsets().get_array_offsets()[0] * element_size;
        std::uint64_t const strip_size = layout.get_block_size(0);
        write_strips(layout, compress, [&](std::uint32_t strip) { return data + strip * strip_size; });
        return;
    }

    // Sized by the first strip, which no other exceeds, and kept for later pages, whose layout is
    // the same as the descriptor does not change.
    if (strip_buffer_ == nullptr)
        strip_buffer_ = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(layout.get_block_size(0)));
    image_region_runs pieces(traversal, 0);
    image_region_run piece;
    std::int64_t strip_start = 0;
    // Each call carries on where the last one stopped, through pieces and strip_start, so strips
    // must be converted once each and in order.
    auto const convert_strip = [&](std::uint32_t strip) {
        // The page is the region's whole file side: its pieces come in the
        // order of the strips, and none reaches past the strip it is in.
        auto const elements = static_cast<std::int64_t>(layout.get_block_size(strip)) / element_size;
        image_region_run_limits limits;
        for (std::int64_t done = 0; done < elements; done += static_cast<std::int64_t>(piece.get_element_count())) {
            // Ends a piece with its strip: of 131000 elements, once 130500 are done, the next
            // piece takes at most 500. In the strip after it strip_start is 131000, so the piece
            // at file element 131000 lands at the start of the buffer.
            limits.most_elements = static_cast<std::uint64_t>(elements - done);
            if (!pieces.next(limits, piece)) throw std::logic_error("tiff_image_writer: The page ends before its strips.");
            transfer_array_to_file(piece.make_buffer_traversal(), array_data, array_type,
                                   strip_buffer_.get() + (piece.get_file_element() - strip_start) * element_size,
                                   file_type, byte_order::little_endian);
        }
        strip_start += elements;
        return static_cast<std::byte const*>(strip_buffer_.get());
    };
    convert_strip(0);
    // Strip 0 is in the buffer by now; converting it again would use up the pieces of strip 1.
    // Each later strip overwrites the one before it.
    write_strips(layout, compress, [&](std::uint32_t strip) {
        return strip == 0 ? strip_buffer_.get() : convert_strip(strip);
    });
}

void tiff_image_writer::write_strips(tiff_page_layout const& layout, bool compress,
                                     tiff_file::strip_samples const& samples) {
    // Later strips are converted while libtiff's page is being written, so a conversion that
    // raises there also marks the page as cut off, as an error of libtiff does.
    try {
        file_->write_page(layout, compress, samples);
    } catch (...) {
        failures_.note_cut_off(file_->get_last_error());
        throw;
    }
}

void tiff_image_writer::flush() {
    std::lock_guard<std::mutex> const lock(mutex_);
    // Comes before the closing because it raises when a page was cut off, and the file is then not
    // put in place.
    failures_.stand_by_written(path_, "tiff_image_writer");
    if (pages_written_ == page_count_) close_and_put_in_place();
}

// The file is closed before it is placed, or the path could show a file that still lacks what
// libtiff writes at closing. file_ stays empty afterwards, even when the placing fails.
void tiff_image_writer::close_and_put_in_place() {
    // libtiff finishes the file as it closes it.
    file_.reset();
    try {
        replacement_.put_in_place();
    } catch (std::system_error const& error) {
        throw image_file_error(give_reason(
            display_path(path_) + ": tiff_image_writer: The file could not be put in place.", error.code().message()));
    }
    // The file is complete: nothing more is written to it.
    replacement_.close_in_place();
}

}  // namespace nurvel::tiff
