#include <nurvel/image_reader.hpp>

namespace nurvel {

// Defined here so that the interfaces' vtables and type information live in the
// library rather than in every user's object files.
image_reader::~image_reader() = default;
image_reader_provider::~image_reader_provider() = default;

}  // namespace nurvel
