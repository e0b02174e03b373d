#pragma once
// Reads the events of an EER file frame by frame: every page of the TIFF
// file is one frame, every strip of a page an independent bit stream of the
// events of its rows. Internal.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/detector_event_timeline_descriptor.hpp>
#include <nurvel/detector_event_timeline_reader.hpp>

#include "events/detector_event_frame_counting.hpp"
#include "formats/eer/eer_encoding.hpp"
#include "formats/tiff/tiff_byte_buffer.hpp"
#include "formats/tiff/tiff_file.hpp"

namespace nurvel::eer {

// Events lie on the subpixel grid of the first page: rows × 2^V by
// columns × 2^H, rows first. Only the first page is examined on opening;
// every other page is checked against it when its frame is read.
class eer_detector_event_timeline_reader final : public detector_event_timeline_reader,
                                                 public detector_event_frame_counting {
public:
    explicit eer_detector_event_timeline_reader(std::string const& path);
    eer_detector_event_timeline_reader(eer_detector_event_timeline_reader const&) = delete;
    eer_detector_event_timeline_reader& operator=(eer_detector_event_timeline_reader const&) = delete;
    ~eer_detector_event_timeline_reader() override;

    detector_event_timeline_descriptor const& get_descriptor() const override { return descriptor_; }
    void read(std::uint64_t first, std::uint64_t end, detector_event_timeline& destination) const override;
    // Frames are decoded into a buffer of a few megabytes and counted
    // whenever it fills, so that a fraction of any number of frames takes no
    // more memory than that and the frame with the most events.
    void count_frames(std::uint64_t first, std::uint64_t end, detector_event_counter& counter) const override;

private:
    struct first_page {
        std::uint64_t rows;
        std::uint64_t columns;
        eer_encoding encoding;
    };

    static first_page examine_first_page(tiff::tiff_file& file, std::string const& path);
    static detector_event_timeline_descriptor describe(first_page const& page, std::uint64_t frame_count);

    // Decodes one frame, appending its events to events_; called with the
    // mutex held.
    void read_frame(std::uint64_t frame) const;
    void check_time(std::uint64_t first, std::uint64_t end, char const* function) const;

    std::string path_;
    // The TIFF handle's current page and both buffers are shared by every
    // call.
    mutable std::mutex mutex_;
    mutable tiff::tiff_file file_;
    first_page first_page_;
    detector_event_timeline_descriptor descriptor_;
    mutable tiff::tiff_byte_buffer strip_bytes_;
    // Two coordinates per event of the frames last read.
    mutable std::vector<std::uint32_t> events_;
    // Where each frame's events end in events_ while frames are counted.
    mutable std::vector<std::uint64_t> frame_ends_;
    mutable std::vector<detector_event_position_view> frames_;
};

}  // namespace nurvel::eer
