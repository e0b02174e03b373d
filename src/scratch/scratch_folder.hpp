#pragma once
// An open folder in which scratch files are opened by name (openat), so that
// the folder whose owner and mode were checked is the one they lie in,
// whatever is renamed on the way to it meanwhile; and the rule by which a
// file or folder found there is taken for the user's own. A scratch maps
// only such a file: one that another user can write could be cut short under
// the mapping (ending the process with SIGBUS) or be given other values, and
// one that another user owns can be made so at any time. Internal.

#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace nurvel {

class scratch_folder {
public:
    // Takes over a descriptor of the folder.
    explicit scratch_folder(int descriptor) noexcept;
    scratch_folder(scratch_folder const&) = delete;
    scratch_folder& operator=(scratch_folder const&) = delete;
    ~scratch_folder();

    int get_descriptor() const noexcept { return descriptor_; }

    // Why a file of the folder is not the user's own, or null when it is: it
    // must belong to the effective user and be writable by no one else, but
    // in a folder of the user's that keeps everybody else out (mode 0700 or
    // less), where no one else reaches it.
    char const* find_foreign_cause(struct stat const& file) const noexcept;

private:
    int descriptor_;
    struct stat status_;
    bool known_;
};

// The folder that holds the file at the path, opened only to look names up
// in (a folder the user may pass through but not list will do), and the
// name of the file in it; -1 with errno set where the folder can't be opened.
int open_holding_folder(std::string const& path, std::string& name);

// The name of the folder of the effective user's own in which a scratch
// directory that others can change keeps its files.
std::string get_private_scratch_folder_name();

// The empty file by which a private folder is known for one once it has been
// renamed away: a folder of the user's that merely looks like one (0700,
// with a lock file, as a scratch directory of the user's own nested in a
// shared one is) holds none.
constexpr char private_scratch_folder_mark_name[] = "nurvel-scratch.private";

// Whether the directory at the path is one that others can change: one of
// another user's, or one that someone else may add, remove or rename a name
// in; its files then go into the private folder. Nothing, with the cause,
// where the directory can't be opened.
std::optional<bool> is_shared_scratch_directory(std::string const& directory, std::string& cause);

// Whether someone else may rename what the user keeps in the directory of
// the status: one that others may write without the sticky bit, or one that
// another user (but the superuser) owns.
bool lets_others_rename(struct stat const& directory) noexcept;

// The folder of the directory's files: the directory itself, or with
// in_private_folder the private folder inside it, made of mode 0700 where it
// is missing and marked as private; a shared directory that the user may write but not list (of
// mode 1733) will do. Either must be the user's own once opened; a name that
// something else holds is left as it is. -1 with the cause where the folder
// can't be had: the system's text, or why it is not the user's.
int open_scratch_directory_folder(std::string const& directory, bool in_private_folder, std::string& cause);

}  // namespace nurvel
