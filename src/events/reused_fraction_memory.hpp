#pragma once
// The memory of a rendered fraction, handed on from a reader that is gone to
// the next reader that renders images of as many bytes. A user's loop gets a
// fresh event image reader per read from its provider, and the fresh pages
// of each new image (64 MiB for a 4096 x 4096 movie) cost the kernel more
// clearing than counting a fraction costs the library. Blocks of one size
// are kept, those of the fractions a loader's workers render at once and of
// the threads that help them, each of at most 64 MiB and 256 MiB in all:
// what is kept once every reader is gone stays that small. Internal.

#include <nurvel/array.hpp>
#include <nurvel/array_descriptor.hpp>

namespace nurvel {

// A contiguous array of the layout, its values not set. Its memory is the
// kept block when that has as many bytes, and is kept in turn once the array
// and every view of it are gone. Raises std::bad_alloc.
array make_reused_fraction_array(array_descriptor const& layout);

}  // namespace nurvel
