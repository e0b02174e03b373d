#include <nurvel/image_scratch.hpp>

namespace nurvel {

// Defined here so that the interfaces' vtables and type information live in the
// library rather than in every user's object files.
image_scratch_entry::~image_scratch_entry() = default;
image_scratch::~image_scratch() = default;
image_scratch_storage::~image_scratch_storage() = default;

}  // namespace nurvel
