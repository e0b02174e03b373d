#include <nurvel/image_file_format.hpp>

namespace nurvel {

// Defined here so that the interfaces' vtables and type information live in the
// library rather than in every user's object files.
image_file_read_format::~image_file_read_format() = default;
image_file_write_format::~image_file_write_format() = default;

}  // namespace nurvel
