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

}  // namespace nurvel
