#pragma once
// What the steps of a replacement share: the hidden names of new files, the
// look that tells whether a name still holds the new file, the path through
// which a descriptor's file is linked, and the failures that are no system
// call's. Internal.

#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>

namespace nurvel {

// The failures that are no system call's: what was to be renamed over the
// path was not the new file; what stands at the path is no regular file.
enum class replacement_failure { moved_away = 1, not_regular };

std::error_code make_replacement_error(replacement_failure failure) noexcept;
bool is_moved_away(std::error_code const& error) noexcept;
[[noreturn]] void raise_replacement_failure(replacement_failure failure);
[[noreturn]] void raise_moved_away();
[[noreturn]] void raise_system_error(int error);

constexpr int most_naming_attempts = 64;

// ".<name>.<letters>.partial", the name shortened so that the whole stays
// within a file name's length.
std::string make_unfinished_name(std::string const& name);

// The folder part of a path, with its slash; empty for a bare name.
std::string get_folder_of(std::string const& path);

bool is_same_file(struct stat const& a, struct stat const& b) noexcept;

// Whether the name in the folder is the open file itself, not followed
// when it is a link.
bool names_file(int folder, std::string const& name, dev_t device, ino_t inode) noexcept;

// openat with O_CLOEXEC, again where a signal cut it short.
int open_retrying(int folder, char const* name, int flags, mode_t mode) noexcept;

// The path of a descriptor's file that linkat follows to the file itself,
// made without taking memory: a file is put in place without any.
struct descriptor_path {
    // Formatted by hand: snprintf reads its format at every call, which costs
    // more than the copy.
    explicit descriptor_path(int descriptor) noexcept {
        static constexpr char folder[] = "/proc/self/fd/";
        std::memcpy(text, folder, sizeof folder - 1);
        *std::to_chars(text + sizeof folder - 1, text + sizeof text - 1, descriptor).ptr = '\0';
    }
    char text[32];
};

}  // namespace nurvel
