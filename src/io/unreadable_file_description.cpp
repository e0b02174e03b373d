#include "io/unreadable_file_description.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include <nurvel/detector_event_timeline_file_read_format_selector.hpp>

#include "formats/dm/dm_file_formats.hpp"
#include "formats/eer/eer_detector_event_timeline_file_read_format.hpp"
#include "formats/mrc/mrc_file_formats.hpp"
#include "formats/mrc/mrc_header.hpp"
#include "formats/tiff/tiff_file.hpp"
#include "formats/tiff/tiff_file_formats.hpp"

namespace nurvel {
namespace {

bool begins_with(std::span<unsigned char const> bytes, std::uint64_t offset, std::string_view signature) {
    return bytes.size() >= offset + signature.size() &&
           std::equal(signature.begin(), signature.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

// The signatures of the kinds of file most often taken for image files of
// the library's: each begins its file, but for HDF5's, which may also stand
// after a block kept for the user, at 512, 1024 or 2048.
char const* find_other_kind(std::span<unsigned char const> bytes) {
    using namespace std::string_view_literals;
    if (begins_with(bytes, 0, "\xFF\xD8\xFF"sv)) return "a JPEG image";
    if (begins_with(bytes, 0, "\x89PNG\r\n\x1A\n"sv)) return "a PNG image";
    for (std::uint64_t const offset : {0, 512, 1024, 2048})
        if (begins_with(bytes, offset, "\x89HDF\r\n\x1A\n"sv)) return "an HDF5 file";
    if (begins_with(bytes, 0, "PK\x03\x04"sv) || begins_with(bytes, 0, "PK\x05\x06"sv)) return "a ZIP archive";
    if (begins_with(bytes, 0, "\x1F\x8B"sv)) return "a gzip-compressed file";
    return nullptr;
}

// The format that the name or the leading bytes name, and the fewest bytes
// its header takes (those that its format needs to claim the file).
struct named_header {
    char const* format = nullptr;
    std::uint64_t size = 0;
};

named_header find_named_header(image_file_probe const& probe) {
    using namespace std::string_view_literals;
    auto const bytes = probe.get_leading_bytes();
    std::string const& extension = probe.get_extension();
    // A TIFF or BigTIFF header: byte order, version, first directory.
    bool const big = begins_with(bytes, 0, "II+\0"sv) || begins_with(bytes, 0, "MM\0+"sv);
    if (big || begins_with(bytes, 0, "II*\0"sv) || begins_with(bytes, 0, "MM\0*"sv) ||
        tiff::has_tiff_extension(extension) || eer::has_eer_extension(extension))
        return {eer::has_eer_extension(extension) ? "an EER file" : "a TIFF file", big ? 16u : 8u};
    // A DM header: version, length, byte order and the root group's flags.
    bool const dm3 = begins_with(bytes, 0, "\0\0\0\x03"sv);
    if (dm3 || begins_with(bytes, 0, "\0\0\0\x04"sv) || dm::has_dm_extension(extension))
        return {"a DM file", dm3 || extension == ".dm3" ? 14u : 18u};
    if (mrc::has_read_extension(extension)) return {"an MRC file", mrc::header_size};
    return {};
}

}  // namespace

std::string describe_file_short_of_header(image_file_probe const& probe, std::uint64_t size) {
    named_header const named = find_named_header(probe);
    if (named.format == nullptr || size >= named.size) return {};
    return "The file is too short for the header of " + std::string(named.format) + ": it holds " +
           std::to_string(size) + (size == 1 ? " byte" : " bytes") + ", the header " + std::to_string(named.size) +
           ".";
}

std::string describe_unreadable_file(image_file_probe const& probe) {
    auto const bytes = probe.get_leading_bytes();
    if (bytes.empty()) return {};
    if (detector_event_timeline_file_read_format_selector::get_shared()->get_most_suitable_format(probe) != nullptr)
        return "It holds detector events, which a detector_event_image_reader_provider renders into images.";
    if (char const* const kind = find_other_kind(bytes)) return std::string("Its leading bytes are those of ") + kind + ".";
    std::string const& extension = probe.get_extension();
    if ((tiff::has_tiff_extension(extension) || eer::has_eer_extension(extension)) &&
        !tiff::has_tiff_signature(bytes.data(), bytes.size()))
        return "Its name ends in " + extension + ", but it does not begin with a TIFF header.";
    return {};
}

}  // namespace nurvel
