#pragma once
// Reads the events of an EER file frame by frame: every page of the TIFF
// file is one frame, every strip of a page an independent bit stream of the
// events of its rows. Internal.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/detector_event_timeline_descriptor.hpp>
#include <nurvel/detector_event_timeline_reader.hpp>

#include "core/reused_object_pool.hpp"
#include "events/detector_event_frame_counting.hpp"
#include "formats/eer/eer_encoding.hpp"
#include "formats/eer/eer_strip_decoder.hpp"
#include "formats/tiff/tiff_file.hpp"

namespace nurvel::eer {

// How many strips a chunk of frames counted straight into an image takes at
// most: the bytes of its strips, and the frames and strips to keep track of.
// Counted through stored events, a chunk holds no more events than an image
// has pixels, within 2^19 and 2^23 events.
struct eer_chunk_limits {
    std::uint64_t in_place_bytes = std::uint64_t{48} << 20;
    std::size_t in_place_entries = std::size_t{1} << 16;
};

// Events lie on the subpixel grid of the first page: rows × 2^V by
// columns × 2^H, rows first. Only the first page is examined on opening;
// every other page is checked against it when its frame is read.
class eer_detector_event_timeline_reader final : public detector_event_timeline_reader,
                                                 public detector_event_frame_counting {
public:
    explicit eer_detector_event_timeline_reader(std::string const& path, eer_chunk_limits limits = {});
    // Reads the file a probe opened; the path names it in messages.
    eer_detector_event_timeline_reader(std::string const& path, std::shared_ptr<probed_image_file const> file,
                                       eer_chunk_limits limits = {});
    eer_detector_event_timeline_reader(eer_detector_event_timeline_reader const&) = delete;
    eer_detector_event_timeline_reader& operator=(eer_detector_event_timeline_reader const&) = delete;
    ~eer_detector_event_timeline_reader() override;

    detector_event_timeline_descriptor const& get_descriptor() const override { return descriptor_; }
    void read(std::uint64_t first, std::uint64_t end, detector_event_timeline& destination) const override;
    // Frames are read a few megabytes of strips at a time and counted
    // before the next are read, so that a fraction of any number of frames
    // takes no more memory than that and the largest frame; counted straight
    // into the image, whole fractions of typical frames at a time.
    void count_frames(std::uint64_t first, std::uint64_t end, detector_event_counter& counter) const override;
    // The rows of the first frame's strips: each strip of a frame is a bit
    // stream of its own rows.
    std::uint64_t get_band_rows() const noexcept override;
    // Counts the strips that lie in the rows, each frame located once for
    // all the bands that count it.
    bool count_frame_rows(std::uint64_t first, std::uint64_t end, grid_rows rows,
                          detector_event_counter& counter) const override;
    // Locates the frames' strips once, for all bands.
    void locate_frames(std::uint64_t first, std::uint64_t end) const noexcept override;
    // A code moves on past the pixel it places its event on, and a frame's
    // strips hold rows of their own.
    std::uint64_t get_most_events_per_pixel() const noexcept override { return 1; }

private:
    struct first_page {
        std::uint64_t rows;
        std::uint64_t columns;
        eer_encoding encoding;
        // 0 where the page states no strips.
        std::uint64_t rows_per_strip;
    };

    static first_page examine_first_page(tiff::tiff_file& file, std::string const& path);
    static detector_event_timeline_descriptor describe(first_page const& page, std::uint64_t frame_count);

    struct strip_layout {
        std::uint64_t rows_per_strip;
        std::uint64_t strip_count;
    };
    // A strip read for counting: its bytes lie in its frame's buffer, the
    // calling thread's.
    struct chunk_strip {
        unsigned char const* bytes;
        std::uint64_t byte_count;
        std::uint64_t first_row;
        std::uint64_t row_count;
    };
    // The strips of a frame read for counting, in chunk_strips, and where
    // they lie in the file, in chunk_places.
    struct chunk_frame {
        std::uint64_t frame;
        std::size_t strip_begin;
        std::size_t strip_end;
    };
    // Where the counting of a frame's strips stands within its frame.
    struct frame_cursor {
        std::size_t strip;
        eer_strip_decoder::cursor at;
    };

    // What one count_frames call works on: two coordinates per event of a
    // chunk counted through stored events (read decodes into its destination
    // instead), where each frame's events end there, the frames being
    // counted and their strips. Kept from call to call, one set for each
    // call in flight.
    struct counting_buffers {
        std::vector<std::uint32_t> events;
        std::vector<std::uint64_t> frame_ends;
        std::vector<detector_event_position_view> frames;
        std::vector<chunk_frame> chunk_frames;
        std::vector<chunk_strip> chunk_strips;
        std::vector<tiff::tiff_file::raw_strip_place> chunk_places;
        // The places of the strips of the frame being added to the chunk.
        std::vector<tiff::tiff_file::raw_strip_place> frame_places;
        std::vector<frame_cursor> cursors;
        // The strip parts of one band counted at once, and their frames.
        std::vector<eer_strip_decoder::strip_part> parts;
        std::vector<std::size_t> part_frames;
        std::vector<eer_strip_decoder::progress> part_results;
        // The pixel rows counted, the first of them the counter's row 0, and
        // whether a frame's strip crosses their bounds.
        std::uint64_t first_row = 0;
        std::uint64_t end_row = 0;
        bool crossed = false;
    };

    // A frame's strips as located, kept for the other bands of rows that
    // count the frame: its strips' places lie in located_places_.
    struct located_frame {
        std::uint64_t rows_per_strip;
        std::size_t place_begin;
        std::size_t place_end;
    };

    // The calls below that read the file are made with the mutex held (but
    // for those that locate frames, which take it where they must); the
    // strips they read lie in buffers of the calling thread's, and are
    // decoded and counted without it, so that calls at once count their
    // frames at once.
    // Selects the frame's page and checks it against the first page.
    strip_layout select_frame(std::uint64_t frame) const;
    // The rows of a strip; raises when the strip begins past the last row.
    std::uint64_t get_strip_row_count(strip_layout const& layout, std::uint64_t strip) const;
    [[noreturn]] void raise_malformed_strip() const;
    // Decodes one frame, appending its events to the positions.
    void read_frame(std::uint64_t frame, std::vector<std::uint32_t>& positions) const;
    // Adds the strips of a frame to the chunk, located but not yet read,
    // adding their bytes and bookkeeping to its cost; a frame whose strips
    // can't be located stays in it without strips.
    void read_chunk_frame(std::uint64_t frame, std::uint64_t& cost, counting_buffers& buffers) const;
    // The rows per strip of the frame, its strips' places in places: located
    // once, with the mutex, while the kept frames have room, and found
    // again without it, so that the bands of a fraction, counted at once,
    // don't wait for each other.
    std::uint64_t locate_frame(std::uint64_t frame, std::vector<tiff::tiff_file::raw_strip_place>& places) const;
    // A frame kept located: its rows per strip, and its strips' places in
    // places, if given.
    bool find_located_frame(std::uint64_t frame, std::vector<tiff::tiff_file::raw_strip_place>* places,
                            std::uint64_t& rows_per_strip) const;
    // With the mutex held.
    void keep_located_frame(std::uint64_t frame, std::uint64_t rows_per_strip,
                            std::span<tiff::tiff_file::raw_strip_place const> places) const;
    // Counts the frames' strips that lie in the buffers' rows.
    bool count_rows(std::uint64_t first, std::uint64_t end, detector_event_counter& counter,
                    counting_buffers& buffers) const;
    // Reads the strips of the chunk's frames, without the mutex; a frame
    // that fails to read ends the chunk, without strips, and its error
    // replaces the one given, which is that of a later frame.
    void read_chunk_strips(counting_buffers& buffers, std::exception_ptr& failure) const;
    // How much a chunk of frames takes: frames are added until their strips
    // and bookkeeping cost bytes, or they keep track of entries frames and
    // strips.
    struct chunk_size {
        std::uint64_t bytes;
        std::size_t entries;
    };
    // The one place where a chunk's size is decided from its limits.
    chunk_size get_chunk_size(detector_event_counter const& counter) const;
    // Locates the frames of the next chunk from frame on, moving frame past
    // them and adding their cost; a frame that fails leaves the chunk with
    // the frames and strips located before the failure.
    void read_chunk(std::uint64_t& frame, std::uint64_t end, detector_event_counter const& counter,
                    std::uint64_t& cost, counting_buffers& buffers) const;
    // Whether the chunk's strips can be counted straight into the counter's
    // counters, offered in counters if so.
    bool counts_in_place(detector_event_counter const& counter, std::uint64_t most_events,
                         detector_event_counter::shifted_counters& counters) const;
    void count_chunk(std::uint64_t cost, detector_event_counter& counter, counting_buffers& buffers) const;
    void count_chunk_in_place(detector_event_counter::shifted_counters const& counters,
                              counting_buffers& buffers) const;
    void count_chunk_through(std::uint64_t most_events, detector_event_counter& counter,
                             counting_buffers& buffers) const;
    void check_time(std::uint64_t first, std::uint64_t end, char const* function) const;

    std::string path_;
    eer_chunk_limits limits_;
    // The TIFF handle's current page is shared by every call.
    mutable std::mutex mutex_;
    mutable tiff::tiff_file file_;
    first_page first_page_;
    detector_event_timeline_descriptor descriptor_;
    mutable reused_object_pool<counting_buffers> buffers_;
    // The frames located for counting, and their strips' places, changed
    // with the mutex held too.
    mutable std::shared_mutex located_mutex_;
    mutable std::unordered_map<std::uint64_t, located_frame> located_frames_;
    mutable std::vector<tiff::tiff_file::raw_strip_place> located_places_;
};

}  // namespace nurvel::eer
