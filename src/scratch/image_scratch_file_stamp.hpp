#pragma once
// The stamp that a scratch stores with every run it loads, naming the state
// of the source file the run was read from. Internal.

#include <cstdint>
#include <functional>
#include <string>

#include "io/probed_image_file.hpp"

namespace nurvel {

// A nonzero word that changes whenever the file does: it mixes the
// last-write and status-change times to the nanosecond, the size and the
// file's identity on its device. A rewrite within one second, or one that
// gives the file its old last-write time back (as cp -p and rsync -t do),
// still moves the status-change time, which no caller can set. Never 0 in
// its upper 48 bits, which the run flags keep.
std::uint64_t get_image_scratch_file_stamp(image_file_identity const& identity) noexcept;

// That of the file at the path now; 0, which never counts as held, when the
// file's status can't be read.
std::uint64_t get_image_scratch_file_stamp(std::string const& path) noexcept;

// For tests: called by a scratch that is being opened, with the key, between
// acquiring the reader of a source and taking its stamp, so that a test can
// rename another file over the source there. Empty for none.
void set_image_scratch_stamp_hook(std::function<void(std::string const&)> hook);
void call_image_scratch_stamp_hook(std::string const& key);

}  // namespace nurvel
