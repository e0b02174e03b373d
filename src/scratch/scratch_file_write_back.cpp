#include "scratch/scratch_file_write_back.hpp"

#include <cerrno>

#include <unistd.h>

#include "core/logger.hpp"
#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"

namespace nurvel {

scratch_file_write_back::scratch_file_write_back(std::string const& path, int descriptor, bool late) noexcept
    : path_(path), descriptor_(descriptor), late_(late) {}

bool scratch_file_write_back::reach_file() const noexcept {
    if (!late_) return true;
    std::lock_guard const lock(mutex_);
    if (failed_) return false;
    // The dirty pages of a shared mapping are the file's dirty pages: a
    // sync of the file writes them and reports what writing them back met,
    // since the last sync through this open file.
    int result;
    do {
        result = ::fdatasync(descriptor_);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    int const error = errno;
    failed_ = true;
    try {
        get_logger().log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::warn,
                         "The scratch file {} could not be written back ({}): what is loaded into it is read "
                         "from the source files instead.",
                         display_path(path_), get_system_error_text(error));
    } catch (...) {
    }
    return false;
}

}  // namespace nurvel
