#pragma once
// How the values that a load writes through a scratch file's mapping become
// the file's own before the run's flag says they are there. Where the file
// system reports a failed write as it happens, the mapping's blocks were
// reserved when the file was sized, and nothing more is needed. Where it
// tells it late (tells_write_errors_late: NFS, FUSE), a full disk or a lost
// server shows up only when the system writes the pages back, long after the
// flag; another process would then read what the file holds instead, zeros
// or older values, as loaded. There the file is synced first. Internal.

#include <atomic>
#include <string>

namespace nurvel {

class scratch_file_write_back {
public:
    // Over a descriptor of the file that the storage keeps open; waits for
    // the write-back where late is true. The path, which names the file in
    // the warning, is the storage's too.
    scratch_file_write_back(std::string const& path, int descriptor, bool late) noexcept;

    // Whether what was written through the mapping so far has reached the
    // file. A failure is logged as a warning, once per file.
    bool reach_file() const noexcept;

private:
    std::string const& path_;
    int descriptor_;
    bool late_;
    mutable std::atomic<bool> warned_{false};
};

}  // namespace nurvel
