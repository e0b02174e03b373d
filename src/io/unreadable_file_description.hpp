#pragma once
// What the image read selector can tell a caller about a file that no image
// format reads, beside the refusal: that it is an event file, which another
// provider reads, or what its leading bytes are when they are those of a
// known kind of file that is no image file of the library's, or that a file
// named as a TIFF file does not begin like one. Internal.

#include <string>

#include <nurvel/image_file_probe.hpp>

namespace nurvel {

// One sentence, or empty where the bytes say nothing more (and for a probe
// without bytes: a folder, an empty file).
std::string describe_unreadable_file(image_file_probe const& probe);

// Where the file's name or leading bytes name a format (MRC, DM, TIFF or
// EER) whose header needs more bytes than the file of the size holds: why
// it is no file of that format, in one sentence that gives the size. Empty
// otherwise.
std::string describe_file_short_of_header(image_file_probe const& probe, std::uint64_t size);

}  // namespace nurvel
