#pragma once
// The calls of the file system that a replacement makes where file systems
// differ: unnamed files, hard links, the exchange of two names, folders,
// ACLs, and what a file system reports only at close or sync. The library
// makes them all through the system's own (get_system). Tests derive from
// it to act as other file systems do, or to act themselves at the instants
// around the rename, and give theirs to the object under test: what runs
// is the sequence users run. Internal.

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace nurvel {

class file_system_calls {
public:
    virtual ~file_system_calls() = default;

    // Each answers as the system call it makes: the result, or -1 with
    // errno set.
    // openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode).
    virtual int open_unnamed(int folder, mode_t mode) noexcept;
    // linkat(AT_FDCWD, from, folder, name, AT_SYMLINK_FOLLOW): a hidden
    // name, or the entry of a private folder.
    virtual int link(char const* from, int folder, char const* name) noexcept;
    // The same, straight to the path, which was free when the file was made.
    virtual int link_to_free_path(char const* from, int folder, char const* name) noexcept;
    // renameat2.
    virtual int rename(int from_folder, char const* from, int to_folder, char const* to, unsigned flags) noexcept;
    // mkdirat, of a private folder.
    virtual int make_folder(int parent, char const* name, mode_t mode) noexcept;
    // fsetxattr of the access ACL.
    virtual int set_access_acl(int descriptor, void const* value, std::size_t size) noexcept;
    // getxattrat of the access ACL of the name in the folder, not followed
    // where it is a link (Linux 6.13): -1 with ENOSYS where the kernel, or
    // a filter of system calls, refuses it, which is then not asked again.
    virtual ssize_t get_access_acl_at(int folder, char const* name, void* value, std::size_t size) noexcept;
    // fstatfs: the type of the open file's file system. For a file on a
    // block device (its status's device has a major number other than 0),
    // block_device_file_system_type (late_write_error_file_system.hpp),
    // without asking: a file system on a disk is local, whatever its type,
    // and asking costs a call a write. Of a mount with a unique id (mount,
    // 0 where none is known), only the first file asks
    // (mount_file_system_types.hpp).
    virtual int get_file_system_type(int descriptor, dev_t device, std::uint64_t mount, long& type) noexcept;
    virtual int sync_data(int descriptor) noexcept;
    // close, of a descriptor whose result tells whether the file system
    // took what was written.
    virtual int close(int descriptor) noexcept;

    // Called at the instant before the new file's name is renamed over the
    // path: the name in the folder of the path, or, where the subfolder is
    // not empty, in the private folder of that name inside it.
    virtual void before_rename(std::string const& folder, std::string const& subfolder, std::string const& name);
    // Called with the path once the new file has been renamed over it and
    // before anything looks at it again.
    virtual void after_rename(std::string const& folder, std::string const& name);

    static file_system_calls& get_system() noexcept;
};

}  // namespace nurvel
