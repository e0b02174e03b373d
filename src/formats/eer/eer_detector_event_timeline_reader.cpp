#include "formats/eer/eer_detector_event_timeline_reader.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <nurvel/exceptions.hpp>

#include "formats/eer/eer_page_encoding.hpp"
#include "formats/eer/eer_strip_decoder.hpp"

namespace nurvel::eer {
namespace {

// Coordinates are 32-bit: the grid may hold 2^32 points along an axis.
constexpr std::uint64_t largest_grid_extent = std::uint64_t{1} << 32;

}  // namespace

eer_detector_event_timeline_reader::eer_detector_event_timeline_reader(std::string const& path)
    : path_(path),
      file_(path, tiff::tiff_file::read_mode),
      first_page_(examine_first_page(file_, path_)),
      descriptor_(describe(first_page_, file_.get_page_count())) {}

eer_detector_event_timeline_reader::~eer_detector_event_timeline_reader() = default;

eer_detector_event_timeline_reader::first_page eer_detector_event_timeline_reader::examine_first_page(
    tiff::tiff_file& file, std::string const& path) {
    if (file.get_page_count() == 0) throw image_file_format_error(path + ": eer: The file holds no frames.");
    file.select_page(0);
    tiff::tiff_page_size const size = file.get_page_size();
    eer_encoding const encoding = get_page_eer_encoding(file, path);
    // The widths are at most 8 bits and the sizes 32-bit, so neither
    // product wraps.
    if ((std::uint64_t{size.rows} << encoding.get_vertical_subpixel_bits()) > largest_grid_extent ||
        (std::uint64_t{size.columns} << encoding.get_horizontal_subpixel_bits()) > largest_grid_extent)
        throw image_file_format_error(path + ": eer: The frames place their events on a grid too large to address.");
    return {size.rows, size.columns, encoding};
}

detector_event_timeline_descriptor eer_detector_event_timeline_reader::describe(first_page const& page,
                                                                                std::uint64_t frame_count) {
    std::uint64_t const vertical = std::uint64_t{1} << page.encoding.get_vertical_subpixel_bits();
    std::uint64_t const horizontal = std::uint64_t{1} << page.encoding.get_horizontal_subpixel_bits();
    std::array<std::uint64_t, 2> const extents = {page.rows * vertical, page.columns * horizontal};
    std::array<std::uint64_t, 2> const subdivisions = {vertical, horizontal};
    return detector_event_timeline_descriptor(extents, subdivisions, frame_count, 0.0);
}

void eer_detector_event_timeline_reader::read_frame(std::uint64_t frame) const {
    file_.select_page(static_cast<std::uint32_t>(frame));
    tiff::tiff_page_size const size = file_.get_page_size();
    auto const raise_differs = [this] {
        throw image_file_format_error(path_ + ": eer: A frame differs from the first one in size or encoding.");
    };
    if (size.rows != first_page_.rows || size.columns != first_page_.columns) raise_differs();
    if (!(get_page_eer_encoding(file_, path_) == first_page_.encoding)) raise_differs();

    std::uint64_t const rows = first_page_.rows;
    std::uint64_t const rows_per_strip = file_.get_rows_per_strip();
    std::uint64_t const strip_count = file_.get_strip_count();
    eer_strip_decoder const decoder(first_page_.encoding, first_page_.columns);
    events_.clear();

    std::uint64_t first_row = 0;
    for (std::uint64_t strip = 0; strip < strip_count; ++strip) {
        if (first_row >= rows)
            throw image_file_format_error(path_ + ": eer: A frame has more strips than rows to put in them.");
        file_.read_raw_strip(static_cast<std::uint32_t>(strip), strip_bytes_);
        std::uint64_t const row_count = std::min(rows_per_strip, rows - first_row);
        if (!decoder.decode(reinterpret_cast<unsigned char const*>(strip_bytes_.data()), strip_bytes_.size(),
                            first_row, row_count, events_))
            throw image_file_format_error(path_ +
                                          ": eer: A frame places an event past its last pixel, or ends within a code.");
        first_row += rows_per_strip;
    }
}

void eer_detector_event_timeline_reader::read(std::uint64_t first, std::uint64_t end,
                                              detector_event_timeline& destination) const {
    if (end < first)
        throw std::invalid_argument("eer_detector_event_timeline_reader::read: The time begins after it ends.");
    if (end > descriptor_.get_time_extent())
        throw std::out_of_range("eer_detector_event_timeline_reader::read: The time reaches past the last frame.");
    if (destination.get_rank() != 2)
        throw std::invalid_argument(
            "eer_detector_event_timeline_reader::read: The destination does not have the rank of the events.");
    destination.clear();
    std::lock_guard<std::mutex> const lock(mutex_);
    for (std::uint64_t frame = first; frame < end; ++frame) {
        read_frame(frame);
        if (events_.empty()) continue;
        destination.add_group(frame, detector_event_position_view(events_.data(), events_.size(), 2));
    }
}

}  // namespace nurvel::eer
