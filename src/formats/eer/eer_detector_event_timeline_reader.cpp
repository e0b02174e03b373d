#include "formats/eer/eer_detector_event_timeline_reader.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include <nurvel/exceptions.hpp>

#include "core/aligned_memory.hpp"
#include "core/message_facts.hpp"
#include "events/detector_event_timeline_filling.hpp"
#include "formats/eer/eer_page_encoding.hpp"
#include "formats/eer/eer_strip_decoder.hpp"

namespace nurvel::eer {
namespace {

// Coordinates are 32-bit: the grid may hold 2^32 points along an axis.
constexpr std::uint64_t largest_grid_extent = std::uint64_t{1} << 32;

// Detectors that record events make frames of 4096 x 4096 pixels; 65536 on
// a side is sixteen times that, and no camera comes near it. A larger page
// only states an image that a render, and a loader that sizes its arrays
// from the description, would have to hold: gigabytes for a file of a few
// hundred bytes.
constexpr std::uint64_t largest_frame_extent = std::uint64_t{1} << 16;

// Coordinates of the frames counted at once: as many as the image has
// pixels, so that the banded counting finds each band's counters in the
// cache for many events, within 4 to 64 MiB.
std::uint64_t get_counted_coordinates(std::uint64_t pixel_count) {
    return std::clamp<std::uint64_t>(pixel_count, std::uint64_t{1} << 20, std::uint64_t{1} << 24);
}

// What a frame and a strip of a chunk cost in bookkeeping, counted as bytes,
// so that frames of empty strips fill a chunk too.
constexpr std::uint64_t bookkeeping_cost = 64;

// The most strips and frames kept located at once: a few megabytes.
constexpr std::size_t largest_located_places = std::size_t{1} << 17;
constexpr std::size_t largest_located_frames = std::size_t{1} << 13;

// Counters of one band of image rows, few enough to stay in the cache with
// the strips decoded into them.
constexpr std::uint64_t band_counters = std::uint64_t{1} << 17;

// The buffers of the strips of a chunk being counted, a frame's in each:
// the calling thread's, kept from count to count, so that a chunk's memory
// is touched once and held by each thread that counts rather than by each
// reader. Given back after a count where they take more than this: twice
// the most bytes of a chunk counted in place, and a large frame.
constexpr std::uint64_t largest_kept_chunk_bytes = std::uint64_t{128} << 20;

std::vector<tiff::tiff_byte_buffer>& get_thread_chunk_bytes() {
    thread_local std::vector<tiff::tiff_byte_buffer> buffers;
    return buffers;
}

// Gives the thread's buffers back, however the count ends, where they take
// much.
struct chunk_bytes_trim {
    chunk_bytes_trim() = default;
    chunk_bytes_trim(chunk_bytes_trim const&) = delete;
    chunk_bytes_trim& operator=(chunk_bytes_trim const&) = delete;
    ~chunk_bytes_trim() {
        std::vector<tiff::tiff_byte_buffer>& buffers = get_thread_chunk_bytes();
        std::uint64_t kept = 0;
        for (tiff::tiff_byte_buffer const& bytes : buffers) kept += bytes.capacity();
        if (kept > largest_kept_chunk_bytes) buffers.clear();
    }
};

}  // namespace

eer_detector_event_timeline_reader::eer_detector_event_timeline_reader(std::string const& path, eer_chunk_limits limits)
    : eer_detector_event_timeline_reader(path, nullptr, limits) {}

eer_detector_event_timeline_reader::eer_detector_event_timeline_reader(std::string const& path,
                                                                       std::shared_ptr<probed_image_file const> file,
                                                                       eer_chunk_limits limits)
    : path_(path),
      limits_(limits),
      // Strips are read by pread, a frame's at a time, as the image formats
      // read theirs: a file is never mapped whole, so that a movie reads
      // under an address-space limit and a file cut under its reader is
      // refused by what it no longer holds, never ended in a signal.
      file_(path, std::move(file), tiff::tiff_file::read_mode),
      first_page_(examine_first_page(file_, path_)),
      descriptor_(describe(first_page_, file_.get_page_count())) {}

eer_detector_event_timeline_reader::~eer_detector_event_timeline_reader() = default;

eer_detector_event_timeline_reader::first_page eer_detector_event_timeline_reader::examine_first_page(
    tiff::tiff_file& file, std::string const& path) {
    if (file.get_page_count() == 0)
        throw image_file_format_error(display_path(path) + ": eer: The file holds no frames.");
    file.select_page(0);
    tiff::tiff_page_size const size = file.get_page_size();
    eer_encoding const encoding = get_page_eer_encoding(file, path);
    // The widths are at most 8 bits and the sizes 32-bit, so neither
    // product wraps.
    if ((std::uint64_t{size.rows} << encoding.get_vertical_subpixel_bits()) > largest_grid_extent ||
        (std::uint64_t{size.columns} << encoding.get_horizontal_subpixel_bits()) > largest_grid_extent)
        throw image_file_format_error(display_path(path) +
                                      ": eer: The frames place their events on a grid too large to address.");
    if (size.rows > largest_frame_extent || size.columns > largest_frame_extent)
        throw image_file_format_error(display_path(path) + ": eer: The frames are larger than any detector makes.");
    std::uint64_t rows_per_strip = 0;
    try {
        rows_per_strip = file.get_rows_per_strip();
    } catch (image_file_format_error const&) {
        // Refused where a frame is read, as every other page's.
    }
    return {size.rows, size.columns, encoding, rows_per_strip};
}

detector_event_timeline_descriptor eer_detector_event_timeline_reader::describe(first_page const& page,
                                                                                std::uint64_t frame_count) {
    std::uint64_t const vertical = std::uint64_t{1} << page.encoding.get_vertical_subpixel_bits();
    std::uint64_t const horizontal = std::uint64_t{1} << page.encoding.get_horizontal_subpixel_bits();
    std::array<std::uint64_t, 2> const extents = {page.rows * vertical, page.columns * horizontal};
    std::array<std::uint64_t, 2> const subdivisions = {vertical, horizontal};
    return detector_event_timeline_descriptor(extents, subdivisions, frame_count, 0.0);
}

eer_detector_event_timeline_reader::strip_layout eer_detector_event_timeline_reader::select_frame(
    std::uint64_t frame) const {
    file_.select_page(static_cast<std::uint32_t>(frame));
    tiff::tiff_page_size const size = file_.get_page_size();
    auto const raise_differs = [this] {
        throw image_file_format_error(display_path(path_) +
                                      ": eer: A frame differs from the first one in size or encoding.");
    };
    if (size.rows != first_page_.rows || size.columns != first_page_.columns) raise_differs();
    if (!(get_page_eer_encoding(file_, path_) == first_page_.encoding)) raise_differs();
    std::uint64_t const rows_per_strip = file_.get_rows_per_strip();
    return {rows_per_strip, file_.get_strip_count()};
}

std::uint64_t eer_detector_event_timeline_reader::get_strip_row_count(strip_layout const& layout,
                                                                      std::uint64_t strip) const {
    // The strip count and the rows per strip are 32-bit: the product does
    // not wrap.
    std::uint64_t const first_row = strip * layout.rows_per_strip;
    if (first_row >= first_page_.rows)
        throw image_file_format_error(display_path(path_) + ": eer: A frame has more strips than rows to put in them.");
    return std::min(layout.rows_per_strip, first_page_.rows - first_row);
}

void eer_detector_event_timeline_reader::raise_malformed_strip() const {
    throw image_file_format_error(display_path(path_) +
                                  ": eer: A frame places an event past its last pixel, or ends within a code.");
}

void eer_detector_event_timeline_reader::read_frame(std::uint64_t frame, std::vector<std::uint32_t>& positions) const {
    strip_layout const layout = select_frame(frame);
    eer_strip_decoder const decoder(first_page_.encoding, first_page_.columns);
    for (std::uint64_t strip = 0; strip < layout.strip_count; ++strip) (void)get_strip_row_count(layout, strip);
    std::span<tiff::tiff_file::raw_strip_place const> const places = file_.locate_raw_strips();
    // The strips come a window at a time into the thread's buffer, and are
    // decoded while they are in the cache; a larger strip comes alone.
    thread_read_buffer_trim const trim;
    tiff::tiff_byte_buffer& bytes = get_thread_read_buffer();
    for (std::uint64_t first = 0; first < places.size();) {
        std::uint64_t window = places[first].size;
        std::uint64_t end = first + 1;
        while (end < places.size() && window + places[end].size <= read_window_bytes) window += places[end++].size;
        bytes.resize(window);
        file_.read_raw_strips(first, end, bytes.data());
        std::uint64_t at = 0;
        for (std::uint64_t strip = first; strip < end; ++strip) {
            if (!decoder.decode(reinterpret_cast<unsigned char const*>(bytes.data()) + at, places[strip].size,
                                strip * layout.rows_per_strip, get_strip_row_count(layout, strip), positions))
                raise_malformed_strip();
            at += places[strip].size;
        }
        first = end;
    }
}

void eer_detector_event_timeline_reader::check_time(std::uint64_t first, std::uint64_t end,
                                                    char const* function) const {
    std::string const named = display_path(path_) + ": " + function;
    std::string const range = "It runs from frame " + std::to_string(first) + " to " + std::to_string(end);
    if (end < first) throw std::invalid_argument(named + ": The time begins after it ends: " + range + ".");
    if (end > descriptor_.get_time_extent())
        throw std::out_of_range(named + ": The time reaches past the last frame: " + range + ", and the file holds " +
                                std::to_string(descriptor_.get_time_extent()) + " frames.");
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
        // Decoded where the timeline keeps them, the events are never
        // copied; those of a frame that fails are taken away again.
        detector_event_timeline_filling group(destination);
        read_frame(frame, group.get_positions());
        group.close(frame);
    }
}

