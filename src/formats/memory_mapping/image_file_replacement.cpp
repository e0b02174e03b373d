#include "formats/memory_mapping/image_file_replacement.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "formats/memory_mapping/image_file_links.hpp"
#include "io/probed_image_file.hpp"

namespace nurvel {
namespace {

constexpr int most_naming_attempts = 64;
// How often the path may come and go under a rename before it gives up.
constexpr int most_rename_attempts = 8;
constexpr std::size_t random_letter_count = 8;
constexpr char const unfinished_suffix[] = ".partial";
// A rename over a file frees the old one while it holds the folder, and
// every other rename in it waits as long: only a file this small is freed
// so (an exchange of names leaves the freeing to an unlink, which lets the
// folder go first).
constexpr std::uint64_t most_bytes_freed_by_rename = std::uint64_t{1} << 20;

// The failures that are no system call's: what was to be renamed over the
// path was not the new file; what stands at the path is no regular file.
enum class replacement_failure { moved_away = 1, not_regular };

class replacement_category final : public std::error_category {
public:
    char const* name() const noexcept override { return "image_file_replacement"; }
    std::string message(int failure) const override {
        if (failure == static_cast<int>(replacement_failure::not_regular))
            return "The path names something other than a regular file";
        return "Another process put something else in place of the new file beside the path";
    }
};

[[noreturn]] void raise_failure(replacement_failure failure) {
    static replacement_category const category;
    throw std::system_error(std::error_code(static_cast<int>(failure), category));
}

[[noreturn]] void raise_moved_away() { raise_failure(replacement_failure::moved_away); }

[[noreturn]] void raise_system_error(int error) { throw std::system_error(error, std::generic_category()); }

struct hook_setting {
    std::mutex mutex;
    image_file_replacement_hooks hooks;
};

// Built on first use, so that nothing of it runs when the library loads.
hook_setting& get_hook_setting() {
    static hook_setting setting;
    return setting;
}

image_file_replacement_hooks get_hooks() {
    hook_setting& setting = get_hook_setting();
    std::lock_guard const lock(setting.mutex);
    return setting.hooks;
}

std::string get_folder_of(std::string const& path) {
    std::size_t const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool is_same_file(struct stat const& a, struct stat const& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name in the folder is the open file itself, not followed
// when it is a link.
bool names_file(int folder, std::string const& name, dev_t device, ino_t inode) noexcept {
    struct stat named {};
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == device &&
           named.st_ino == inode;
}

// The path of a descriptor's file that linkat follows to the file itself,
// made without taking memory: a file is put in place without any.
struct descriptor_path {
    explicit descriptor_path(int descriptor) noexcept {
        std::snprintf(text, sizeof text, "/proc/self/fd/%d", descriptor);
    }
    char text[32];
};

// ".<name>.<letters>.partial", the name shortened so that the whole stays
// within a file name's length.
std::string make_unfinished_name(std::string name) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::uint64_t letter_choices = sizeof letters - 1;
    // Made once per thread: making one costs more than the letters.
    thread_local std::random_device random;
    // 36^8 choices fit in 64 bits.
    std::uint64_t bits = (std::uint64_t{random()} << 32) ^ random();
    std::string text(random_letter_count, ' ');
    for (char& letter : text) {
        letter = letters[bits % letter_choices];
        bits /= letter_choices;
    }
    std::size_t const room = NAME_MAX - 2 - random_letter_count - (sizeof unfinished_suffix - 1);
    if (name.size() > room) name.resize(room);
    return "." + name + "." + text + unfinished_suffix;
}

int open_retrying(int folder, char const* name, int flags, mode_t mode) noexcept {
    int descriptor;
    do {
        descriptor = ::openat(folder, name, flags | O_CLOEXEC, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// An unnamed file in the folder, or -1 when the file system (or the kernel)
// has none, or when it could never be given a name: linkat reaches it
// through /proc, and /proc is not mounted everywhere. Other failures raise.
// Whether /proc was seen to reach this process's descriptors: once it has
// been, it is not looked at again until a link through it fails (the file
// at the path then stays) or the process forks: a child may unshare its
// mounts and lose /proc.
std::atomic<bool> proc_reaches_descriptors{false};

void forget_proc() noexcept { proc_reaches_descriptors.store(false, std::memory_order_relaxed); }

bool has_seen_proc() noexcept {
    static bool const registered = ::pthread_atfork(nullptr, nullptr, forget_proc) == 0;
    return registered && proc_reaches_descriptors.load(std::memory_order_relaxed);
}

int create_unnamed_file(int folder, mode_t mode, struct stat& status) {
    int const descriptor = open_retrying(folder, ".", O_TMPFILE | O_RDWR, mode);
    if (descriptor < 0) {
        // Kernels without O_TMPFILE see a folder opened for writing.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS) return -1;
        raise_system_error(errno);
    }
    bool const reached = has_seen_proc();
    struct stat through_proc {};
    if (::fstat(descriptor, &status) != 0 ||
        (!reached && (::stat(descriptor_path(descriptor).text, &through_proc) != 0 ||
                      !is_same_file(through_proc, status)))) {
        (void)::close(descriptor);
        return -1;
    }
    proc_reaches_descriptors.store(true, std::memory_order_relaxed);
    return descriptor;
}

// The access ACL of a file, as the kernel keeps it in this attribute: a
// 32-bit version (2), then one entry per user or group named, each a 16-bit
// tag, 16 bits of permissions and a 32-bit id, all little-endian. With an
// ACL, the group bits of the file's mode are its mask, not what the owning
// group may do.
constexpr char access_acl_attribute[] = "system.posix_acl_access";
constexpr std::uint32_t access_acl_version = 2;
constexpr std::size_t access_acl_header_size = 4;
constexpr std::size_t access_acl_entry_size = 8;
constexpr std::uint16_t acl_named_user_tag = 0x02;
constexpr std::uint16_t acl_owning_group_tag = 0x04;
constexpr std::uint16_t acl_named_group_tag = 0x08;
constexpr std::uint16_t acl_mask_tag = 0x10;
constexpr std::uint16_t acl_other_tag = 0x20;

enum class acl_found { none, read, unknown };

// Reads the attribute of an open file: through the descriptor where it was
// opened for reading, else through /proc, which is not mounted everywhere.
acl_found read_access_acl_of(int file, bool through_proc, std::vector<char>& value) {
    descriptor_path const path(file);
    auto const get = [&](void* bytes, std::size_t size) {
        return through_proc ? ::getxattr(path.text, access_acl_attribute, bytes, size)
                            : ::fgetxattr(file, access_acl_attribute, bytes, size);
    };
    // An ACL that grows between the two calls is read again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = get(nullptr, 0);
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            size = get(value.data(), value.size());
        }
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            return acl_found::read;
        }
        if (errno == ENODATA || errno == EOPNOTSUPP) return acl_found::none;
        if (errno != ERANGE) break;
    }
    return acl_found::unknown;
}

// The old file's access ACL, read from the file that the status describes,
// whatever has taken its name since the status was had; unknown where it
// can't be read. Opening a regular file for reading changes nothing of it;
// one the writer may not read is reached by a descriptor of its place alone.
acl_found read_access_acl(int folder, std::string const& name, struct stat const& old, std::vector<char>& value,
                          probed_image_file const* opened) {
    if (opened != nullptr && opened->is_regular() && opened->get_identity().device == old.st_dev &&
        opened->get_identity().inode == old.st_ino)
        return read_access_acl_of(opened->get_descriptor(), false, value);
    bool through_proc = false;
    int file = open_retrying(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
    if (file < 0 && errno == EACCES) {
        file = open_retrying(folder, name.c_str(), O_PATH | O_NOFOLLOW, 0);
        through_proc = true;
    }
    if (file < 0) return acl_found::unknown;
    acl_found found = acl_found::unknown;
    struct stat status {};
    if (::fstat(file, &status) == 0 && is_same_file(status, old)) found = read_access_acl_of(file, through_proc, value);
    (void)::close(file);
    return found;
}

std::uint16_t load_16(char const* bytes) noexcept {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) |
                                      static_cast<unsigned char>(bytes[1]) << 8);
}

// The permissions of the ACL's owning-group entry, cut to what everybody
// may do when the group can't be kept, in the value too; what the mask
// leaves of them is what the owning group may do. Denied holds every
// permission that the mask leaves some named user or group without. False
// for a value of another form.
bool limit_owning_group(std::vector<char>& value, bool group_kept, mode_t& group_bits, mode_t& denied) {
    std::size_t const size = value.size();
    if (size < access_acl_header_size || (size - access_acl_header_size) % access_acl_entry_size != 0 ||
        load_16(value.data()) != access_acl_version || load_16(value.data() + 2) != 0)
        return false;
    char* owning_group = nullptr;
    std::uint16_t mask = 07;
    std::uint16_t other = 0;
    std::uint16_t named_allowed = 07;
    bool names = false;
    for (std::size_t at = access_acl_header_size; at < size; at += access_acl_entry_size) {
        std::uint16_t const tag = load_16(value.data() + at);
        std::uint16_t const permissions = load_16(value.data() + at + 2) & 07;
        if (tag == acl_owning_group_tag) owning_group = value.data() + at + 2;
        if (tag == acl_mask_tag) mask = permissions;
        if (tag == acl_other_tag) other = permissions;
        if (tag == acl_named_user_tag || tag == acl_named_group_tag) {
            named_allowed &= permissions;
            names = true;
        }
    }
    if (owning_group == nullptr) return false;
    denied = names ? static_cast<mode_t>(~(named_allowed & mask) & 07) : 0;
    std::uint16_t const granted = load_16(owning_group) & (group_kept ? 07 : other);
    owning_group[0] = static_cast<char>(granted);
    owning_group[1] = 0;
    group_bits = static_cast<mode_t>((granted & mask) << 3);
    return true;
}

// The new file takes over what the old one says of who may use it, ACL
// included, and never lets anyone do more. A group that can't be kept gives
// the file the writer's group, whose members get no more than anybody got
// of the old file; set-id bits stay only with the owner or group they were
// set for. The owner goes first, as changing it clears set-id bits. The
// mode comes before the ACL, and the narrowest reading of the ACL with it:
// where the ACL can't be given, the owning group keeps what the ACL let it
// do, and neither it nor everybody else may do what a user or group the
// ACL named was denied, who would otherwise get it as one of them; where
// the ACL can't even be read, the file is its owner's alone.
void take_over_permissions(int descriptor, struct stat const& created, struct stat const& old, int folder,
                           std::string const& name, bool refuse_acl, probed_image_file const* opened) {
    struct stat now = created;
    // Where the owner and the group could both be given, both are kept; a
    // file made with them has them already.
    bool const made_with_both = created.st_uid == old.st_uid && created.st_gid == old.st_gid;
    if (!made_with_both) {
        if (::fchown(descriptor, old.st_uid, old.st_gid) == 0) {
            now.st_uid = old.st_uid;
            now.st_gid = old.st_gid;
        } else {
            (void)::fchown(descriptor, static_cast<uid_t>(-1), old.st_gid);
            if (::fstat(descriptor, &now) != 0) raise_system_error(errno);
        }
    }
    bool const group_kept = now.st_gid == old.st_gid;
    mode_t mode = old.st_mode & 07777;
    if (now.st_uid != old.st_uid) mode &= ~S_ISUID;
    if (!group_kept) mode = (mode & ~(S_ISGID | S_IRWXG)) | (mode & S_IRWXG & ((mode & S_IRWXO) << 3));
    std::vector<char> acl;
    acl_found found = read_access_acl(folder, name, old, acl, opened);
    mode_t group_bits = 0;
    mode_t denied = 0;
    if (found == acl_found::read && !limit_owning_group(acl, group_kept, group_bits, denied)) found = acl_found::unknown;
    if (found == acl_found::read) mode = (mode & ~S_IRWXG) | group_bits;
    if (found == acl_found::unknown) denied = 07;
    mode_t const narrowest = mode & ~((denied << 3) | denied);
    // One inherited from the folder would name users the old file did not.
    if (found == acl_found::none) (void)::fremovexattr(descriptor, access_acl_attribute);
    // A file system that keeps no modes leaves the file its owner's alone.
    // A file made with the old one's bits, all of which the umask left, has
    // them already.
    if ((now.st_mode & 07777) != narrowest || !made_with_both) (void)::fchmod(descriptor, narrowest);
    // The ACL gives the owning group (its mask) and everybody else their
    // bits again.
    if (found != acl_found::read ||
        (!refuse_acl && ::fsetxattr(descriptor, access_acl_attribute, acl.data(), acl.size(), 0) == 0))
        return;
    // Not given, it leaves the one the file inherited from its folder, whose
    // users the old file may have denied what that one lets them do: the
    // file keeps its bits alone, or where even that can't be had, is its
    // owner's alone.
    if (::fremovexattr(descriptor, access_acl_attribute) != 0 && errno != ENODATA && errno != ENOTSUP)
        (void)::fchmod(descriptor, narrowest & ~mode_t{077});
}

// A folder made beside the path that nobody but this process's user may
// change, holding the name that is renamed over the path: another user can
// swap that name for nothing, nor the folder, which is held open. Removed
// with what it holds when done.
class private_folder {
public:
    // Made under the hidden name, which is replaced by another while one is
    // taken; its one entry has the given name. Empty when no such folder can
    // be had: the folder made is found not to be private (another process
    // swapped its name, or the file system gave it another owner), or the
    // file system refuses to make it.
    static std::optional<private_folder> make(int parent, std::string& name, std::string const& entry, uid_t user) {
        for (int attempt = 0; attempt < most_naming_attempts; ++attempt) {
            if (attempt > 0) name = make_unfinished_name(entry);
            if (::mkdirat(parent, name.c_str(), 0700) != 0) {
                if (errno == EEXIST) continue;
                return std::nullopt;
            }
            private_folder folder(parent, name, entry);
            folder.descriptor_ = open_retrying(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
            struct stat status {};
            if (folder.descriptor_ < 0 || ::fstat(folder.descriptor_, &status) != 0 || !S_ISDIR(status.st_mode) ||
                status.st_uid != user || (status.st_mode & 077) != 0)
                return std::nullopt;
            return std::optional<private_folder>(std::move(folder));
        }
        return std::nullopt;
    }
    private_folder(private_folder&& other) noexcept
        : parent_(other.parent_),
          name_(std::exchange(other.name_, nullptr)),
          entry_(other.entry_),
          descriptor_(std::exchange(other.descriptor_, -1)),
          holds_entry_(other.holds_entry_) {}
    private_folder& operator=(private_folder&&) = delete;
    ~private_folder() {
        if (descriptor_ >= 0) {
            if (holds_entry_) (void)::unlinkat(descriptor_, entry_->c_str(), 0);
            (void)::close(descriptor_);
        }
        if (name_ != nullptr) (void)::unlinkat(parent_, name_->c_str(), AT_REMOVEDIR);
    }

    int get_descriptor() const noexcept { return descriptor_; }
    // The entry was renamed away and nothing took its name.
    void forget_entry() noexcept { holds_entry_ = false; }
    std::string const& get_name() const noexcept { return *name_; }
    std::string const& get_entry() const noexcept { return *entry_; }

private:
    private_folder(int parent, std::string const& name, std::string const& entry) noexcept
        : parent_(parent), name_(&name), entry_(&entry) {}

    int parent_;
    // Both held by the caller.
    std::string const* name_;
    std::string const* entry_;
    int descriptor_ = -1;
    bool holds_entry_ = true;
};

// Whether no user but the given one (and the superuser) may change what
// the folder holds: then no other user can swap a name in it, and the new
// file's own hidden name is as safe to rename from as a private folder. A
// named user or group an ACL lets write is capped by the group bits (its
// mask).
bool is_folder_of(int folder, uid_t user, dev_t& device) noexcept {
    struct stat status {};
    if (::fstat(folder, &status) != 0) return false;
    device = status.st_dev;
    return S_ISDIR(status.st_mode) && status.st_uid == user && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether a rename over a file costs no more on the folder's file system
// than an exchange of names and an unlink: where files live in memory alone
// (tmpfs), there is nothing to write back. Elsewhere a rename over a file
// can make the file system start writing the new one back at once, on the
// writer's thread (ext4's auto_da_alloc; btrfs), which an exchange does
// not. Asked once per device and process: a wrong answer costs only time.
bool renames_over_cheaply(int folder, dev_t device) noexcept {
    struct known_device {
        dev_t device;
        bool cheap;
    };
    static std::mutex mutex;
    static known_device known[8];
    static std::size_t count = 0;
    {
        std::lock_guard const lock(mutex);
        for (std::size_t k = 0; k < count; ++k)
            if (known[k].device == device) return known[k].cheap;
    }
    struct statfs system {};
    if (::fstatfs(folder, &system) != 0) return false;
    bool const cheap = system.f_type == TMPFS_MAGIC || system.f_type == RAMFS_MAGIC;
    std::lock_guard const lock(mutex);
    // The oldest answer makes room.
    if (count == std::size(known)) {
        std::copy(known + 1, known + count, known);
        --count;
    }
    known[count++] = {device, cheap};
    return cheap;
}

}  // namespace

void set_image_file_replacement_hooks(image_file_replacement_hooks hooks) {
    hook_setting& setting = get_hook_setting();
    std::lock_guard const lock(setting.mutex);
    setting.hooks = std::move(hooks);
}

image_file_replacement::image_file_replacement(std::string const& path, probed_image_file const* old) {
    try {
        create(path, old);
    } catch (...) {
        release();
        throw;
    }
}

void image_file_replacement::create(std::string const& path, probed_image_file const* opened) {
    if (path.empty()) raise_system_error(ENOENT);
    struct stat old {};
    bool replaces = false;
    // The rename replaces the file a link leads to rather than the link;
    // the path's own folder and name, looked at first, are where most
    // writes find no link.
    for (std::string target = path;;) {
        folder_ = get_folder_of(target);
        name_ = target.substr(folder_.size());
        folder_descriptor_ =
            open_retrying(AT_FDCWD, folder_.empty() ? "." : folder_.c_str(), O_PATH | O_DIRECTORY, 0);
        if (folder_descriptor_ < 0) raise_system_error(errno);
        // A path that ends in a slash names a folder.
        if (name_.empty()) raise_system_error(EISDIR);
        // The probe's look at the name is as good as one now: either could
        // be out of date by the rename, which is checked.
        if (target == path && opened != nullptr && opened->is_opened_at_name()) {
            image_file_permissions const& permissions = opened->get_permissions();
            old.st_mode = permissions.mode;
            old.st_uid = permissions.owner;
            old.st_gid = permissions.group;
            old.st_dev = static_cast<dev_t>(opened->get_identity().device);
            old.st_ino = static_cast<ino_t>(opened->get_identity().inode);
            old.st_size = static_cast<off_t>(opened->get_identity().size);
            replaces = true;
            break;
        }
        replaces = ::fstatat(folder_descriptor_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
        if (!replaces && errno != ENOENT) raise_system_error(errno);
        if (!replaces || !S_ISLNK(old.st_mode) || target != path) break;
        (void)::close(folder_descriptor_);
        folder_descriptor_ = -1;
        target = follow_links(path);
        if (target.empty()) raise_system_error(ENOENT);
    }

    // Only a regular file is replaced, and only one that could be written in
    // place: a file made read-only keeps refusing to be overwritten.
    if (replaces) {
        if (S_ISDIR(old.st_mode)) raise_system_error(EISDIR);
        // A FIFO, a socket or a device is never opened, so never waited on.
        if (!S_ISREG(old.st_mode)) raise_failure(replacement_failure::not_regular);
    }
    auto const check_writable = [&] {
        if (::faccessat(folder_descriptor_, name_.c_str(), W_OK, AT_EACCESS) != 0) raise_system_error(errno);
    };

    struct stat created {};
    // An unnamed file can be opened by no other user (its only path is this
    // process's descriptor), so it is made with the old file's permission
    // bits at once, which most often leaves nothing to change.
    if (!get_hooks().refuse_unnamed_files)
        descriptor_ = create_unnamed_file(folder_descriptor_, replaces ? old.st_mode & 0777 : 0666, created);
    if (descriptor_ >= 0) {
        // The owner of a file its owner may write may write it: the kernel's
        // own rule, for the local file systems that make unnamed files.
        // Anyone else asks the kernel.
        if (replaces && (created.st_uid != old.st_uid || (old.st_mode & S_IWUSR) == 0)) check_writable();
    } else {
        if (replaces) check_writable();
        // A named file that replaces another is its owner's alone until it
        // has taken the old one's permissions: whoever opened it before
        // could keep reading.
        mode_t const mode = replaces ? 0600 : 0666;
        for (int attempt = 0;; ++attempt) {
            std::string candidate = make_unfinished_name(name_);
            descriptor_ = open_retrying(folder_descriptor_, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
            if (descriptor_ >= 0) {
                unfinished_name_ = std::move(candidate);
                state_ = state::named;
                break;
            }
            if (errno != EEXIST || attempt + 1 == most_naming_attempts) raise_system_error(errno);
        }
        if (::fstat(descriptor_, &created) != 0) raise_system_error(errno);
    }
    new_device_ = created.st_dev;
    new_inode_ = created.st_ino;
    creator_ = created.st_uid;
    replaced_ = replaces;
    replaced_size_ = replaces && old.st_size > 0 ? static_cast<std::uint64_t>(old.st_size) : 0;
    if (replaces)
        take_over_permissions(descriptor_, created, old, folder_descriptor_, name_, get_hooks().refuse_access_acl,
                              opened);
    spare_name_ = make_unfinished_name(name_);
}

image_file_replacement::image_file_replacement(image_file_replacement&& other) noexcept
    : folder_descriptor_(std::exchange(other.folder_descriptor_, -1)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      unfinished_name_(std::exchange(other.unfinished_name_, std::string())),
      spare_name_(std::move(other.spare_name_)),
      state_(std::exchange(other.state_, state::lost)),
      failure_(std::exchange(other.failure_, std::error_code())),
      new_device_(other.new_device_),
      new_inode_(other.new_inode_),
      creator_(other.creator_),
      replaced_(other.replaced_),
      replaced_size_(other.replaced_size_) {}

image_file_replacement& image_file_replacement::operator=(image_file_replacement&& other) noexcept {
    if (this != &other) {
        release();
        folder_descriptor_ = std::exchange(other.folder_descriptor_, -1);
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        unfinished_name_ = std::exchange(other.unfinished_name_, std::string());
        spare_name_ = std::move(other.spare_name_);
        state_ = std::exchange(other.state_, state::lost);
        failure_ = std::exchange(other.failure_, std::error_code());
        new_device_ = other.new_device_;
        new_inode_ = other.new_inode_;
        creator_ = other.creator_;
        replaced_ = other.replaced_;
        replaced_size_ = other.replaced_size_;
    }
    return *this;
}

image_file_replacement::~image_file_replacement() { release(); }

void image_file_replacement::release() noexcept {
    remove_unfinished_name();
    state_ = state::lost;
    // Closing the last descriptor of an unnamed file frees it.
    if (descriptor_ >= 0) (void)::close(descriptor_);
    if (folder_descriptor_ >= 0) (void)::close(folder_descriptor_);
    descriptor_ = -1;
    folder_descriptor_ = -1;
}

void image_file_replacement::remove_unfinished_name() noexcept {
    // Whatever else the name holds now is not this file to remove.
    if (!unfinished_name_.empty() && names_file(folder_descriptor_, unfinished_name_, new_device_, new_inode_))
        (void)::unlinkat(folder_descriptor_, unfinished_name_.c_str(), 0);
    unfinished_name_.clear();
}

std::string image_file_replacement::get_unfinished_path() const {
    return state_ == state::named ? folder_ + unfinished_name_ : std::string();
}

// The name renamed over the path is made by linkat from the open file, in a
// folder of the process's own: it is this file, and no other user can swap
// it. Where no such folder can be had, the new file's own name in the
// path's folder is renamed, which another process may swap; the rename is
// then checked.
void image_file_replacement::put_in_place() {
    if (state_ == state::in_place) return;
    // Tried again, the rename could succeed once the cause has gone, and
    // replace the file that the caller was told stays. An unnamed file that
    // had a name for the attempt can't be given one again either.
    if (failure_) throw std::system_error(failure_);
    try {
        try_to_put_in_place();
    } catch (std::system_error const& error) {
        failure_ = error.code();
        throw;
    }
}

void image_file_replacement::try_to_put_in_place() {
    if (state_ == state::lost) raise_moved_away();
    image_file_replacement_hooks const hooks = get_hooks();
    descriptor_path const source(descriptor_);
    if (state_ == state::unnamed && !replaced_ && !hooks.before_rename && link_to_new_path(source.text)) return;
    // In a folder no other user may change, the new file's own hidden name
    // is renamed: a folder made and removed for every file is most of the
    // cost of a small one.
    dev_t folder_device = 0;
    bool const made_unnamed = state_ == state::unnamed;
    bool const private_already = made_unnamed && is_folder_of(folder_descriptor_, creator_, folder_device);
    std::optional<private_folder> own = hooks.refuse_private_folder || private_already
                                            ? std::nullopt
                                            : private_folder::make(folder_descriptor_, spare_name_, name_, creator_);
    if (own && ::linkat(AT_FDCWD, source.text, own->get_descriptor(), own->get_entry().c_str(), AT_SYMLINK_FOLLOW) != 0)
        own.reset();
    if (!own && state_ == state::unnamed) {
        for (int attempt = 0;; ++attempt) {
            // linkat never replaces what a name holds.
            if (attempt > 0) spare_name_ = make_unfinished_name(name_);
            if (::linkat(AT_FDCWD, source.text, folder_descriptor_, spare_name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                unfinished_name_.swap(spare_name_);
                state_ = state::named;
                break;
            }
            if (errno == ENOENT) forget_proc();
            if (errno != EEXIST || attempt + 1 == most_naming_attempts) raise_system_error(errno);
        }
    }
    int const from_folder = own ? own->get_descriptor() : folder_descriptor_;
    std::string const& from_name = own ? own->get_entry() : unfinished_name_;
    if (hooks.before_rename) hooks.before_rename(folder_ + (own ? own->get_name() + "/" : "") + from_name);
    bool const renames_here =
        private_already &&
        (!replaced_ ||
         (replaced_size_ <= most_bytes_freed_by_rename && renames_over_cheaply(folder_descriptor_, folder_device)));
    // Only a hidden name in a folder that others may change can have been
    // swapped by another user; of an unnamed file's folder that is known
    // already.
    bool const swappable =
        !own && !private_already && (made_unnamed || !is_folder_of(folder_descriptor_, creator_, folder_device));
    if (renames_here && rename_in_own_folder()) {
        if (hooks.after_rename) hooks.after_rename(folder_ + name_);
    } else {
        move_into_place(from_folder, from_name, !hooks.refuse_exchange, swappable, hooks.after_rename);
    }
    // The file now has its name at the path, and the name it was renamed
    // from holds nothing: the old file the exchange left there is gone. A
    // file made under its hidden name and linked into a private folder
    // still bears that name.
    if (own) {
        own->forget_entry();
        remove_unfinished_name();
    } else {
        unfinished_name_.clear();
    }
}

void image_file_replacement::close_in_place() noexcept {
    if (state_ != state::in_place) return;
    if (descriptor_ >= 0) (void)::close(descriptor_);
    if (folder_descriptor_ >= 0) (void)::close(folder_descriptor_);
    descriptor_ = -1;
    folder_descriptor_ = -1;
}

int image_file_replacement::open_in_place() const {
    if (state_ != state::in_place) raise_moved_away();
    std::string const path = folder_ + name_;
    int const descriptor = open_retrying(AT_FDCWD, path.c_str(), O_RDWR | O_NOFOLLOW, 0);
    if (descriptor < 0) raise_system_error(errno);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || status.st_dev != new_device_ || status.st_ino != new_inode_) {
        (void)::close(descriptor);
        raise_moved_away();
    }
    return descriptor;
}

// A path that was free when the unnamed file was made is given to the file
// itself, from its descriptor, in one step: linkat never replaces what a
// name holds, so nobody can swap anything in on the way, whoever may change
// the folder, and no hidden name, private folder or check is needed. False,
// with nothing done, where the path was taken since (the rename then
// replaces what took it, as it would have) or the link failed otherwise
// (the hidden name's link then tells why).
bool image_file_replacement::link_to_new_path(char const* source) noexcept {
    if (::linkat(AT_FDCWD, source, folder_descriptor_, name_.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
    state_ = state::in_place;
    return true;
}

// In a folder that no other user may change, only the writer's own
// processes could have changed what the hidden name holds since it was
// linked: it is looked at once, and the rename then needs no undoing. A
// path that was free when the file was made is taken where it still is; a
// file there goes with the rename. False, with nothing done but the look,
// where the exchange of names is to do it instead: the path was taken
// since, or the file system can't rename so.
bool image_file_replacement::rename_in_own_folder() {
    if (!names_file(folder_descriptor_, unfinished_name_, new_device_, new_inode_)) {
        state_ = state::lost;
        raise_moved_away();
    }
    if (::renameat2(folder_descriptor_, unfinished_name_.c_str(), folder_descriptor_, name_.c_str(),
                    replaced_ ? 0 : RENAME_NOREPLACE) != 0) {
        int const error = errno;
        if (error == EEXIST || error == EINVAL || error == ENOSYS) return false;
        if (error == ENOENT && !names_file(folder_descriptor_, unfinished_name_, new_device_, new_inode_)) {
            state_ = state::lost;
            raise_moved_away();
        }
        raise_system_error(error);
    }
    state_ = state::in_place;
    return true;
}

// A name that only this user's processes can change (in a private folder,
// or in a folder of the writer's own) is checked before the rename, which
// then needs no undoing: a file that stands at the path by the time it is
// looked at again was renamed over it after the new one, by a writer of
// the same path that ran meanwhile, and keeps its place, as the later of
// two writers does. Another user may swap a name in a folder that others
// may change between any check and the rename, so there the rename is
// checked after it: the names are exchanged, the path is checked to hold
// the new file, and a second exchange undoes the first when it does not
// (which undoes a writer of the same path that ran between the two, too).
// Where a file system can't exchange names, the name is checked before a
// plain rename and the path after it; what was swapped in between those two
// then stays at the path, and is reported.
void image_file_replacement::move_into_place(int from_folder, std::string const& from_name, bool exchange,
                                             bool swappable,
                                             std::function<void(std::string const&)> const& after_rename) {
    enum class renamed { exchanged, to_new_path, over };
    char const* const from = from_name.c_str();
    char const* const target = name_.c_str();
    auto const rename = [&](bool forth, unsigned flags) {
        int const result = forth ? ::renameat2(from_folder, from, folder_descriptor_, target, flags)
                                 : ::renameat2(folder_descriptor_, target, from_folder, from, flags);
        return result == 0 ? 0 : errno;
    };
    auto const lose = [this] {
        state_ = state::lost;
        raise_moved_away();
    };

    if (!swappable && !names_file(from_folder, from_name, new_device_, new_inode_)) lose();
    int error = 0;
    renamed how = renamed::over;
    for (int attempt = 0;; ++attempt) {
        if (attempt == most_rename_attempts) raise_system_error(error);
        if (exchange) {
            error = rename(true, RENAME_EXCHANGE);
            how = renamed::exchanged;
            // No file at the path (or none under the name).
            if (error == ENOENT) {
                error = rename(true, RENAME_NOREPLACE);
                how = renamed::to_new_path;
                // A file took the path meanwhile.
                if (error == EEXIST) continue;
            }
            if (error != EINVAL && error != ENOSYS) break;
            exchange = false;
        }
        if (!names_file(from_folder, from_name, new_device_, new_inode_)) lose();
        error = rename(true, 0);
        how = renamed::over;
        break;
    }
    if (error == ENOENT && !names_file(from_folder, from_name, new_device_, new_inode_)) lose();
    if (error != 0) raise_system_error(error);
    if (after_rename) after_rename(folder_ + name_);

    if (!swappable || names_file(folder_descriptor_, name_, new_device_, new_inode_)) {
        state_ = state::in_place;
        // The old file, which the exchange left under the name.
        if (how == renamed::exchanged) (void)::unlinkat(from_folder, from, 0);
        return;
    }
    // The rename moved an intruder to the path: the old file, or no file,
    // goes back.
    if (how == renamed::exchanged)
        (void)rename(true, RENAME_EXCHANGE);
    else if (how == renamed::to_new_path)
        (void)rename(false, RENAME_NOREPLACE);
    lose();
}

}  // namespace nurvel
