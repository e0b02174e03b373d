#pragma once
// How the values that a load writes through a scratch file's mapping become
// the file's own before the run's flag says they are there. Where the file
// system reports a failed write as it happens, the mapping's blocks were
// reserved when the file was sized, and nothing more is needed. Where it
// tells it late (tells_write_errors_late: NFS, FUSE), a full disk or a lost
// server shows up only when the system writes the pages back, long after the
// flag; another process would then read what the file holds instead, zeros
// or older values, as loaded. There the file is synced first. Internal.

#include <mutex>
#include <string>

namespace nurvel {

class scratch_file_write_back {
public:
    // Over a descriptor of the file that the storage keeps open; waits for
    // the write-back where late is true. The path, which names the file in
    // the warning, is the storage's too.
    scratch_file_write_back(std::string const& path, int descriptor, bool late) noexcept;

    // Whether what was written through the mapping so far has reached the
    // file; never again once a sync has failed. A failure is logged as a
    // warning, once per file.
    bool reach_file() const noexcept;

private:
    std::string const& path_;
    int descriptor_;
    bool late_;
    // The system reports a failed write-back once per open file, to the
    // first sync that asks: a load whose values another load's sync wrote
    // back, and failed, has its own sync succeed. Syncs are therefore made
    // one at a time and the failure kept, so that a sync that returns after
    // another's failure never vouches for values that this one took.
    mutable std::mutex mutex_;
    mutable bool failed_ = false;
};

}  // namespace nurvel
