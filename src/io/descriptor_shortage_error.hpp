#pragma once
// The error of a file that could not be opened because the process, or the
// system, had no descriptor left to give it (EMFILE, ENFILE): a file that
// may well be there and readable. Raised as an image_file_error, which is
// all a caller sees; a provider that holds descriptors of its own (a reader
// cache) tells it from the rest, gives some of them up and tries again.
// Internal.

#include <cerrno>

#include <nurvel/exceptions.hpp>

namespace nurvel {

class descriptor_shortage_error final : public image_file_error {
public:
    using image_file_error::image_file_error;
};

inline bool is_descriptor_shortage(int error) noexcept { return error == EMFILE || error == ENFILE; }

}  // namespace nurvel
