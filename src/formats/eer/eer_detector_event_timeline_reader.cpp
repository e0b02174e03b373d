#include "formats/eer/eer_detector_event_timeline_reader.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include <nurvel/exceptions.hpp>

#include "events/huge_page_advice.hpp"
#include "formats/eer/eer_page_encoding.hpp"
#include "formats/eer/eer_strip_decoder.hpp"

namespace nurvel::eer {
namespace {

// Coordinates are 32-bit: the grid may hold 2^32 points along an axis.
constexpr std::uint64_t largest_grid_extent = std::uint64_t{1} << 32;

// Coordinates of the frames counted at once: as many as the image has
// pixels, so that the banded counting finds each band's counters in the
// cache for many events, within 4 to 64 MiB.
std::size_t get_counted_coordinates(std::uint64_t pixel_count) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(pixel_count, std::uint64_t{1} << 20, std::uint64_t{1} << 24));
}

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

void eer_detector_event_timeline_reader::check_time(std::uint64_t first, std::uint64_t end,
                                                    char const* function) const {
    if (end < first) throw std::invalid_argument(std::string(function) + ": The time begins after it ends.");
    if (end > descriptor_.get_time_extent())
        throw std::out_of_range(std::string(function) + ": The time reaches past the last frame.");
}

void eer_detector_event_timeline_reader::read(std::uint64_t first, std::uint64_t end,
                                              detector_event_timeline& destination) const {
    check_time(first, end, "eer_detector_event_timeline_reader::read");
    if (destination.get_rank() != 2)
        throw std::invalid_argument(
            "eer_detector_event_timeline_reader::read: The destination does not have the rank of the events.");
    destination.clear();
    std::lock_guard<std::mutex> const lock(mutex_);
    for (std::uint64_t frame = first; frame < end; ++frame) {
        events_.clear();
        read_frame(frame);
        if (events_.empty()) continue;
        destination.add_group(frame, detector_event_position_view(events_.data(), events_.size(), 2));
    }
}

void eer_detector_event_timeline_reader::count_frames(std::uint64_t first, std::uint64_t end,
                                                      detector_event_counter& counter) const {
    check_time(first, end, "eer_detector_event_timeline_reader::count_frames");
    if (counter.get_rank() != 2)
        throw std::invalid_argument(
            "eer_detector_event_timeline_reader::count_frames: The counter does not have the rank of the events.");
    std::lock_guard<std::mutex> const lock(mutex_);
    events_.clear();
    frame_ends_.clear();
    // The decoder puts every event in the grid, and the rows of a frame
    // ascend strip by strip.
    auto const count_buffered = [this, &counter] {
        frames_.clear();
        std::uint64_t begin = 0;
        for (std::uint64_t const frame_end : frame_ends_) {
            frames_.emplace_back(events_.data() + begin, frame_end - begin, 2);
            begin = frame_end;
        }
        counter.add(frames_, true);
        events_.clear();
        frame_ends_.clear();
    };
    // Frames are counted before the next one could grow the buffer past its
    // size, judged by the largest frame so far and the decoder's spare room.
    std::size_t const counted_coordinates = get_counted_coordinates(counter.get_pixel_count());
    if (events_.capacity() < counted_coordinates) {
        events_.reserve(counted_coordinates);
        advise_huge_pages(events_.data(), events_.capacity() * sizeof(std::uint32_t));
    }
    std::size_t largest = 0;
    for (std::uint64_t frame = first; frame < end; ++frame) {
        if (events_.size() + largest + eer_strip_decoder::spare_coordinates > counted_coordinates) count_buffered();
        std::size_t const held = events_.size();
        read_frame(frame);
        largest = std::max(largest, events_.size() - held);
        if (events_.size() != held) frame_ends_.push_back(events_.size());
    }
    count_buffered();
}

}  // namespace nurvel::eer
