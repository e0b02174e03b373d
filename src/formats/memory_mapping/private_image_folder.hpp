#pragma once
// A folder made beside the path that nobody but this process's user may
// change, holding the name that is renamed over the path: another user can
// swap that name for nothing, nor the folder, which is held open. Removed
// with what it holds when done. Internal.

#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

#include "formats/memory_mapping/file_system_calls.hpp"

namespace nurvel {

class private_image_folder {
public:
    // Made in the parent under the hidden name, which is replaced by another
    // while one is taken; its one entry has the given name. Empty when no
    // such folder can be had: the folder made is found not to be private
    // (another process swapped its name, or the file system gave it another
    // owner), or the file system refuses to make it. Both strings are the
    // caller's, and must outlive the folder.
    static std::optional<private_image_folder> make(int parent, std::string& name, std::string const& entry, uid_t user,
                                                    file_system_calls& calls);
    private_image_folder(private_image_folder&& other) noexcept
        : parent_(other.parent_),
          name_(std::exchange(other.name_, nullptr)),
          entry_(other.entry_),
          descriptor_(std::exchange(other.descriptor_, -1)),
          holds_entry_(other.holds_entry_) {}
    private_image_folder& operator=(private_image_folder&&) = delete;
    ~private_image_folder();

    int get_descriptor() const noexcept { return descriptor_; }
    // The entry was renamed away and nothing took its name.
    void forget_entry() noexcept { holds_entry_ = false; }
    std::string const& get_name() const noexcept { return *name_; }
    std::string const& get_entry() const noexcept { return *entry_; }

private:
    private_image_folder(int parent, std::string const& name, std::string const& entry) noexcept
        : parent_(parent), name_(&name), entry_(&entry) {}

    int parent_;
    std::string const* name_;
    std::string const* entry_;
    int descriptor_ = -1;
    bool holds_entry_ = true;
};

// Whether no user but the given one (and the superuser) may change what
// the folder holds: then no other user can swap a name in it, and the new
// file's own hidden name is as safe to rename from as a private folder. A
// named user or group an ACL lets write is capped by the group bits (its
// mask).
bool is_folder_of(int folder, uid_t user) noexcept;

}  // namespace nurvel
