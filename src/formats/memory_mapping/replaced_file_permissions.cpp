#include "formats/memory_mapping/replaced_file_permissions.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "formats/memory_mapping/replacement_names.hpp"
#include "io/probed_image_file.hpp"

namespace nurvel {
namespace {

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

// Gone: the name holds nothing now, or another file.
enum class acl_found { none, read, unknown, gone };

// Reads the attribute by the getter given (getxattr's form), again where
// it grows between the call that sizes it and the one that reads it.
template <typename getter_type>
acl_found read_access_acl_by(getter_type const& get, access_acl_bytes& value) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = get(nullptr, 0);
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size), 0);
            size = get(value.data(), value.size());
        }
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size), 0);
            return acl_found::read;
        }
        if (errno == ENODATA || errno == EOPNOTSUPP) return acl_found::none;
        if (errno != ERANGE) break;
    }
    return acl_found::unknown;
}

// Reads the attribute of an open file: through the descriptor where it was
// opened for reading, else through /proc, which is not mounted everywhere.
acl_found read_access_acl_of(int file, bool through_proc, access_acl_bytes& value) {
    descriptor_path const path(file);
    return read_access_acl_by(
        [&](void* bytes, std::size_t size) {
            return through_proc ? ::getxattr(path.text, access_acl_attribute, bytes, size)
                                : ::fgetxattr(file, access_acl_attribute, bytes, size);
        },
        value);
}

// Reads the attribute of the name in the folder, not followed where it is
// a link: by getxattrat, which looks up the one name, or else through
// /proc, whose lookup costs more than an open of the file; unknown where
// neither can be had or the name holds nothing now.
acl_found read_access_acl_at(int folder, std::string const& name, access_acl_bytes& value, file_system_calls& calls) {
    acl_found const found = read_access_acl_by(
        [&](void* bytes, std::size_t size) { return calls.get_access_acl_at(folder, name.c_str(), bytes, size); },
        value);
    if (found != acl_found::unknown || errno != ENOSYS) return found;
    // Made without taking memory: a file is put in place without any.
    descriptor_path const folder_path(folder);
    std::size_t const folder_length = std::strlen(folder_path.text);
    char path[sizeof folder_path.text + 1 + NAME_MAX + 1];
    if (name.size() > NAME_MAX) return acl_found::unknown;
    std::memcpy(path, folder_path.text, folder_length);
    path[folder_length] = '/';
    std::memcpy(path + folder_length + 1, name.c_str(), name.size() + 1);
    return read_access_acl_by(
        [&](void* bytes, std::size_t size) { return ::lgetxattr(path, access_acl_attribute, bytes, size); },
        value);
}

