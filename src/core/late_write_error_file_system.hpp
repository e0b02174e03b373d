#pragma once
// Which file systems tell a failed write late: those that keep written bytes
// on the client and send them to a server (or a daemon) afterwards, so that
// a full disk or a lost server shows up only when the bytes are written
// back, and is reported by a later fsync, if anyone asks, not by the write.
// Internal.

namespace nurvel {

// Whether the file system of the open file is one of those (NFS, FUSE,
// SMB/CIFS, Ceph, 9P, Lustre, GPFS); false where its type can't be had.
bool tells_write_errors_late(int descriptor) noexcept;

}  // namespace nurvel
