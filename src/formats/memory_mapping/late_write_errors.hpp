#pragma once
// Asks a file system that tells a failed write late (by the rule of
// core/late_write_error_file_system.hpp) whether it took what was written:
// a writer does so before its file takes the path. Internal.

#include <sys/types.h>

#include "core/late_write_error_file_system.hpp"
#include "formats/memory_mapping/file_system_calls.hpp"

namespace nurvel {

// Asks the file system of the open file, where it tells of write errors
// late, whether it took everything written through the file so far: 0, or
// the error it tells. Nothing is asked where it tells at write time. The
// first finds out how it tells from the file's device (its status's).
int take_late_write_error(int descriptor, dev_t device,
                          file_system_calls& calls = file_system_calls::get_system()) noexcept;
int take_late_write_error(int descriptor, write_error_report report,
                          file_system_calls& calls = file_system_calls::get_system()) noexcept;

}  // namespace nurvel
