#include <nurvel/image_loader.hpp>

namespace nurvel {

// Defined here so that the interfaces' vtables and type information live in the
// library rather than in every user's object files.
image_loader::~image_loader() = default;
image_saver::~image_saver() = default;

}  // namespace nurvel