bool eer_detector_event_timeline_reader::find_located_frame(
    std::uint64_t frame, std::vector<tiff::tiff_file::raw_strip_place>* places, std::uint64_t& rows_per_strip) const {
    std::shared_lock const lock(located_mutex_);
    auto const kept = located_frames_.find(frame);
    if (kept == located_frames_.end()) return false;
    located_frame const& located = kept->second;
    if (places != nullptr)
        places->assign(located_places_.begin() + static_cast<std::ptrdiff_t>(located.place_begin),
                       located_places_.begin() + static_cast<std::ptrdiff_t>(located.place_end));
    rows_per_strip = located.rows_per_strip;
    return true;
}

std::uint64_t eer_detector_event_timeline_reader::locate_frame(
    std::uint64_t frame, std::vector<tiff::tiff_file::raw_strip_place>& places) const {
    std::uint64_t rows_per_strip = 0;
    if (find_located_frame(frame, &places, rows_per_strip)) return rows_per_strip;
    std::lock_guard const selecting(mutex_);
    // Another thread may have located it meanwhile.
    if (find_located_frame(frame, &places, rows_per_strip)) return rows_per_strip;
    strip_layout const layout = select_frame(frame);
    for (std::uint64_t strip = 0; strip < layout.strip_count; ++strip) (void)get_strip_row_count(layout, strip);
    std::span<tiff::tiff_file::raw_strip_place const> const strips = file_.locate_raw_strips();
    places.assign(strips.begin(), strips.end());
    keep_located_frame(frame, layout.rows_per_strip, strips);
    return layout.rows_per_strip;
}

