#include "formats/memory_mapping/mapped_image_writer.hpp"

#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <unistd.h>

#include <nurvel/exceptions.hpp>

#include "core/array_memory.hpp"
#include "core/logger.hpp"
#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"
#include "formats/memory_mapping/image_file_mapping.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel {
namespace {

// A file of at most this many bytes is sized by the writes that fill it,
// or at the flush where they leave it short: the system call the sizing
// costs is felt where the file is small. A larger one is sized as it is
// made, so that a size the system refuses (a file-size limit) is refused
// before anything is written.
constexpr std::uint64_t most_bytes_sized_by_writes = std::uint64_t{4} << 20;

std::uint64_t get_file_size(image_file_layout const& layout) {
    // Checked by create_file before the writer can exist.
    return static_cast<std::uint64_t>(*get_value_end(layout));
}

// Every check comes before the file is created, so that a refused layout
// leaves nothing behind.
image_file_replacement create_file(std::string const& path, image_file_layout const& layout,
                                   std::uint64_t preamble_length, probed_image_file const* old,
                                   file_system_calls& calls) {
    if (preamble_length > layout.get_byte_offset())
        throw std::invalid_argument("mapped_image_writer: The preamble reaches past where the values of the file begin.");
    if (!has_positive_strides(layout))
        throw std::invalid_argument("mapped_image_writer: The strides of the layout must be positive.");
    // Unchecked, offset plus size could wrap into a small file that later
    // writes would overrun.
    auto const end = get_value_end(layout);
    if (!end) throw std::out_of_range("mapped_image_writer: The file would hold more bytes than can be addressed.");
    auto const size = static_cast<std::uint64_t>(*end);
    return create_replacing_image_file(path, size, old, size > most_bytes_sized_by_writes, calls);
}

[[noreturn]] void raise_unwritten(std::string const& path, std::system_error const& error) {
    throw image_file_error(give_reason(display_path(path) + ": mapped_image_writer: The file could not be written.",
                                       error.code().message()));
}

// The leading axes of a descriptor are those of its images' index.
std::uint64_t get_leading_rank(image_descriptor const& descriptor) noexcept {
    auto const rank = static_cast<std::uint64_t>(descriptor.get_extents().size());
    return rank > descriptor.get_core_rank() ? rank - descriptor.get_core_rank() : 0;
}

std::vector<std::uint64_t> get_image_strides(image_descriptor const& descriptor) {
    auto const extents = descriptor.get_extents();
    std::vector<std::uint64_t> strides(get_leading_rank(descriptor));
    std::uint64_t stride = 1;
    for (std::size_t axis = strides.size(); axis-- > 0;) {
        strides[axis] = stride;
        stride *= extents[axis];
    }
    return strides;
}

// The extents of one image: the descriptor's core.
std::span<std::uint64_t const> get_image_extents(image_descriptor const& descriptor) noexcept {
    return descriptor.get_extents().subspan(static_cast<std::size_t>(get_leading_rank(descriptor)));
}

std::uint64_t get_image_count(image_descriptor const& descriptor) noexcept {
    std::uint64_t count = 1;
    auto const extents = descriptor.get_extents();
    for (std::size_t axis = 0; axis < get_leading_rank(descriptor); ++axis) count *= extents[axis];
    return count;
}

void log_closing(spdlog::level::level_enum level, char const* text) noexcept {
    // Logging could itself fail (memory); a destructor lets nothing out.
    try {
        get_logger().log(spdlog::source_loc{__FILE__, __LINE__, "~mapped_image_writer"}, level, "{}", text);
    } catch (...) {
    }
}

// The cause is null when the failure has no text.
void log_closing_failure(char const* cause) noexcept {
    // Logging could itself fail (memory); a destructor lets nothing out.
    try {
        spdlog::source_loc const location{__FILE__, __LINE__, "~mapped_image_writer"};
        if (cause != nullptr)
            get_logger().log(location, spdlog::level::err, "Failed to flush an image file while closing it: {}", cause);
        else
            get_logger().log(location, spdlog::level::err, "Failed to flush an image file while closing it.");
    } catch (...) {
    }
}

}  // namespace

mapped_image_writer::mapped_image_writer(std::string const& path, image_file_layout layout, void const* preamble,
                                         std::uint64_t preamble_length, std::uint64_t buffer_bytes,
                                         probed_image_file const* old, file_system_calls& calls)
    : path_(path),
      layout_(std::move(layout)),
      file_(create_file(path, layout_, preamble_length, old, calls)),
      values_(file_.get_descriptor(), layout_.get_byte_offset(), layout_.get_descriptor().get_data_type(),
              layout_.get_byte_order(), buffer_bytes),
      size_(get_file_size(layout_)),
      preamble_pending_(preamble_length != 0),
      image_strides_(get_image_strides(layout_.get_descriptor())),
      written_(get_image_extents(layout_.get_descriptor()), get_image_count(layout_.get_descriptor())) {
    preamble_.assign(static_cast<std::byte const*>(preamble), preamble_length);
}

mapped_image_writer::~mapped_image_writer() {
    // The file at the path stays once putting the new file in place has
    // failed, which the caller was told of, and where the failed-write rule
    // says so; the members then remove the new file. A file in place has
    // nothing left to flush but values written where it stands since the
    // last flush, which the final flush asks the file system for, as a
    // flush does, unless a write there was cut off, which the caller was
    // told of.
    if (file_.has_failed()) return;
    if (file_.is_in_place()) {
        if (reopened_ < 0) return;
        if (failures_.is_cut_off()) {
            (void)::close(reopened_);
            return;
        }
    } else {
        try {
            closing_decision const decision =
                failures_.decide_closing(path_, written_.get_written(), file_.replaces_file(), "An image file",
                                         "images");
            if (!decision.warning.empty()) log_closing(spdlog::level::warn, decision.warning.c_str());
            if (!decision.put_in_place) return;
        } catch (...) {
            // Without memory to decide, the file at the path stays.
            return;
        }
    }
    try {
        flush();
    } catch (std::exception const& error) {
        log_closing_failure(error.what());
    } catch (...) {
        log_closing_failure(nullptr);
    }
}

