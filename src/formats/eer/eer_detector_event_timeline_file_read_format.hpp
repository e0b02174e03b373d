#pragma once
// The EER event format: TIFF files named .eer, read as event timelines.
// Internal.

#include <memory>
#include <string>

#include <nurvel/detector_event_timeline_file_read_format.hpp>

namespace nurvel::eer {

// The probe lower-cases extensions, so ".EER" qualifies too.
bool has_eer_extension(std::string const& extension) noexcept;

class eer_detector_event_timeline_file_read_format final : public detector_event_timeline_file_read_format {
public:
    static std::unique_ptr<detector_event_timeline_file_read_format> create();

    std::string get_name() override;
    // 0 for a file named .eer that begins as a TIFF file does; otherwise the
    // least 32-bit integer.
    int get_suitability(image_file_probe const& probe) override;
    std::shared_ptr<detector_event_timeline_reader> open(image_file_probe const& probe) override;
};

}  // namespace nurvel::eer
