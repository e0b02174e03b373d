#pragma once
// What a new file that replaces an old one takes over of who may use it:
// the owner and group where the process may give them, the permission bits
// and the access ACL, never letting anyone do more than the old file did.
// Internal.

#include <cstddef>
#include <string>

#include <sys/stat.h>

#include "core/inline_vector.hpp"
#include "formats/memory_mapping/file_system_calls.hpp"

namespace nurvel {

class probed_image_file;

// Gives the new file, open and made with the status created, what the old
// file (of the status old, under the name in the folder) says of who may
// use it, before anything is written to it. A group that can't be kept
// gives the file the writer's group, whose members get no more than anybody
// got of the old file; set-id bits stay only with the owner or group they
// were set for. Where the ACL can't be given, the owning group keeps what
// the ACL let it do, and neither it nor everybody else may do what a user
// or group the ACL named was denied, who would otherwise get it as one of
// them; where the ACL can't even be read, the file is its owner's alone. The old file may come opened already
// (opened), its ACL then read through that descriptor; otherwise, where no
// user but the writer's may change the folder (folder_is_own), it is read
// by the name.
void take_over_permissions(int descriptor, struct stat const& created, struct stat const& old, int folder,
                           std::string const& name, probed_image_file const* opened, bool folder_is_own,
                           file_system_calls& calls);

// What a new file was given of the old one's owner, and the mode it takes
// from the old one's status.
struct taken_permissions {
    // Its status since; its permission bits are the file's own only where
    // mode_shown says so (the file was made with the old one's owner and
    // group, or has been given its mode since).
    struct stat now;
    mode_t mode;
    bool group_kept;
    bool mode_shown;
};

// The room an ACL is read into without taking memory: one of up to 28
// named users and groups (an unnamed file's is read as it is put in place).
constexpr std::size_t access_acl_room = 4 + 8 * 32;
using access_acl_bytes = inline_vector<char, access_acl_room>;

// The same in two steps, for an unnamed file, which no other user can open
// until it is given a name: the owner, the group and the mode of the old
// status first, as the file is made; the access ACL, and the mode that
// goes with it, as it is given its name, once the folder has been looked
// at for the rename too (whether it is the writer's own, folder_is_own),
// read into the room given. Where the old file has left its name
// meanwhile in a folder of the writer's own, the new one keeps the bits it
// was given as it was made.
taken_permissions take_over_owner_and_mode(int descriptor, struct stat const& created, struct stat const& old);
void take_over_access_acl(int descriptor, taken_permissions const& taken, struct stat const& old, int folder,
                          std::string const& name, bool folder_is_own, access_acl_bytes& acl,
                          file_system_calls& calls);

}  // namespace nurvel
