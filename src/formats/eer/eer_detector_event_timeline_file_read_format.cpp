/*
 * Offers .eer files to the library as a source of detector event timelines: get_suitability judges
 * a probe by name and leading bytes, and open builds the reader for it.
 */
#include "formats/eer/eer_detector_event_timeline_file_read_format.hpp"

#include <limits>

#include "formats/eer/eer_detector_event_timeline_reader.hpp"
#include "formats/eer/eer_format_factories.hpp"
#include "formats/tiff/tiff_file.hpp"
#include "io/probed_image_file.hpp"

namespace nurvel::eer {

bool has_eer_extension(std::string const& extension) noexcept { return extension == ".eer"; }

std::unique_ptr<detector_event_timeline_file_read_format> eer_detector_event_timeline_file_read_format::create() {
    return std::make_unique<eer_detector_event_timeline_file_read_format>();
}

std::string eer_detector_event_timeline_file_read_format::get_name() { return "EER"; }

int eer_detector_event_timeline_file_read_format::get_suitability(image_file_probe const& probe) {
    auto const bytes = probe.get_leading_bytes();
    // Both tests are needed: other TIFF files share the signature, and the name alone says nothing
    // of the content.
    if (has_eer_extension(probe.get_extension()) && tiff::has_tiff_signature(bytes.data(), bytes.size())) return 0;
    return std::numeric_limits<int>::min();
}

std::shared_ptr<detector_event_timeline_reader> eer_detector_event_timeline_file_read_format::open(
    image_file_probe const& probe) {
    // The reader examines the first page as it is built, so a file that passed get_suitability can
    // still be refused here, such as one without frames.
    return std::make_shared<eer_detector_event_timeline_reader>(probe.get_path(), take_probed_file(probe));
}

std::unique_ptr<detector_event_timeline_file_read_format> make_eer_detector_event_timeline_file_read_format() {
    return eer_detector_event_timeline_file_read_format::create();
}

}  // namespace nurvel::eer