void eer_detector_event_timeline_reader::keep_located_frame(
    std::uint64_t frame, std::uint64_t rows_per_strip, std::span<tiff::tiff_file::raw_strip_place const> places) const {
    std::lock_guard const keeping(located_mutex_);
    // Frames are kept for the bands of rows of the fractions being counted,
    // a few hundred frames of a few dozen strips: beyond that many strips
    // the frames kept are let go, so that a file of very many frames takes
    // no more memory than that.
    if (located_places_.size() + places.size() > largest_located_places ||
        located_frames_.size() >= largest_located_frames) {
        located_frames_.clear();
        located_places_.clear();
    }
    located_frames_.emplace(
        frame, located_frame{rows_per_strip, located_places_.size(), located_places_.size() + places.size()});
    located_places_.insert(located_places_.end(), places.begin(), places.end());
}

void eer_detector_event_timeline_reader::locate_frames(std::uint64_t first, std::uint64_t end) const noexcept {
    try {
        std::lock_guard const selecting(mutex_);
        // No more than are kept at once.
        std::uint64_t const last =
            std::min<std::uint64_t>({end, descriptor_.get_time_extent(), first + largest_located_frames / 2});
        for (std::uint64_t frame = first; frame < last; ++frame) {
            std::uint64_t rows_per_strip = 0;
            if (find_located_frame(frame, nullptr, rows_per_strip)) continue;
            strip_layout const layout = select_frame(frame);
            for (std::uint64_t strip = 0; strip < layout.strip_count; ++strip)
                (void)get_strip_row_count(layout, strip);
            keep_located_frame(frame, layout.rows_per_strip, file_.locate_raw_strips());
        }
    } catch (...) {
        // A frame that fails fails again where it is counted.
    }
}

