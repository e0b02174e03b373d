#include "scratch/scratch_folder.hpp"

#include <cerrno>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "core/system_error_text.hpp"

namespace nurvel {
namespace {

constexpr char belongs_to_another_user[] = "It belongs to another user";
constexpr char others_can_write[] = "Other users can write to it";

int open_retrying(int folder, char const* name, int flags) noexcept {
    int descriptor;
    do {
        descriptor = ::openat(folder, name, flags | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

void close_quietly(int descriptor) noexcept {
    if (descriptor >= 0) (void)::close(descriptor);
}

bool keeps_others_out(struct stat const& folder) noexcept {
    return folder.st_uid == ::geteuid() && (folder.st_mode & 077) == 0;
}

char const* find_foreign_folder_cause(struct stat const& folder) noexcept {
    if (folder.st_uid != ::geteuid()) return belongs_to_another_user;
    if ((folder.st_mode & 022) != 0) return others_can_write;
    return nullptr;
}

// Why the open folder is not the user's own, or null when it is; the error
// number where its status can't be read. Allocates nothing, so that no
// descriptor is lost on the way.
char const* check_folder(int descriptor, int& error) noexcept {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        error = errno;
        return "";
    }
    return find_foreign_folder_cause(status);
}

// The cause of a failed check, with the descriptor closed first.
void close_for_cause(int descriptor, char const* foreign, int error, std::string& cause) {
    close_quietly(descriptor);
    cause = *foreign != '\0' ? std::string(foreign) : get_system_error_text(error);
}

// Puts the mark into the private folder opened unless it holds it already,
// as a folder that an earlier release made does not. Without it, the folder
// is only not counted once renamed away.
void mark_private_folder(int folder) noexcept {
    int const made = open_retrying(folder, private_scratch_folder_mark_name,
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (made < 0) return;
    (void)::fchmod(made, 0600);
    close_quietly(made);
}

}  // namespace

scratch_folder::scratch_folder(int descriptor) noexcept
    : descriptor_(descriptor), status_{}, known_(::fstat(descriptor, &status_) == 0) {}

scratch_folder::~scratch_folder() { close_quietly(descriptor_); }

char const* scratch_folder::find_foreign_cause(struct stat const& file) const noexcept {
    if (file.st_uid != ::geteuid()) return belongs_to_another_user;
    // Group bits stand for the access list's mask where the file has one.
    if ((file.st_mode & 022) != 0 && !(known_ && keeps_others_out(status_))) return others_can_write;
    return nullptr;
}

int open_holding_folder(std::string const& path, std::string& name) {
    std::string_view const text(path);
    std::size_t const slash = text.rfind('/');
    std::string_view const last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    // A path that ends in a slash names a folder, which is no file to map.
    name.assign(last.empty() ? std::string_view(".") : last);
    if (slash == std::string_view::npos) return open_retrying(AT_FDCWD, ".", O_PATH | O_DIRECTORY);
    std::string const folder(slash == 0 ? std::string_view("/") : text.substr(0, slash));
    return open_retrying(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY);
}

std::string get_private_scratch_folder_name() { return "nurvel-scratch-" + std::to_string(::geteuid()); }

std::optional<bool> is_shared_scratch_directory(std::string const& directory, std::string& cause) {
    int const descriptor = open_retrying(AT_FDCWD, directory.c_str(), O_PATH | O_DIRECTORY);
    if (descriptor < 0) {
        cause = get_system_error_text(errno);
        return std::nullopt;
    }
    int error = 0;
    char const* const foreign = check_folder(descriptor, error);
    close_quietly(descriptor);
    if (foreign != nullptr && *foreign == '\0') {
        cause = get_system_error_text(error);
        return std::nullopt;
    }
    return foreign != nullptr;
}

bool lets_others_rename(struct stat const& directory) noexcept {
    if (directory.st_uid != ::geteuid() && directory.st_uid != 0) return true;
    return (directory.st_mode & 022) != 0 && (directory.st_mode & S_ISVTX) == 0;
}

int open_scratch_directory_folder(std::string const& directory, bool in_private_folder, std::string& cause) {
    std::string const name = in_private_folder ? get_private_scratch_folder_name() : std::string();
    int const outer = open_retrying(AT_FDCWD, directory.c_str(), O_PATH | O_DIRECTORY);
    if (outer < 0) {
        cause = get_system_error_text(errno);
        return -1;
    }
    int error = 0;
    if (!in_private_folder) {
        char const* const foreign = check_folder(outer, error);
        if (foreign == nullptr) return outer;
        close_for_cause(outer, foreign, error, cause);
        return -1;
    }
    // Whatever takes the name first, the folder opened is checked below.
    if (::mkdirat(outer, name.c_str(), 0700) != 0 && errno != EEXIST) {
        close_for_cause(outer, "", errno, cause);
        return -1;
    }
    int const inner = open_retrying(outer, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    error = errno;
    struct stat named {};
    bool const link = inner < 0 && ::fstatat(outer, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(named.st_mode);
    close_quietly(outer);
    if (inner < 0) {
        cause = link ? "It is a symbolic link" : get_system_error_text(error);
        return -1;
    }
    char const* const foreign = check_folder(inner, error);
    if (foreign == nullptr) {
        mark_private_folder(inner);
        return inner;
    }
    close_for_cause(inner, foreign, error, cause);
    return -1;
}

}  // namespace nurvel
