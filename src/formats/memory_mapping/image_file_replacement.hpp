#pragma once
// The new file of a writer: made beside the file at the path, under a hidden
// name that shows it unfinished, and renamed over the path only once it is
// complete. Until then the file at the path is untouched, and so is every
// mapping of it that a reader holds; a writer that fails, or a process that
// dies, leaves at most the unfinished file. Internal.

#include <string>

namespace nurvel {

class image_file_replacement {
public:
    // Creates the unfinished file exclusively, empty, open for reading and
    // writing, with the mode any new file gets. A symbolic link at the path
    // is followed: the file it leads to is the one replaced. Raises
    // std::system_error when something other than a regular file stands at
    // the path, when the file there may not be written, or when no file can
    // be created beside it.
    explicit image_file_replacement(std::string const& path);
    image_file_replacement(image_file_replacement&& other) noexcept;
    image_file_replacement& operator=(image_file_replacement&& other) noexcept;
    image_file_replacement(image_file_replacement const&) = delete;
    image_file_replacement& operator=(image_file_replacement const&) = delete;
    // Removes the unfinished file unless it was put in place.
    ~image_file_replacement();

    std::string const& get_unfinished_path() const noexcept { return unfinished_path_; }
    // The open unfinished file; -1 once released.
    int get_descriptor() const noexcept { return descriptor_; }
    // Hands the descriptor over; the caller closes it.
    int release_descriptor() noexcept;

    bool is_in_place() const noexcept { return in_place_; }
    // Renames the file over the path, in one step: whoever opens the path
    // sees either the old file or the new one. Raises std::system_error, and
    // the unfinished file stays, when the rename fails. Once in place, later
    // calls do nothing.
    void put_in_place();
    // Removes the unfinished file now; does nothing once it is in place.
    void discard() noexcept;

private:
    void release() noexcept;

    // The file that the new one replaces: the path, or where its links lead.
    std::string target_path_;
    std::string unfinished_path_;
    int descriptor_ = -1;
    bool in_place_ = false;
};

}  // namespace nurvel
