#pragma once
// A directory of scratch files shared by every thread and process of a
// machine under one size limit. Each file is named after the identity of the
// layout it holds ("%016llx.nurvel-scratch"); room is made by removing the
// other files, oldest last-write time first. Threads of a process are
// serialised by one process-wide mutex, processes by a record lock on the
// file "nurvel-scratch.lock" in the directory. Internal.
//
// The files are shared by the processes of one user alone. A directory that
// others can change (a node's /tmp, a project's folder), or that another
// user owns, keeps them in a folder of the user's own inside it
// ("nurvel-scratch-" and the effective user's id, of mode 0700), and every
// file is opened by name in the folder checked, never by a path. A file
// that is not the user's own is neither mapped nor locked.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nurvel/image_scratch.hpp>

namespace nurvel {

class image_scratch_directory {
public:
    static constexpr char const* entry_extension = ".nurvel-scratch";
    static constexpr char const* lock_file_name = "nurvel-scratch.lock";

    // Creates the directory and its missing parents, and the user's folder
    // in it where the directory is shared.
    image_scratch_directory(std::string path, std::uint64_t maximum_size);

    std::string get_entry_path(std::uint64_t identity) const;

    // The storage of the identity's entry file, size bytes long and holding
    // the identity, after removing other entry files until they leave room
    // for it; null when they can't, with granted telling how much they
    // leave. An entry file that no process maps and that holds another
    // identity, or is cut short, is emptied first.
    std::shared_ptr<image_scratch_storage> try_create_storage(std::uint64_t identity, std::uint64_t size,
                                                              std::uint64_t& granted);

    std::string const& get_path() const noexcept { return path_; }
    std::uint64_t get_maximum_size() const noexcept { return maximum_size_; }

private:
    std::string path_;
    std::uint64_t maximum_size_;
    bool in_private_folder_ = false;
    // Where the files lie: the directory, or the user's folder in it.
    std::string folder_path_;
};

// For tests: called by try_create_storage with the entry's path once its
// storage is made, so that a test can put something else at the name there.
// Empty for none.
void set_image_scratch_entry_hook(std::function<void(std::string const&)> hook);

}  // namespace nurvel
