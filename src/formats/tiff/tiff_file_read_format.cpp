/*
 * Scores a probed file by its leading bytes and passes the file the probe already opened to a
 * tiff_image_reader. Only files that score 0 are meant to reach open, which does not test the
 * signature again.
 */
#include <algorithm>
#include <iterator>
#include <limits>

#include "formats/tiff/tiff_file.hpp"
#include "formats/tiff/tiff_file_formats.hpp"
#include "formats/tiff/tiff_format_factories.hpp"
#include "formats/tiff/tiff_image_reader.hpp"
#include "io/probed_image_file.hpp"

namespace nurvel::tiff {

bool has_tiff_extension(std::string const& extension) noexcept {
    // The match is exact: ".tif" is found, while ".TIF" or an extension without its dot is not.
    return std::find(std::begin(tiff_extensions), std::end(tiff_extensions), extension) != std::end(tiff_extensions);
}

std::unique_ptr<image_file_read_format> tiff_file_read_format::create() {
    return std::make_unique<tiff_file_read_format>();
}

std::string tiff_file_read_format::get_name() { return "TIFF"; }

int tiff_file_read_format::get_suitability(image_file_probe const& probe) {
    // The content decides, not the name: a TIFF signature under the name scan.dat scores 0, and a
    // .tif file without one gets the lowest int.
    auto const bytes = probe.get_leading_bytes();
    // Event files are TIFF files whose pages hold events, not samples.
    if (!has_tiff_signature(bytes.data(), bytes.size()) || probe.get_extension() == ".eer")
        return std::numeric_limits<int>::min();
    return 0;
}

// libtiff reads the file the probe opened.
std::shared_ptr<image_reader> tiff_file_read_format::open(image_file_probe const& probe) {
    return std::make_shared<tiff_image_reader>(probe.get_path(), take_probed_file(probe));
}

std::unique_ptr<image_file_read_format> make_tiff_file_read_format() { return tiff_file_read_format::create(); }

}  // namespace nurvel::tiff
