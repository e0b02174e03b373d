#include <nurvel/image_transfer_sanitizer.hpp>

namespace nurvel {

// Defined here so that the interface's type information lives in the library.
image_transfer_sanitizer::~image_transfer_sanitizer() = default;

}  // namespace nurvel
