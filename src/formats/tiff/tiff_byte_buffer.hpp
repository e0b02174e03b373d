#pragma once
// The growable, never cleared buffer that TIFF strips and blocks are read and
// decoded into: the one every reader of a file's bytes uses. Internal.

#include "formats/memory_mapping/thread_read_buffer.hpp"

namespace nurvel::tiff {

using tiff_byte_buffer = read_buffer;

}  // namespace nurvel::tiff