void eer_detector_event_timeline_reader::read_chunk_frame(std::uint64_t frame, std::uint64_t& cost,
                                                          counting_buffers& buffers) const {
    std::vector<chunk_frame>& chunk_frames = buffers.chunk_frames;
    std::vector<chunk_strip>& chunk_strips = buffers.chunk_strips;
    chunk_frames.push_back({frame, chunk_strips.size(), chunk_strips.size()});
    cost += bookkeeping_cost;
    std::uint64_t const rows_per_strip = locate_frame(frame, buffers.frame_places);
    // The places of a frame's strips lie at the indices of its strips.
    buffers.chunk_places.resize(chunk_strips.size());
    for (std::size_t strip = 0; strip < buffers.frame_places.size(); ++strip) {
        // Checked as the frame was located: the rows fit the frame's.
        std::uint64_t const first_row = strip * rows_per_strip;
        std::uint64_t const row_count = std::min(rows_per_strip, first_page_.rows - first_row);
        if (first_row + row_count <= buffers.first_row || first_row >= buffers.end_row) continue;
        if (first_row < buffers.first_row || first_row + row_count > buffers.end_row) {
            buffers.crossed = true;
            continue;
        }
        tiff::tiff_file::raw_strip_place const& where = buffers.frame_places[strip];
        buffers.chunk_places.push_back(where);
        chunk_strips.push_back({nullptr, where.size, first_row - buffers.first_row, row_count});
        chunk_frames.back().strip_end = chunk_strips.size();
        cost += where.size + bookkeeping_cost;
    }
}

void eer_detector_event_timeline_reader::read_chunk_strips(counting_buffers& buffers,
                                                           std::exception_ptr& failure) const {
    std::vector<chunk_frame>& chunk_frames = buffers.chunk_frames;
    std::vector<chunk_strip>& chunk_strips = buffers.chunk_strips;
    // Each frame of a chunk has its own buffer, so that the strips of the
    // frames before stay where they were read.
    std::vector<tiff::tiff_byte_buffer>& frame_bytes = get_thread_chunk_bytes();
    if (frame_bytes.size() < chunk_frames.size()) frame_bytes.resize(chunk_frames.size());
    for (std::size_t index = 0; index < chunk_frames.size(); ++index) {
        chunk_frame& frame = chunk_frames[index];
        std::uint64_t total = 0;
        for (std::size_t s = frame.strip_begin; s < frame.strip_end; ++s) total += chunk_strips[s].byte_count;
        tiff::tiff_byte_buffer& bytes = frame_bytes[index];
        try {
            bytes.resize(total);
            file_.read_located_strips(
                std::span(buffers.chunk_places.data() + frame.strip_begin, frame.strip_end - frame.strip_begin),
                frame.frame, bytes.data());
        } catch (...) {
            failure = std::current_exception();
            chunk_strips.resize(frame.strip_begin);
            frame.strip_end = frame.strip_begin;
            chunk_frames.resize(index + 1);
            return;
        }
        std::uint64_t at = 0;
        for (std::size_t s = frame.strip_begin; s < frame.strip_end; ++s) {
            chunk_strips[s].bytes = reinterpret_cast<unsigned char const*>(bytes.data()) + at;
            at += chunk_strips[s].byte_count;
        }
    }
}

