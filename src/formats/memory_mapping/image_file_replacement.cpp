#include "formats/memory_mapping/image_file_replacement.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "formats/memory_mapping/image_file_links.hpp"
#include "formats/memory_mapping/image_file_placement.hpp"
#include "formats/memory_mapping/late_write_errors.hpp"
#include "formats/memory_mapping/mount_file_system_types.hpp"
#include "formats/memory_mapping/private_image_folder.hpp"
#include "formats/memory_mapping/replaced_file_permissions.hpp"
#include "formats/memory_mapping/replacement_names.hpp"
#include "io/probed_image_file.hpp"

namespace nurvel {
namespace {

// A rename over a file frees the old one while it holds the folder, and
// every other rename in it waits as long: only a file this small is freed
// so (an exchange of names leaves the freeing to an unlink, which lets the
// folder go first).
constexpr std::uint64_t most_bytes_freed_by_rename = std::uint64_t{1} << 20;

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

int create_unnamed_file(int folder, mode_t mode, struct stat& status, std::uint64_t& mount, file_system_calls& calls) {
    int descriptor;
    do {
        descriptor = calls.open_unnamed(folder, mode);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        // Kernels without O_TMPFILE see a folder opened for writing.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS) return -1;
        raise_system_error(errno);
    }
    bool const reached = has_seen_proc();
    struct stat through_proc {};
    if (get_status_and_mount(descriptor, status, mount) != 0 ||
        (!reached && (::stat(descriptor_path(descriptor).text, &through_proc) != 0 ||
                      !is_same_file(through_proc, status)))) {
        (void)::close(descriptor);
        return -1;
    }
    proc_reaches_descriptors.store(true, std::memory_order_relaxed);
    return descriptor;
}

}  // namespace

image_file_replacement::image_file_replacement(std::string const& path, probed_image_file const* old,
                                               file_system_calls& calls)
    : calls_(&calls) {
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
    // writes find no link (and no copy of the path is made for them).
    std::string followed;
    for (std::string const* target = &path;;) {
        folder_ = get_folder_of(*target);
        name_ = target->substr(folder_.size());
        folder_descriptor_ =
            open_retrying(AT_FDCWD, folder_.empty() ? "." : folder_.c_str(), O_PATH | O_DIRECTORY, 0);
        if (folder_descriptor_ < 0) raise_system_error(errno);
        // A path that ends in a slash names a folder.
        if (name_.empty()) raise_system_error(EISDIR);
        // The probe's look at the name is as good as one now: either could
        // be out of date by the rename, which is checked.
        if (target == &path && opened != nullptr && opened->is_opened_at_name()) {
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
        if (!replaces || !S_ISLNK(old.st_mode) || target != &path) break;
        (void)::close(folder_descriptor_);
        folder_descriptor_ = -1;
        followed = follow_links(path);
        if (followed.empty()) raise_system_error(ENOENT);
        target = &followed;
    }

    // Only a regular file is replaced, and only one that could be written in
    // place: a file made read-only keeps refusing to be overwritten.
    if (replaces) {
        if (S_ISDIR(old.st_mode)) raise_system_error(EISDIR);
        // A FIFO, a socket or a device is never opened, so never waited on.
        if (!S_ISREG(old.st_mode)) raise_replacement_failure(replacement_failure::not_regular);
    }
    auto const check_writable = [&] {
        if (::faccessat(folder_descriptor_, name_.c_str(), W_OK, AT_EACCESS) != 0) raise_system_error(errno);
    };

    struct stat created {};
    // An unnamed file can be opened by no other user (its only path is this
    // process's descriptor), so it is made with the old file's permission
    // bits at once, which most often leaves nothing to change.
    descriptor_ =
        create_unnamed_file(folder_descriptor_, replaces ? old.st_mode & 0777 : 0666, created, new_mount_, *calls_);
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
        if (get_status_and_mount(descriptor_, created, new_mount_) != 0) raise_system_error(errno);
    }
    new_device_ = created.st_dev;
    new_inode_ = created.st_ino;
    creator_ = created.st_uid;
    replaced_ = replaces;
    replaced_size_ = replaces && old.st_size > 0 ? static_cast<std::uint64_t>(old.st_size) : 0;
    // Nobody else can open an unnamed file: its ACL is read by the name where
    // the folder, looked at for the rename anyway, is found the writer's own.
    if (replaces && state_ == state::unnamed && opened == nullptr) {
        taken_ = take_over_owner_and_mode(descriptor_, created, old);
        replaced_status_ = old;
        acl_pending_ = true;
    } else if (replaces) {
        take_over_permissions(descriptor_, created, old, folder_descriptor_, name_, opened,
                              opened == nullptr && is_folder_of(folder_descriptor_, creator_), *calls_);
    }
    spare_name_ = make_unfinished_name(name_);
}

image_file_replacement::image_file_replacement(image_file_replacement&& other) noexcept
    : calls_(other.calls_),
      folder_descriptor_(std::exchange(other.folder_descriptor_, -1)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      unfinished_name_(std::exchange(other.unfinished_name_, std::string())),
      spare_name_(std::move(other.spare_name_)),
      state_(std::exchange(other.state_, state::lost)),
      failure_(std::exchange(other.failure_, std::error_code())),
      new_device_(other.new_device_),
      new_inode_(other.new_inode_),
      new_mount_(other.new_mount_),
      creator_(other.creator_),
      replaced_(other.replaced_),
      replaced_size_(other.replaced_size_),
      acl_pending_(std::exchange(other.acl_pending_, false)),
      replaced_status_(other.replaced_status_),
      taken_(other.taken_),
      replaced_acl_(std::move(other.replaced_acl_)) {}

image_file_replacement& image_file_replacement::operator=(image_file_replacement&& other) noexcept {
    if (this != &other) {
        release();
        calls_ = other.calls_;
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
        new_mount_ = other.new_mount_;
        creator_ = other.creator_;
        replaced_ = other.replaced_;
        replaced_size_ = other.replaced_size_;
        acl_pending_ = std::exchange(other.acl_pending_, false);
        replaced_status_ = other.replaced_status_;
        taken_ = other.taken_;
        replaced_acl_ = std::move(other.replaced_acl_);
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
// it. Where no such folder can be had, or its link is no use, the new
// file's own name in the path's folder is renamed, which another process
// may swap; the rename is then checked.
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
        if (is_moved_away(failure_)) state_ = state::lost;
        throw;
    }
}

void image_file_replacement::try_to_put_in_place() {
    if (state_ == state::lost) raise_moved_away();
    // Only a file the file system has taken whole is put in place: where it
    // tells of what it could not take only at close or sync, it is asked
    // first.
    long type = 0;
    bool const typed = calls_->get_file_system_type(descriptor_, new_device_, new_mount_, type) == 0;
    if (int const error = take_late_write_error(
            descriptor_, typed ? get_write_error_report(type) : write_error_report::at_sync, *calls_))
        raise_system_error(error);
    image_file_placement const place{*calls_, folder_descriptor_, folder_, name_, new_device_, new_inode_};
    descriptor_path const source(descriptor_);
    if (state_ == state::unnamed && !replaced_ && link_to_free_path(place, source.text)) {
        state_ = state::in_place;
        return;
    }
    // In a folder no other user may change, the new file's own hidden name
    // is renamed: a folder made and removed for every file is most of the
    // cost of a small one. The folder is looked at now, not as when the
    // file was made: its owner may have opened it to others since.
    bool const made_unnamed = state_ == state::unnamed;
    bool const own_folder = is_folder_of(folder_descriptor_, creator_);
    if (acl_pending_) {
        take_over_access_acl(descriptor_, taken_, replaced_status_, folder_descriptor_, name_, own_folder, replaced_acl_,
                             *calls_);
        acl_pending_ = false;
    }
    bool const private_already = made_unnamed && own_folder;
    std::optional<private_image_folder> own =
        private_already ? std::nullopt
                        : private_image_folder::make(folder_descriptor_, spare_name_, name_, creator_, *calls_);
    if (own && calls_->link(source.text, own->get_descriptor(), own->get_entry().c_str()) != 0) own.reset();
    // Where a hard link gets an inode number of its own (FUSE file systems
    // without use_ino), the file in the private folder can't be told from
    // another by its number: a named file is renamed from its own name,
    // which keeps it, instead.
    if (own && !names_file(own->get_descriptor(), own->get_entry(), new_device_, new_inode_) &&
        state_ == state::named)
        own.reset();
    if (!own && state_ == state::unnamed) {
        for (int attempt = 0;; ++attempt) {
            // linkat never replaces what a name holds.
            if (attempt > 0) spare_name_ = make_unfinished_name(name_);
            if (calls_->link(source.text, folder_descriptor_, spare_name_.c_str()) == 0) {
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
    static std::string const no_subfolder;
    calls_->before_rename(folder_, own ? own->get_name() : no_subfolder, from_name);
    bool const renames_here =
        private_already &&
        (!replaced_ || (replaced_size_ <= most_bytes_freed_by_rename && typed && renames_over_cheaply(type)));
    // Only a hidden name in a folder that others may change can have been
    // swapped by another user; of an unnamed file's folder that is known
    // already.
    bool const swappable = !own && !private_already && (made_unnamed || !own_folder);
    if (renames_here && rename_in_own_folder(place, unfinished_name_, replaced_))
        calls_->after_rename(folder_, name_);
    else
        move_into_place(place, from_folder, from_name, swappable);
    state_ = state::in_place;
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

int image_file_replacement::take_late_write_error_in_place(int descriptor) const noexcept {
    return take_late_write_error(descriptor, new_device_, *calls_);
}

}  // namespace nurvel
