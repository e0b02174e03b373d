#include <nurvel/image_writer.hpp>

namespace nurvel {

// Defined here so that the interfaces' vtables and type information live in the
// library rather than in every user's object files.
image_writer::~image_writer() = default;
image_writer_provider::~image_writer_provider() = default;

}  // namespace nurvel