// The frames' strips are counted band of rows by band of rows, each frame
// resuming where it left the band before, so that a band's counters stay in
// the cache for the events of all frames. Counters not yet zeroed are zeroed
// band by band, just before their band is counted.
void eer_detector_event_timeline_reader::count_chunk_in_place(detector_event_counter::shifted_counters const& counters,
                                                              counting_buffers& buffers) const {
    std::vector<chunk_frame> const& chunk_frames = buffers.chunk_frames;
    std::vector<chunk_strip> const& chunk_strips = buffers.chunk_strips;
    std::vector<frame_cursor>& cursors = buffers.cursors;
    eer_strip_decoder const decoder(first_page_.encoding, first_page_.columns);
    std::uint64_t const rows = buffers.end_row - buffers.first_row;
    // An image row is no smaller than a pixel row (counts_in_place), so a
    // band of whole image rows is one of whole pixel rows, whose events land
    // in image rows of its own.
    unsigned const rows_shift =
        counters.row_shift - static_cast<unsigned>(first_page_.encoding.get_vertical_subpixel_bits());
    std::uint64_t const band_image_rows =
        std::max<std::uint64_t>(1, band_counters / std::max<std::uint64_t>(1, counters.column_count));
    std::uint64_t const band_rows = band_image_rows << rows_shift;
    cursors.clear();
    for (chunk_frame const& frame : chunk_frames) cursors.push_back({frame.strip_begin, {}});
    for (std::uint64_t band_begin = 0; band_begin < rows;) {
        std::uint64_t const band_end = rows - band_begin > band_rows ? band_begin + band_rows : rows;
        // The binning divides the rows, so the last band ends at the last
        // image row.
        counters.zero_rows(band_begin >> rows_shift, band_end >> rows_shift);
        auto const in_band = [&](std::size_t f) {
            std::size_t const strip = cursors[f].strip;
            return strip < chunk_frames[f].strip_end && chunk_strips[strip].first_row < band_end;
        };
        // All frames' strips in the band are counted at once, so that the
        // decoder takes as many side by side as it can.
        buffers.part_frames.clear();
        for (std::size_t f = 0; f < chunk_frames.size(); ++f) {
            if (in_band(f)) buffers.part_frames.push_back(f);
        }
        while (!buffers.part_frames.empty()) {
            buffers.parts.clear();
            for (std::size_t const f : buffers.part_frames) {
                frame_cursor& cursor = cursors[f];
                chunk_strip const& strip = chunk_strips[cursor.strip];
                buffers.parts.push_back({strip.bytes, strip.byte_count, strip.first_row, strip.row_count,
                                         band_end - strip.first_row, &cursor.at});
            }
            buffers.part_results.resize(buffers.parts.size());
            decoder.count(buffers.parts, buffers.part_results.data(), counters);
            std::size_t going = 0;
            for (std::size_t i = 0; i < buffers.parts.size(); ++i) {
                std::size_t const f = buffers.part_frames[i];
                eer_strip_decoder::progress const result = buffers.part_results[i];
                if (result == eer_strip_decoder::progress::malformed) raise_malformed_strip();
                if (result == eer_strip_decoder::progress::paused) continue;
                frame_cursor& cursor = cursors[f];
                ++cursor.strip;
                cursor.at = {};
                if (in_band(f)) buffers.part_frames[going++] = f;
            }
            buffers.part_frames.resize(going);
        }
        band_begin = band_end;
    }
}

