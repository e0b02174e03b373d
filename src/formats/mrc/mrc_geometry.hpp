#pragma once
// Between an MRC header and the images it describes: the extents of an image,
// a stack of images, a volume or a stack of volumes, the axes of space that
// the file's columns, rows and sections run along, and the header of a new
// file. Internal.

#include <cstdint>
#include <string>
#include <vector>

#include <nurvel/image_descriptor.hpp>

#include "core/inline_vector.hpp"
#include "formats/memory_mapping/image_file_layout.hpp"
#include "formats/mrc/mrc_header.hpp"

namespace nurvel::mrc {

// At most four axes, held without allocating.
using axis_list = inline_vector<std::uint64_t, 4>;

// Extents in file order, sections first: [ny, nx], [nz, ny, nx] or
// [nz / mz, mz, ny, nx].
axis_list derive_extents(mrc_header const& header, bool named_as_stack);

// For each presented axis (stack axes, then z, y, x or y, x), the file axis
// it takes its extent and stride from; logs a warning naming the path of the
// file when the header states no axis order, and answers the identity.
axis_list derive_axis_order(mrc_header const& header, std::uint64_t rank, std::uint64_t space_axes,
                            std::string const& path);

// A stride the header's extents make too large for 64 bits is saturated; the
// reader then finds the file shorter than its values, and the writer the
// file larger than can be addressed. The path is the header's file.
image_file_layout derive_file_layout(mrc_header const& header, bool named_as_stack, std::string const& path);

// Extents are cut to the header's 32 bits as they stand: whether the shape
// survives is for the caller to check against derive_file_layout. The
// refusals name the path of the file the header is for.
mrc_header make_header(image_descriptor const& descriptor, std::string const& path);

}  // namespace nurvel::mrc