void mapped_image_writer::open_again() {
    std::unique_lock const lock(placing_);
    if (!file_.is_in_place() || reopened_ >= 0) return;
    try {
        reopened_ = file_.open_in_place();
    } catch (std::system_error const& error) {
        throw image_file_error(
            give_reason(display_path(path_) + ": mapped_image_writer: The file could not be opened again.",
                        error.code().message()));
    }
    values_.use_descriptor(reopened_);
}

void mapped_image_writer::write(const_array_ref source, image_transfer_plan const& plan) try {
    std::byte const* const array_data = get_initialized_data(source);
    auto const& array = source.get_descriptor();
    auto const& descriptor = layout_.get_descriptor();
    auto const traversal =
        make_image_region_write_traversal(plan, descriptor.get_extents(), layout_.get_strides(), array.get_extents(),
                                          array.get_strides(), array.get_offset());
    std::shared_lock lock(placing_);
    // A flush between the opening and the write closes the file again.
    while (file_.is_in_place() && reopened_ < 0) {
        lock.unlock();
        open_again();
        lock.lock();
    }
    // The preamble goes with the first values written, in one system call.
    bool const with_preamble = preamble_pending_.exchange(false, std::memory_order_acq_rel);
    image_file_value_writer::file_bytes const preamble{0, preamble_.data(), preamble_.size()};
    try {
        values_.write(traversal, array_data, array.get_data_type(), with_preamble ? &preamble : nullptr);
    } catch (std::system_error const& error) {
        // The file took some of the values, or none, of a region or many.
        failures_.note_cut_off(error.code().message());
        raise_unwritten(path_, error);
    } catch (...) {
        // Refused before any byte was written.
        if (with_preamble) preamble_pending_.store(true, std::memory_order_release);
        throw;
    }
    count_written(plan);
    failures_.note_written();
} catch (image_file_error const&) {
    throw;
} catch (...) {
    failures_.note_refused();
    throw;
}

void mapped_image_writer::count_written(image_transfer_plan const& plan) noexcept {
    image_transfer_shape const& shape = plan.get_shape();
    std::uint64_t const rank = shape.get_file_rank();
    std::uint64_t const leading = image_strides_.size();
    // The region's extents along the images' axes; a shape of fewer axes
    // spans 1 along the others.
    std::span<std::uint64_t const> extents = shape.get_extents();
    if (extents.size() > rank - leading) extents = extents.last(static_cast<std::size_t>(rank - leading));
    for (std::uint64_t const extent : extents)
        if (extent == 0) return;
    bool const whole = written_.is_whole_image(extents);
    std::uint64_t steps = 1;
    for (std::uint64_t axis = 0; axis < leading; ++axis) steps *= shape.get_extent(rank, axis);
    for (std::uint64_t region = 0; region < plan.get_region_count(); ++region) {
        std::span<std::uint64_t const> const offset = plan.get_file_offset(region);
        // Each image of the region's box along the leading axes, the last
        // fastest; a stack's region reaches a run of images.
        std::uint64_t first = 0;
        for (std::uint64_t axis = 0; axis < leading; ++axis) first += offset[axis] * image_strides_[axis];
        for (std::uint64_t step = 0; step < steps; ++step) {
            std::uint64_t index = first;
            for (std::uint64_t axis = leading, left = step; axis-- > 0;) {
                std::uint64_t const extent = shape.get_extent(rank, axis);
                index += (left % extent) * image_strides_[axis];
                left /= extent;
            }
            if (whole)
                written_.mark_whole(index);
            else
                written_.mark_part(index, offset.subspan(static_cast<std::size_t>(leading)), extents);
        }
    }
}

void mapped_image_writer::complete() {
    try {
        if (preamble_pending_.load(std::memory_order_acquire)) {
            values_.write_bytes(0, preamble_.data(), preamble_.size());
            preamble_pending_.store(false, std::memory_order_release);
        }
        if (values_.get_written_end() < size_) size_replacing_image_file(file_.get_descriptor(), size_);
    } catch (std::system_error const& error) {
        // As a write cut off: the file is not what it was to be.
        failures_.note_cut_off(error.code().message());
    }
}

void mapped_image_writer::flush() {
    std::unique_lock const lock(placing_);
    failures_.check_not_cut_off(path_, "mapped_image_writer", file_.is_in_place());
    if (!file_.is_in_place()) complete();
    if (reopened_ >= 0) {
        // Values written where the file stands reach it as the first ones
        // did: a file system that tells of what it could not take only at
        // close or sync is asked.
        int const error = file_.take_late_write_error_in_place(reopened_);
        values_.use_descriptor(-1);
        (void)::close(reopened_);
        reopened_ = -1;
        if (error != 0) failures_.note_cut_off(get_system_error_text(error));
    }
    failures_.stand_by_written(path_, "mapped_image_writer", file_.is_in_place());
    try {
        file_.put_in_place();
    } catch (std::system_error const& error) {
        throw image_file_error(
            give_reason(display_path(path_) + ": mapped_image_writer: The file could not be put in place.",
                        error.code().message()));
    }
    file_.close_in_place();
    values_.use_descriptor(-1);
}

}  // namespace nurvel
