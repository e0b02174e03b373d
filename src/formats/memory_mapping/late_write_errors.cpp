#include "formats/memory_mapping/late_write_errors.hpp"

#include <cerrno>

#include <fcntl.h>

namespace nurvel {

int take_late_write_error(int descriptor, dev_t device, file_system_calls& calls) noexcept {
    long type = 0;
    write_error_report const report = calls.get_file_system_type(descriptor, device, 0, type) == 0
                                          ? get_write_error_report(type)
                                          : write_error_report::at_sync;
    return take_late_write_error(descriptor, report, calls);
}

int take_late_write_error(int descriptor, write_error_report report, file_system_calls& calls) noexcept {
    if (report == write_error_report::at_write) return 0;
    if (report == write_error_report::at_close) {
        // Every close of a descriptor flushes; the file's own stays open. A
        // flush that a signal cut short is asked again.
        for (int attempt = 0; attempt < 4; ++attempt) {
            int const duplicate = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
            // Without a descriptor to spare, a sync asks as well.
            if (duplicate < 0) break;
            if (calls.close(duplicate) == 0) return 0;
            if (errno != EINTR) return errno;
        }
    }
    int result;
    do {
        result = calls.sync_data(descriptor);
    } while (result != 0 && errno == EINTR);
    // A file that can't be synced keeps nothing back to be synced.
    return result == 0 || errno == EINVAL || errno == EROFS ? 0 : errno;
}

}  // namespace nurvel
