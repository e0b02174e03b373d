#pragma once
// What a reader of one open file can tell of it: the identity that file had
// when it was opened. Whoever keeps values read through a reader under the
// name of a file (a scratch file does) names them by the file they were read
// from, not by what the path names by then, which may be a newer file
// renamed over it. Internal.

#include <nurvel/image_reader.hpp>

#include "io/probed_image_file.hpp"

namespace nurvel {

class opened_image_file_identity_source {
public:
    virtual ~opened_image_file_identity_source() = default;

    // Null where the reader reads no file that a probe opened.
    virtual image_file_identity const* find_opened_file_identity() const noexcept = 0;
};

// The identity of the file the reader reads, where the reader tells it; null
// for the readers of callers' own formats and for wrappers of readers.
inline image_file_identity const* find_opened_file_identity(image_reader const& reader) noexcept {
    auto const* const source = dynamic_cast<opened_image_file_identity_source const*>(&reader);
    return source == nullptr ? nullptr : source->find_opened_file_identity();
}

// Of a file that a probe opened, or of none.
inline image_file_identity const* find_identity_of(std::shared_ptr<probed_image_file const> const& file) noexcept {
    return file == nullptr ? nullptr : &file->get_identity();
}

}  // namespace nurvel
