// A FUSE file system for the tests: a pass-through of a backing folder,
// through libfuse's high-level interface as many real FUSE file systems are,
// with knobs that make it behave as the file systems clusters mount do (NFS,
// object-store gateways, sshfs). Started and stopped by
// support/fuse_pass_through.hpp; a program of its own, so that the process
// that uses the mount never serves it too.
//
//   nurvel_test_fuse_pass_through [knob...] BACKING_FOLDER MOUNT_FOLDER
//
//   --use-ino               st_ino of the backing files (default: libfuse's
//                           own numbers, one per path, so that a hard link
//                           gets a number of its own)
//   --fail-flush=ERRNO      flush, fsync and fdatasync of a file opened for
//                           writing answer ERRNO (ENOSPC, EDQUOT, EIO, ...);
//                           writes succeed: as NFS reports write-back errors
//                           at close
//   --no-fallocate          fallocate answers EOPNOTSUPP (NFSv3, most FUSE)
//   --nonblock-eagain       a read on a handle in O_NONBLOCK mode answers
//                           EAGAIN (a daemon that honours it)
//   --no-link               hard links answer EPERM
//   --no-rename-exchange    renameat2's RENAME_EXCHANGE answers EINVAL
//   --direct-io             every file is opened in direct-I/O mode: no page
//                           cache at all (and no shared writable mappings)
//
// The kernel caches as on a common FUSE mount: attributes and names for a
// second, file pages until the file is opened again. Unlinked open files are
// removed at once (hard_remove), as on a local file system, not hidden as
// ".fuse_hidden…" beside the name.

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

struct knobs {
    bool use_ino = false;
    int flush_error = 0;
    bool no_fallocate = false;
    bool nonblock_eagain = false;
    bool no_link = false;
    bool no_rename_exchange = false;
    bool direct_io = false;
};

knobs the_knobs;
int backing = -1;

// The path below the backing folder, for the *at calls.
char const* relative(char const* path) {
    while (*path == '/') ++path;
    return *path == '\0' ? "." : path;
}

int result_of(int returned) { return returned < 0 ? -errno : 0; }