// The old file's access ACL, read from the file that the status describes,
// whatever has taken its name since the status was had; unknown where it
// can't be read, gone where the name no longer holds that file. Opening a
// regular file for reading changes nothing of it; one the writer may not
// read is reached by a descriptor of its place alone.
// In a folder where no other user may swap a name, the name is asked at
// once, without opening the file; the writer's own user may still have
// put another file at it since the status was had, or while the ACL was
// read, so the name's status is looked at again: an ACL read of another
// file is not the old one's.
acl_found read_access_acl(int folder, std::string const& name, struct stat const& old, access_acl_bytes& value,
                          probed_image_file const* opened, bool folder_is_own, file_system_calls& calls) {
    if (opened != nullptr && opened->is_regular() && opened->get_identity().device == old.st_dev &&
        opened->get_identity().inode == old.st_ino)
        return read_access_acl_of(opened->get_descriptor(), false, value);
    if (folder_is_own) {
        acl_found const found = read_access_acl_at(folder, name, value, calls);
        if (found != acl_found::unknown) {
            struct stat named {};
            if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
                return errno == ENOENT ? acl_found::gone : acl_found::unknown;
            return is_same_file(named, old) ? found : acl_found::gone;
        }
    }
    bool through_proc = false;
    int file = open_retrying(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
    if (file < 0 && errno == EACCES) {
        file = open_retrying(folder, name.c_str(), O_PATH | O_NOFOLLOW, 0);
        through_proc = true;
    }
    if (file < 0) return errno == ENOENT ? acl_found::gone : acl_found::unknown;
    acl_found found = acl_found::unknown;
    struct stat status {};
    if (::fstat(file, &status) == 0)
        found = is_same_file(status, old) ? read_access_acl_of(file, through_proc, value) : acl_found::gone;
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
bool limit_owning_group(access_acl_bytes& value, bool group_kept, mode_t& group_bits, mode_t& denied) {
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

// The owner goes first, as changing it clears set-id bits. Where the owner
// and the group could both be given, both are kept; a file made with them
// has them already.
taken_permissions take_over_owner(int descriptor, struct stat const& created, struct stat const& old) {
    bool const made_with_both = created.st_uid == old.st_uid && created.st_gid == old.st_gid;
    taken_permissions taken{created, 0, true, made_with_both};
    struct stat& now = taken.now;
    if (!made_with_both) {
        if (::fchown(descriptor, old.st_uid, old.st_gid) == 0) {
            now.st_uid = old.st_uid;
            now.st_gid = old.st_gid;
        } else {
            (void)::fchown(descriptor, static_cast<uid_t>(-1), old.st_gid);
            if (::fstat(descriptor, &now) != 0) raise_system_error(errno);
        }
    }
    taken.group_kept = now.st_gid == old.st_gid;
    mode_t mode = old.st_mode & 07777;
    if (now.st_uid != old.st_uid) mode &= ~S_ISUID;
    if (!taken.group_kept) mode = (mode & ~(S_ISGID | S_IRWXG)) | (mode & S_IRWXG & ((mode & S_IRWXO) << 3));
    taken.mode = mode;
    return taken;
}

// Gives the file the mode, unless its status shows it has it: a file made
// with the old one's owner and group, with all of the old one's bits that
// the umask left, has them already. A file given its owner or group since
// is given the mode whatever its status says: a file system that keeps no
// modes then leaves the file its owner's alone.
void give_mode(int descriptor, taken_permissions& taken, mode_t mode) noexcept {
    if (taken.mode_shown && (taken.now.st_mode & 07777) == mode) return;
    (void)::fchmod(descriptor, mode);
    taken.now.st_mode = (taken.now.st_mode & ~mode_t{07777}) | mode;
    taken.mode_shown = true;
}

// The mode comes before the ACL, and the narrowest reading of the ACL with
// it, so that nobody may do more at any instant between the calls.
void take_over_mode_and_acl(int descriptor, taken_permissions taken, acl_found found, access_acl_bytes& acl,
                            file_system_calls& calls) {
    mode_t mode = taken.mode;
    mode_t group_bits = 0;
    mode_t denied = 0;
    if (found == acl_found::read && !limit_owning_group(acl, taken.group_kept, group_bits, denied))
        found = acl_found::unknown;
    if (found == acl_found::read) mode = (mode & ~S_IRWXG) | group_bits;
    if (found == acl_found::unknown) denied = 07;
    mode_t const narrowest = mode & ~((denied << 3) | denied);
    // One inherited from the folder would name users the old file did not,
    // and the mode given next would be its mask, letting them in until the
    // old file's ACL is given: it goes first. Where the old ACL is unknown,
    // the mode given leaves it no mask.
    if (found != acl_found::unknown) (void)::fremovexattr(descriptor, access_acl_attribute);
    give_mode(descriptor, taken, narrowest);
    // The ACL gives the owning group (its mask) and everybody else their
    // bits again.
    if (found != acl_found::read ||
        calls.set_access_acl(descriptor, acl.data(), acl.size()) == 0)
        return;
    // Not given, it leaves the one the file inherited from its folder, whose
    // users the old file may have denied what that one lets them do: the
    // file keeps its bits alone, or where even that can't be had, is its
    // owner's alone.
    if (::fremovexattr(descriptor, access_acl_attribute) != 0 && errno != ENODATA && errno != ENOTSUP)
        (void)::fchmod(descriptor, narrowest & ~mode_t{077});
}

}  // namespace

void take_over_permissions(int descriptor, struct stat const& created, struct stat const& old, int folder,
                           std::string const& name, probed_image_file const* opened, bool folder_is_own,
                           file_system_calls& calls) {
    taken_permissions const taken = take_over_owner(descriptor, created, old);
    access_acl_bytes acl;
    acl_found found = read_access_acl(folder, name, old, acl, opened, folder_is_own, calls);
    if (found == acl_found::gone) found = acl_found::unknown;
    take_over_mode_and_acl(descriptor, taken, found, acl, calls);
}

taken_permissions take_over_owner_and_mode(int descriptor, struct stat const& created, struct stat const& old) {
    taken_permissions taken = take_over_owner(descriptor, created, old);
    give_mode(descriptor, taken, taken.mode);
    return taken;
}

void take_over_access_acl(int descriptor, taken_permissions const& taken, struct stat const& old, int folder,
                          std::string const& name, bool folder_is_own, access_acl_bytes& acl,
                          file_system_calls& calls) {
    acl.clear();
    acl_found found = read_access_acl(folder, name, old, acl, nullptr, folder_is_own, calls);
    // The old file moved away or replaced during the write, in a folder only
    // the writer's own user may change, leaves the new file the bits it was
    // given of it as it was made, as a named file keeps them.
    if (found == acl_found::gone) found = folder_is_own ? acl_found::none : acl_found::unknown;
    take_over_mode_and_acl(descriptor, taken, found, acl, calls);
}

}  // namespace nurvel
