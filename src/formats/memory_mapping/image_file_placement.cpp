#include "formats/memory_mapping/image_file_placement.hpp"

#include <cerrno>

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <unistd.h>

#include "formats/memory_mapping/replacement_names.hpp"

namespace nurvel {
namespace {

// How often the path may come and go under a rename before it gives up.
constexpr int most_rename_attempts = 8;

}  // namespace

bool link_to_free_path(image_file_placement const& place, char const* source) noexcept {
    return place.calls.link_to_free_path(source, place.folder, place.name.c_str()) == 0;
}

bool rename_in_own_folder(image_file_placement const& place, std::string const& from, bool replaces) {
    if (!names_file(place.folder, from, place.device, place.inode)) raise_moved_away();
    if (place.calls.rename(place.folder, from.c_str(), place.folder, place.name.c_str(),
                           replaces ? 0 : RENAME_NOREPLACE) != 0) {
        int const error = errno;
        if (error == EEXIST || error == EINVAL || error == ENOSYS) return false;
        if (error == ENOENT && !names_file(place.folder, from, place.device, place.inode)) raise_moved_away();
        raise_system_error(error);
    }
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
void move_into_place(image_file_placement const& place, int from_folder, std::string const& from_name,
                     bool swappable) {
    enum class renamed { exchanged, to_new_path, over };
    char const* const from = from_name.c_str();
    char const* const target = place.name.c_str();
    auto const rename = [&](bool forth, unsigned flags) {
        int const result = forth ? place.calls.rename(from_folder, from, place.folder, target, flags)
                                 : place.calls.rename(place.folder, target, from_folder, from, flags);
        return result == 0 ? 0 : errno;
    };
    auto const holds_new_file = [&](int folder, std::string const& name) {
        return names_file(folder, name, place.device, place.inode);
    };

    if (!swappable && !holds_new_file(from_folder, from_name)) raise_moved_away();
    int error = 0;
    renamed how = renamed::over;
    bool exchange = true;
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
        if (!holds_new_file(from_folder, from_name)) raise_moved_away();
        error = rename(true, 0);
        how = renamed::over;
        break;
    }
    if (error == ENOENT && !holds_new_file(from_folder, from_name)) raise_moved_away();
    if (error != 0) raise_system_error(error);
    place.calls.after_rename(place.folder_path, place.name);

    if (!swappable || holds_new_file(place.folder, place.name)) {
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
    raise_moved_away();
}

bool renames_over_cheaply(long file_system_type) noexcept {
    return file_system_type == TMPFS_MAGIC || file_system_type == RAMFS_MAGIC;
}

}  // namespace nurvel
