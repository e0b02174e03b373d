/*
 * Makes a folder private to one user, checks it through a held descriptor, and removes it with its
 * entry when the object that owns it dies; a separate check tells whether an open folder is
 * writable by its owner alone.
 */
#include "formats/memory_mapping/private_image_folder.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "formats/memory_mapping/replacement_names.hpp"

namespace nurvel {

std::optional<private_image_folder> private_image_folder::make(int parent, std::string& name, std::string const& entry,
                                                               uid_t user, file_system_calls& calls) {
    for (int attempt = 0; attempt < most_naming_attempts; ++attempt) {
        // The caller's own string is rewritten, as the folder made below keeps a pointer to it.
        if (attempt > 0) name = make_unfinished_name(entry);
        if (calls.make_folder(parent, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        // Built before the checks, so that its destructor cleans up on a failed return below.
        private_image_folder folder(parent, name, entry);
        folder.descriptor_ = open_retrying(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
        struct stat status {};
        if (folder.descriptor_ < 0 || ::fstat(folder.descriptor_, &status) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != user || (status.st_mode & 077) != 0)
            return std::nullopt;
        return std::optional<private_image_folder>(std::move(folder));
    }
    return std::nullopt;
}

private_image_folder::~private_image_folder() {
    if (descriptor_ >= 0) {
        // The entry goes first, as a folder that is not empty can't be removed.
        if (holds_entry_) (void)::unlinkat(descriptor_, entry_->c_str(), 0);
        (void)::close(descriptor_);
    }
    if (name_ != nullptr) (void)::unlinkat(parent_, name_->c_str(), AT_REMOVEDIR);
}

bool is_folder_of(int folder, uid_t user) noexcept {
    struct stat status {};
    if (::fstat(folder, &status) != 0) return false;
    // Mode 0755 passes; 0775 has the group's write bit, 020, and does not.
    return S_ISDIR(status.st_mode) && status.st_uid == user && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace nurvel
