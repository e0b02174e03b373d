#pragma once
// The new file of a writer, made in the folder of the file at the path and
// renamed over the path only once it is complete. Until then the file at the
// path is untouched, and so is every mapping of it that a reader holds.
//
// Where the file system offers unnamed files (O_TMPFILE), the new file has
// no name while it is written: a writer that fails, or a process that dies,
// leaves nothing. Elsewhere it bears the hidden name
// ".<name>.<8 letters>.partial" from the start, and a process that dies
// leaves it.
//
// The new file is written only through the descriptor that created it. When
// complete it is linked, from that descriptor, into a folder of the same
// hidden form that only this process's user may change, and renamed from
// there over the path; the folder is removed at once. So what takes the
// path is the file made, whatever another user does to the path's folder.
// Where no such folder can be had, or none is needed (the path's folder is
// the writer's own), or the link in it can't be told by its inode number
// from another file (FUSE file systems without use_ino give every link a
// number of its own), the new file's own hidden name is renamed instead.
// Either way the rename is checked: when the path does not then hold the new
// file, it is reported, and undone where the file system can exchange two
// names in one step; in the writer's own folder the name is looked at before
// the rename instead. An unnamed file whose path was free when it was made
// is linked straight to the path instead, in one step that can't be swapped
// (and renamed as above only where the path was taken since). Internal.

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "formats/memory_mapping/file_system_calls.hpp"
#include "formats/memory_mapping/replaced_file_permissions.hpp"

namespace nurvel {

class probed_image_file;

class image_file_replacement {
public:
    // Creates the new file exclusively, empty, open for reading and writing.
    // When a file stands at the path, the new one takes its owner (where the
    // process may give files away), its group (where it may keep it), its
    // permission bits and its access ACL, before anything is written to it
    // (the ACL of an unnamed file, which no other user can open, only as it
    // gets its name), never giving anyone more than the old file did;
    // otherwise it gets the mode any new file gets. A symbolic link at the
    // path is followed where
    // the kernel would follow it (follow_links): the file it leads to is the
    // one replaced. Raises std::system_error when something other than a
    // regular file stands at the path, when a link there is not followed,
    // when the file there may not be written, or when no file can be created
    // beside it.
    // The old file may come opened already, from this path (the write
    // selector's probe opened it): its ACL is then read through that
    // descriptor, where it is the file at the path, and where the probe
    // opened the name's own file, its status then stands for the name's.
    // Otherwise the name is asked for its status, and for its ACL too where
    // no other user may change the folder.
    // Every call whose answer differs between file systems is made through
    // the calls given, which must outlive the replacement.
    explicit image_file_replacement(std::string const& path, probed_image_file const* old = nullptr,
                                    file_system_calls& calls = file_system_calls::get_system());
    image_file_replacement(image_file_replacement&& other) noexcept;
    image_file_replacement& operator=(image_file_replacement&& other) noexcept;
    image_file_replacement(image_file_replacement const&) = delete;
    image_file_replacement& operator=(image_file_replacement const&) = delete;
    // Removes the new file unless it was put in place.
    ~image_file_replacement();

    // The open new file.
    int get_descriptor() const noexcept { return descriptor_; }
    // Whether the new file has no name beside the path (is unnamed).
    bool is_unnamed() const noexcept { return state_ == state::unnamed; }
    // The hidden name's path while the new file bears it; empty otherwise.
    std::string get_unfinished_path() const;

    bool is_in_place() const noexcept { return state_ == state::in_place; }
    // Whether a file stood at the path when the new one was made.
    bool replaces_file() const noexcept { return replaced_; }
    // A new descriptor, open for reading and writing, of the file put in
    // place, owned by the caller, for a writer that closed it. Raises
    // std::system_error when the path no longer holds that file.
    int open_in_place() const;
    // What the file system could not take of the values written through
    // such a descriptor, asked as it is before the rename: 0, or the error
    // number (late_write_errors.hpp).
    int take_late_write_error_in_place(int descriptor) const noexcept;
    // Whether a call of put_in_place raised.
    bool has_failed() const noexcept { return failure_.value() != 0; }
    // Renames the file over the path in one step: whoever opens the path
    // sees either the old file or the new one. Where the file system tells
    // of what it could not take only at close or sync, it is asked first
    // (late_write_errors.hpp). Raises std::system_error, and the file at the
    // path stays, when the file system did not take the whole file, when the
    // rename fails or when what was renamed was not the new file; every
    // later call then raises the same, so that the file at the path stays
    // after any failure. Once in place, later calls do nothing.
    void put_in_place();
    // Once in place, closes the new file and the folder, so that a writer
    // done with its file holds no descriptor; get_descriptor gives -1 from
    // then on. Does nothing before.
    void close_in_place() noexcept;

private:
    enum class state { unnamed, named, in_place, lost };

    void create(std::string const& path, probed_image_file const* old);
    void try_to_put_in_place();
    void remove_unfinished_name() noexcept;
    void release() noexcept;

    file_system_calls* calls_;
    // The folder of the file replaced (where the path's links lead), held
    // open so that every step acts in that one folder.
    int folder_descriptor_ = -1;
    std::string folder_;
    std::string name_;
    int descriptor_ = -1;
    // The hidden name the new file bears, while it bears one.
    std::string unfinished_name_;
    // A hidden name made in advance, so that putting the file in place
    // takes no memory.
    std::string spare_name_;
    state state_ = state::unnamed;
    // What the first failed put_in_place raised.
    std::error_code failure_;
    // The new file's, taken when it was made: what tells it from any other
    // file a name may hold, and who made it (the process's file system
    // user).
    dev_t new_device_ = 0;
    ino_t new_inode_ = 0;
    // Its mount's unique id, 0 where the kernel gives none.
    std::uint64_t new_mount_ = 0;
    uid_t creator_ = 0;
    // Whether a file stood at the path when the new one was made.
    bool replaced_ = false;
    // The size of that file then.
    std::uint64_t replaced_size_ = 0;
    // Whether the old file's ACL is still to be given, as the new file,
    // unnamed, gets its name; that file's status, what the new one was
    // given of it when made, and the room its ACL is read into.
    bool acl_pending_ = false;
    struct stat replaced_status_ {};
    taken_permissions taken_ {};
    access_acl_bytes replaced_acl_;
};

}  // namespace nurvel
