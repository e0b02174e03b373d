#pragma once
// The factory through which the built-in registry reaches the DM read
// format. Internal.

#include <memory>

#include <nurvel/image_file_format.hpp>

namespace nurvel::dm {
std::unique_ptr<image_file_read_format> make_dm_file_read_format();
}  // namespace nurvel::dm
