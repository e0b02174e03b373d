#pragma once
// Where a file system tells a writer that it could not take what was
// written. Local file systems refuse a write when it is made: space and
// quota are counted in the page cache. Others take the bytes and send them
// on later, and tell of a failure (no space, quota, EIO of pages written
// back) only when asked: FUSE file systems when a descriptor is closed
// (their flush), NFS, SMB and the cluster file systems at sync (and in part
// at close). A file put in place before that would hold what the server
// never got. The writers and the scratch files decide by this one rule.
// Internal.

#include "formats/memory_mapping/file_system_calls.hpp"

namespace nurvel {

enum class write_error_report { at_write, at_close, at_sync };

// By the type that file_system_calls::get_file_system_type gives; at_sync
// for any file system not known to be local.
write_error_report get_write_error_report(long file_system_type) noexcept;

// Asks the file system of the open file, where it tells of write errors
// late, whether it took everything written through the file so far: 0, or
// the error it tells. Nothing is asked where it tells at write time. The
// first finds out how it tells from the file's device (its status's).
int take_late_write_error(int descriptor, dev_t device,
                          file_system_calls& calls = file_system_calls::get_system()) noexcept;
int take_late_write_error(int descriptor, write_error_report report,
                          file_system_calls& calls = file_system_calls::get_system()) noexcept;

}  // namespace nurvel
