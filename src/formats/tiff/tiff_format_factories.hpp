#pragma once
// The factories through which the built-in registries reach the TIFF
// formats. Internal.

#include <memory>

#include <nurvel/image_file_format.hpp>

namespace nurvel::tiff {
std::unique_ptr<image_file_read_format> make_tiff_file_read_format();
std::unique_ptr<image_file_write_format> make_tiff_file_write_format();
}  // namespace nurvel::tiff