void eer_detector_event_timeline_reader::count_chunk_through(std::uint64_t most_events, detector_event_counter& counter,
                                                             counting_buffers& buffers) const {
    std::vector<std::uint32_t>& events = buffers.events;
    std::vector<std::uint64_t>& frame_ends = buffers.frame_ends;
    std::vector<detector_event_position_view>& frames = buffers.frames;
    std::vector<chunk_frame> const& chunk_frames = buffers.chunk_frames;
    std::vector<chunk_strip> const& chunk_strips = buffers.chunk_strips;
    eer_strip_decoder const decoder(first_page_.encoding, first_page_.columns);
    std::size_t const needed = static_cast<std::size_t>(
        std::min<std::uint64_t>(2 * most_events, get_counted_coordinates(counter.get_pixel_count())) +
        eer_strip_decoder::spare_coordinates);
    if (events.capacity() < needed) {
        events.reserve(needed);
        advise_huge_pages(events.data(), events.capacity() * sizeof(std::uint32_t));
    }
    events.clear();
    frame_ends.clear();
    for (chunk_frame const& frame : chunk_frames) {
        std::size_t const held = events.size();
        for (std::size_t s = frame.strip_begin; s < frame.strip_end; ++s) {
            chunk_strip const& strip = chunk_strips[s];
            if (!decoder.decode(strip.bytes, strip.byte_count, strip.first_row, strip.row_count, events))
                raise_malformed_strip();
        }
        if (events.size() != held) frame_ends.push_back(events.size());
    }
    frames.clear();
    std::uint64_t begin = 0;
    for (std::uint64_t const frame_end : frame_ends) {
        frames.emplace_back(events.data() + begin, frame_end - begin, 2);
        begin = frame_end;
    }
    // The decoder puts every event in the grid, and the rows of a frame
    // ascend strip by strip.
    counter.add(frames, true);
}

bool eer_detector_event_timeline_reader::counts_in_place(detector_event_counter const& counter,
                                                         std::uint64_t most_events,
                                                         detector_event_counter::shifted_counters& counters) const {
    // The decoder counts into image pixels of whole detector pixels.
    return counter.begin_counting_in_place(most_events, counters) &&
           counters.row_shift >= first_page_.encoding.get_vertical_subpixel_bits() &&
           counters.column_shift >= first_page_.encoding.get_horizontal_subpixel_bits();
}

void eer_detector_event_timeline_reader::count_chunk(std::uint64_t cost, detector_event_counter& counter,
                                                     counting_buffers& buffers) const {
    // Every event takes a whole code.
    std::uint64_t const most_events = cost * 8 / first_page_.encoding.get_code_bits();
    detector_event_counter::shifted_counters counters;
    if (!counts_in_place(counter, most_events, counters)) {
        count_chunk_through(most_events, counter, buffers);
        return;
    }
    count_chunk_in_place(counters, buffers);
    // Counted as if the strips held the most events they can: the counter
    // only ever tests more events than it must.
    counter.end_counting_in_place(most_events);
}

eer_detector_event_timeline_reader::chunk_size eer_detector_event_timeline_reader::get_chunk_size(
    detector_event_counter const& counter) const {
    std::uint64_t const code_bits = first_page_.encoding.get_code_bits();
    // Counted through stored events: the strips of as many events as the
    // buffer of the events counted at once takes.
    chunk_size size{get_counted_coordinates(counter.get_pixel_count()) / 2 * code_bits / 8,
                    std::numeric_limits<std::size_t>::max()};
    detector_event_counter::shifted_counters counters;
    if (!counts_in_place(counter, 0, counters)) return size;
    // Counted in place, a chunk holds no event, only its strips as read,
    // and takes far more: whole fractions of typical
    // frames, so that their counters pass through the cache once, within the
    // format's limits; and the strips of at most a quarter of the events the
    // counters have room for, so that twice as many and a frame still count
    // in place.
    std::uint64_t const room = counter.get_in_place_room() / 4 * code_bits / 8;
    size.bytes = std::max(size.bytes, std::min(limits_.in_place_bytes, room));
    size.entries = limits_.in_place_entries;
    return size;
}

