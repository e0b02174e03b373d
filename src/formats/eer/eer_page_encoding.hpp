#pragma once
// The event encoding that a page of an EER file declares. Internal.

#include <string>

#include "formats/eer/eer_encoding.hpp"
#include "formats/tiff/tiff_file.hpp"

namespace nurvel::eer {

// The tags of the 65002 scheme, which states its widths itself.
inline constexpr int run_length_bits_tag = 65007;
inline constexpr int horizontal_subpixel_bits_tag = 65008;
inline constexpr int vertical_subpixel_bits_tag = 65009;

// The encoding of the current page, by its Compression value: 65000 and
// 65001 have fixed widths, 65002 reads them from its tags. Only the escapes
// of 65000 carry subpixel fields. Any other scheme
// and any widths no code can have raise image_file_format_error with the
// path in front.
eer_encoding get_page_eer_encoding(tiff::tiff_file& file, std::string const& path);

}  // namespace nurvel::eer
