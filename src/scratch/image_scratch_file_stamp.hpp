#pragma once
// The stamp that a scratch stores with every run it loads, naming the state
// of the source file the run was read from. Internal.

#include <cstdint>
#include <string>

namespace nurvel {

// A nonzero word that changes whenever the file at the path does: it mixes
// the last-write and status-change times to the nanosecond, the size and
// the file's identity on its device. A rewrite within one second, or one
// that gives the file its old last-write time back (as cp -p and rsync -t
// do), still moves the status-change time, which no caller can set.
// Never 0 in its upper 48 bits, which the run flags keep; 0, which never
// counts as held, when the file's status can't be read.
std::uint64_t get_image_scratch_file_stamp(std::string const& path) noexcept;

}  // namespace nurvel