void eer_detector_event_timeline_reader::read_chunk(std::uint64_t& frame, std::uint64_t end,
                                                    detector_event_counter const& counter, std::uint64_t& cost,
                                                    counting_buffers& buffers) const {
    buffers.chunk_frames.clear();
    buffers.chunk_strips.clear();
    buffers.chunk_places.clear();
    chunk_size const size = get_chunk_size(counter);
    // Frames are shared out evenly between the chunks the first frame's cost
    // foretells, so that no chunk holds a few frames only; a chunk takes at
    // most twice the bytes and one frame.
    std::uint64_t const remaining = end - frame;
    read_chunk_frame(frame++, cost, buffers);
    std::uint64_t const frames_in_budget = std::max<std::uint64_t>(1, size.bytes / cost);
    std::uint64_t const chunks = (remaining + frames_in_budget - 1) / frames_in_budget;
    std::uint64_t const frames = (remaining + chunks - 1) / chunks;
    while (frame < end && buffers.chunk_frames.size() < frames && cost < 2 * size.bytes &&
           buffers.chunk_frames.size() + buffers.chunk_strips.size() < size.entries)
        read_chunk_frame(frame++, cost, buffers);
}

void eer_detector_event_timeline_reader::count_frames(std::uint64_t first, std::uint64_t end,
                                                      detector_event_counter& counter) const {
    check_time(first, end, "eer_detector_event_timeline_reader::count_frames");
    if (counter.get_rank() != 2)
        throw std::invalid_argument(
            "eer_detector_event_timeline_reader::count_frames: The counter does not have the rank of the events.");
    auto const taken = buffers_.take([] { return std::make_unique<counting_buffers>(); });
    taken->first_row = 0;
    taken->end_row = first_page_.rows;
    (void)count_rows(first, end, counter, *taken);
}

std::uint64_t eer_detector_event_timeline_reader::get_band_rows() const noexcept {
    return first_page_.rows_per_strip << first_page_.encoding.get_vertical_subpixel_bits();
}

bool eer_detector_event_timeline_reader::count_frame_rows(std::uint64_t first, std::uint64_t end, grid_rows rows,
                                                          detector_event_counter& counter) const {
    check_time(first, end, "eer_detector_event_timeline_reader::count_frame_rows");
    unsigned const subpixel_bits = static_cast<unsigned>(first_page_.encoding.get_vertical_subpixel_bits());
    std::uint64_t const grid_rows_count = first_page_.rows << subpixel_bits;
    std::uint64_t const subpixel_mask = (std::uint64_t{1} << subpixel_bits) - 1;
    if (counter.get_rank() != 2 || rows.first >= rows.end || rows.end > grid_rows_count ||
        (rows.first & subpixel_mask) != 0 || (rows.end & subpixel_mask) != 0)
        throw std::invalid_argument(
            "eer_detector_event_timeline_reader::count_frame_rows: The counter does not count rows of the frames.");
    auto const taken = buffers_.take([] { return std::make_unique<counting_buffers>(); });
    taken->first_row = rows.first >> subpixel_bits;
    taken->end_row = rows.end >> subpixel_bits;
    return count_rows(first, end, counter, *taken);
}

bool eer_detector_event_timeline_reader::count_rows(std::uint64_t first, std::uint64_t end,
                                                    detector_event_counter& counter,
                                                    counting_buffers& buffers) const {
    buffers.crossed = false;
    // The strips are located under the lock, which the TIFF handle's pages
    // need, or found located before, read into buffers of the calling
    // thread's without it, as several calls at once read theirs, and
    // decoded out of them.
    chunk_bytes_trim const trim;
    for (std::uint64_t frame = first; frame < end;) {
        std::uint64_t cost = 0;
        // The errors of reading a frame come after those of decoding the
        // strips read before them.
        std::exception_ptr failure;
        try {
            read_chunk(frame, end, counter, cost, buffers);
        } catch (...) {
            failure = std::current_exception();
        }
        // Counted apart, the rows' events would be counted in part.
        if (buffers.crossed) return false;
        read_chunk_strips(buffers, failure);
        count_chunk(cost, counter, buffers);
        if (failure != nullptr) std::rethrow_exception(failure);
    }
    return true;
}

}  // namespace nurvel::eer
