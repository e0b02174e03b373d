#pragma once
// The ways the new file of a replacement takes its path, each in one step
// that whoever opens the path sees whole: a link of the file itself to a
// path that is free; a rename from a name that only the writer's user can
// change; and an exchange of names, checked, from one that others may
// change. Each raises moved_away (replacement_names.hpp) where the name it
// was to put in place no longer holds the new file, and std::system_error
// for what the file system refused. Internal.

#include <string>

#include <sys/types.h>

#include "formats/memory_mapping/file_system_calls.hpp"

namespace nurvel {

// The path and the new file that is to take it.
struct image_file_placement {
    file_system_calls& calls;
    // The folder of the path, held open, and its path with its slash.
    int folder;
    std::string const& folder_path;
    std::string const& name;
    // The new file's.
    dev_t device;
    ino_t inode;
};

// Links the file (through its descriptor's path) to the path, which linkat
// never replaces: nobody can swap anything in on the way, whoever may change
// the folder. False, with nothing done, where the path was taken since or
// the link failed otherwise.
bool link_to_free_path(image_file_placement const& place, char const* source) noexcept;

// Renames the name in the path's own folder, which no other user may
// change, over the path: looked at once before, it then needs no undoing.
// A path that was free when the file was made (replaces false) is taken
// where it still is. False, with nothing done but the look, where the
// exchange of names is to do it instead: the path was taken since, or the
// file system can't rename so.
bool rename_in_own_folder(image_file_placement const& place, std::string const& from, bool replaces);

// Renames the name in the folder over the path: by an exchange of names
// where the file system offers it, checked after it
// and undone where the path does not then hold the new file (a swappable
// name, in a folder that others may change), or checked before it (a name
// only this user's processes can change). The old file the exchange leaves
// under the name is removed.
void move_into_place(image_file_placement const& place, int from_folder, std::string const& from, bool swappable);

// Whether a rename over a file costs no more on a file system of this type
// than an exchange of names and an unlink: where files live in memory alone
// (tmpfs), there is nothing to write back. Elsewhere a rename over a file
// can make the file system start writing the new one back at once, on the
// writer's thread (ext4's auto_da_alloc; btrfs), which an exchange does not.
bool renames_over_cheaply(long file_system_type) noexcept;

}  // namespace nurvel
