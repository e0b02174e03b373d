#pragma once
// Which file systems tell a failed write late: those that keep written bytes
// on the client and send them to a server (or a daemon) afterwards, so that
// a full disk, a quota or a lost server shows up only when the bytes are
// written back, and is reported at close or by a later sync, if anyone
// asks, not by the write. Local file systems refuse a write when it is made:
// space and quota are counted in the page cache. The writers and the
// scratch files decide by this one rule. Internal.

namespace nurvel {

enum class write_error_report {
    // ext4, XFS, btrfs, tmpfs and the other local ones, and any on a block
    // device.
    at_write,
    // FUSE file systems, at their flush, which every close of a descriptor
    // sends.
    at_close,
    // NFS, SMB/CIFS, Ceph, 9P, Lustre, GPFS and any other not known to be
    // local, at sync (NFS in part at close).
    at_sync,
};

// The type given for a file on a block device, whose file system is local
// whatever its type: fstatfs need not be asked.
constexpr long block_device_file_system_type = 0;

// By the type fstatfs gives (f_type).
write_error_report get_write_error_report(long file_system_type) noexcept;

// Whether the file system of the open file reports a failed write other
// than at write time; true where its type can't be had.
bool tells_write_errors_late(int descriptor) noexcept;

}  // namespace nurvel