// libfuse hands flush and fsync no open flags: the descriptor has them.
bool opened_for_writing(fuse_file_info const* info) {
    int const flags = ::fcntl(static_cast<int>(info->fh), F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// What a superuser's daemon makes belongs to the caller, as on a local file
// system.
int give_to_caller(char const* path) {
    if (::geteuid() != 0) return 0;
    fuse_context const* const caller = fuse_get_context();
    return result_of(::fchownat(backing, relative(path), caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW));
}

void* initialise(fuse_conn_info* connection, fuse_config* config) {
    config->use_ino = the_knobs.use_ino ? 1 : 0;
    config->hard_remove = 1;
    config->nullpath_ok = 1;
    config->direct_io = the_knobs.direct_io ? 1 : 0;
    // Writes reach the daemon as they are made: errors come where the knobs
    // put them, not at a write-back of the kernel's.
    connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // The xattr calls have no *at form: they go relative to the folder.
    if (::fchdir(backing) != 0) std::perror("nurvel_test_fuse_pass_through: fchdir");
    return nullptr;
}

int get_attributes(char const* path, struct stat* attributes, fuse_file_info* info) {
    if (info != nullptr) return result_of(::fstat(static_cast<int>(info->fh), attributes));
    return result_of(::fstatat(backing, relative(path), attributes, AT_SYMLINK_NOFOLLOW));
}

int open_folder(char const* path, fuse_file_info* info) {
    int const descriptor = ::openat(backing, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return -errno;
    DIR* const folder = ::fdopendir(descriptor);
    if (folder == nullptr) {
        int const error = errno;
        ::close(descriptor);
        return -error;
    }
    info->fh = reinterpret_cast<uint64_t>(folder);
    return 0;
}

// All entries at once (offset 0): libfuse keeps them for the kernel's reads.
int read_folder(char const*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* info, fuse_readdir_flags) {
    DIR* const folder = reinterpret_cast<DIR*>(info->fh);
    ::rewinddir(folder);
    errno = 0;
    while (dirent const* entry = ::readdir(folder)) {
        struct stat attributes {};
        attributes.st_ino = entry->d_ino;
        attributes.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &attributes, 0, fuse_fill_dir_flags{}) != 0) return 0;
    }
    return -errno;
}

int release_folder(char const*, fuse_file_info* info) {
    ::closedir(reinterpret_cast<DIR*>(info->fh));
    return 0;
}

int open_descriptor(char const* path, int flags, mode_t mode, fuse_file_info* info) {
    // The kernel serves O_DIRECT itself; the backing file system may lack it.
    int const descriptor = ::openat(backing, relative(path), (flags & ~O_DIRECT) | O_CLOEXEC, mode);
    if (descriptor < 0) return -errno;
    info->fh = static_cast<uint64_t>(descriptor);
    if (the_knobs.direct_io) info->direct_io = 1;
    return 0;
}

int open_file(char const* path, fuse_file_info* info) { return open_descriptor(path, info->flags, 0, info); }

int create_file(char const* path, mode_t mode, fuse_file_info* info) {
    int const opened = open_descriptor(path, info->flags | O_CREAT, mode, info);
    if (opened != 0) return opened;
    int const given = give_to_caller(path);
    if (given != 0) ::close(static_cast<int>(info->fh));
    return given;
}

int read_file(char const*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    if (the_knobs.nonblock_eagain && (info->flags & O_NONBLOCK) != 0) return -EAGAIN;
    ssize_t const got = ::pread(static_cast<int>(info->fh), buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int write_file(char const*, char const* buffer, size_t size, off_t offset, fuse_file_info* info) {
    ssize_t const put = ::pwrite(static_cast<int>(info->fh), buffer, size, offset);
    return put < 0 ? -errno : static_cast<int>(put);
}

int flush_file(char const*, fuse_file_info* info) {
    if (the_knobs.flush_error != 0 && opened_for_writing(info)) return -the_knobs.flush_error;
    // Closing a duplicate hands on what the backing file system says at close.
    int const duplicate = ::dup(static_cast<int>(info->fh));
    if (duplicate < 0) return -errno;
    return result_of(::close(duplicate));
}

int release_file(char const*, fuse_file_info* info) {
    ::close(static_cast<int>(info->fh));
    return 0;
}

int sync_file(char const*, int data_only, fuse_file_info* info) {
    if (the_knobs.flush_error != 0 && opened_for_writing(info)) return -the_knobs.flush_error;
    int const descriptor = static_cast<int>(info->fh);
    return result_of(data_only != 0 ? ::fdatasync(descriptor) : ::fsync(descriptor));
}

int allocate(char const*, int mode, off_t offset, off_t length, fuse_file_info* info) {
    if (the_knobs.no_fallocate) return -EOPNOTSUPP;
    return result_of(::fallocate(static_cast<int>(info->fh), mode, offset, length));
}

int truncate_file(char const* path, off_t size, fuse_file_info* info) {
    if (info != nullptr) return result_of(::ftruncate(static_cast<int>(info->fh), size));
    return result_of(::truncate(relative(path), size));
}

int make_node(char const* path, mode_t mode, dev_t device) {
    int const made = result_of(::mknodat(backing, relative(path), mode, device));
    return made != 0 ? made : give_to_caller(path);
}

int make_folder(char const* path, mode_t mode) {
    int const made = result_of(::mkdirat(backing, relative(path), mode));
    return made != 0 ? made : give_to_caller(path);
}

int make_symbolic_link(char const* target, char const* path) {
    int const made = result_of(::symlinkat(target, backing, relative(path)));
    return made != 0 ? made : give_to_caller(path);
}

int read_symbolic_link(char const* path, char* buffer, size_t size) {
    if (size == 0) return -EINVAL;
    ssize_t const got = ::readlinkat(backing, relative(path), buffer, size - 1);
    if (got < 0) return -errno;
    buffer[got] = '\0';
    return 0;
}

int remove_file(char const* path) { return result_of(::unlinkat(backing, relative(path), 0)); }

int remove_folder(char const* path) { return result_of(::unlinkat(backing, relative(path), AT_REMOVEDIR)); }

int rename_entry(char const* from, char const* to, unsigned int flags) {
    if (the_knobs.no_rename_exchange && (flags & RENAME_EXCHANGE) != 0) return -EINVAL;
    return result_of(::renameat2(backing, relative(from), backing, relative(to), flags));
}

int make_hard_link(char const* from, char const* to) {
    if (the_knobs.no_link) return -EPERM;
    return result_of(::linkat(backing, relative(from), backing, relative(to), 0));
}

int change_mode(char const* path, mode_t mode, fuse_file_info* info) {
    if (info != nullptr) return result_of(::fchmod(static_cast<int>(info->fh), mode));
    return result_of(::fchmodat(backing, relative(path), mode, 0));
}

int change_owner(char const* path, uid_t user, gid_t group, fuse_file_info* info) {
    if (info != nullptr) return result_of(::fchown(static_cast<int>(info->fh), user, group));
    return result_of(::fchownat(backing, relative(path), user, group, AT_SYMLINK_NOFOLLOW));
}

int change_times(char const* path, timespec const times[2], fuse_file_info* info) {
    if (info != nullptr) return result_of(::futimens(static_cast<int>(info->fh), times));
    return result_of(::utimensat(backing, relative(path), times, AT_SYMLINK_NOFOLLOW));
}

int file_system_statistics(char const*, struct statvfs* statistics) {
    return result_of(::fstatvfs(backing, statistics));
}

int check_access(char const* path, int mask) { return result_of(::faccessat(backing, relative(path), mask, 0)); }

int set_attribute(char const* path, char const* name, char const* value, size_t size, int flags) {
    return result_of(::lsetxattr(relative(path), name, value, size, flags));
}

int get_attribute(char const* path, char const* name, char* value, size_t size) {
    ssize_t const got = ::lgetxattr(relative(path), name, value, size);
    return got < 0 ? -errno : static_cast<int>(got);
}

int list_attributes(char const* path, char* list, size_t size) {
    ssize_t const got = ::llistxattr(relative(path), list, size);
    return got < 0 ? -errno : static_cast<int>(got);
}

int remove_attribute(char const* path, char const* name) { return result_of(::lremovexattr(relative(path), name)); }

int error_named(std::string_view name) {
    struct named_error {
        std::string_view name;
        int number;
    };
    static constexpr named_error known[] = {
        {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EIO", EIO},       {"EFBIG", EFBIG},
        {"EROFS", EROFS},   {"EPERM", EPERM},   {"EACCES", EACCES}, {"ESTALE", ESTALE},
    };
    for (named_error const& error : known) {
        if (error.name == name) return error.number;
    }
    return 0;
}

int usage(char const* complaint) {
    std::fprintf(stderr,
                 "nurvel_test_fuse_pass_through: %s\n"
                 "usage: nurvel_test_fuse_pass_through [--use-ino] [--fail-flush=ERRNO] [--no-fallocate]\n"
                 "       [--nonblock-eagain] [--no-link] [--no-rename-exchange] [--direct-io]\n"
                 "       BACKING_FOLDER MOUNT_FOLDER\n",
                 complaint);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char const*> folders;
    for (int i = 1; i < argc; ++i) {
        std::string_view const argument = argv[i];
        if (argument == "--use-ino") {
            the_knobs.use_ino = true;
        } else if (argument.starts_with("--fail-flush=")) {
            the_knobs.flush_error = error_named(argument.substr(std::strlen("--fail-flush=")));
            if (the_knobs.flush_error == 0) return usage("unknown error name");
        } else if (argument == "--no-fallocate") {
            the_knobs.no_fallocate = true;
        } else if (argument == "--nonblock-eagain") {
            the_knobs.nonblock_eagain = true;
        } else if (argument == "--no-link") {
            the_knobs.no_link = true;
        } else if (argument == "--no-rename-exchange") {
            the_knobs.no_rename_exchange = true;
        } else if (argument == "--direct-io") {
            the_knobs.direct_io = true;
        } else if (argument.starts_with("-")) {
            return usage("unknown option");
        } else {
            folders.push_back(argv[i]);
        }
    }
    if (folders.size() != 2) return usage("a backing folder and a mount folder are needed");
    backing = ::open(folders[0], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        std::fprintf(stderr, "nurvel_test_fuse_pass_through: %s: %s\n", folders[0], std::strerror(errno));
        return 1;
    }

    fuse_operations operations{};
    operations.init = initialise;
    operations.getattr = get_attributes;
    operations.opendir = open_folder;
    operations.readdir = read_folder;
    operations.releasedir = release_folder;
    operations.open = open_file;
    operations.create = create_file;
    operations.read = read_file;
    operations.write = write_file;
    operations.flush = flush_file;
    operations.release = release_file;
    operations.fsync = sync_file;
    operations.fallocate = allocate;
    operations.truncate = truncate_file;
    operations.mknod = make_node;
    operations.mkdir = make_folder;
    operations.symlink = make_symbolic_link;
    operations.readlink = read_symbolic_link;
    operations.unlink = remove_file;
    operations.rmdir = remove_folder;
    operations.rename = rename_entry;
    operations.link = make_hard_link;
    operations.chmod = change_mode;
    operations.chown = change_owner;
    operations.utimens = change_times;
    operations.statfs = file_system_statistics;
    operations.access = check_access;
    operations.setxattr = set_attribute;
    operations.getxattr = get_attribute;
    operations.listxattr = list_attributes;
    operations.removexattr = remove_attribute;

    // In the foreground, so that the starter can wait for it; the kernel
    // checks permissions from the modes, as on a local file system, and a
    // superuser's mount serves every user.
    // (libfuse 3.14 warns of its own default thread limit unless given one.)
    std::string options = "fsname=nurvel-pass-through,subtype=nurvel-pass-through,default_permissions,max_threads=16";
    if (::geteuid() == 0) options += ",allow_other";
    std::vector<char*> fuse_arguments = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-o"), options.data(),
                                         const_cast<char*>(folders[1])};
    return fuse_main(static_cast<int>(fuse_arguments.size()), fuse_arguments.data(), &operations, nullptr);
}
