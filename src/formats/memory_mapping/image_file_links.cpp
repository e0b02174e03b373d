#include "formats/memory_mapping/image_file_links.hpp"

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nurvel {
namespace {

// Linux's own limit on the links followed while resolving one path.
constexpr int most_links_followed = 40;

class protected_link_category final : public std::error_category {
public:
    char const* name() const noexcept override { return "image_file_links"; }
    std::string message(int) const override { return get_protected_link_reason(); }
};

[[noreturn]] void raise_system_error(int error) { throw std::system_error(error, std::generic_category()); }

std::string get_folder_of(std::string const& path) {
    std::size_t const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The path's folder, held open so that the link looked at is the one in
// the folder whose owner and mode were checked, and the link's name there.
class link_place {
public:
    explicit link_place(std::string const& path) : name_(path.substr(get_folder_of(path).size())) {
        std::string const folder = get_folder_of(path);
        do {
            folder_ = ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        } while (folder_ < 0 && errno == EINTR);
    }
    link_place(link_place const&) = delete;
    link_place& operator=(link_place const&) = delete;
    ~link_place() {
        if (folder_ >= 0) (void)::close(folder_);
    }

    // False, with errno set, when the name can't be looked at.
    bool look(struct stat& folder, struct stat& entry) const noexcept {
        return folder_ >= 0 && !name_.empty() && ::fstat(folder_, &folder) == 0 &&
               ::fstatat(folder_, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    }
    int get_folder() const noexcept { return folder_; }
    std::string const& get_name() const noexcept { return name_; }

private:
    std::string name_;
    int folder_ = -1;
};

// The kernel's rule, as fs/namei.c words it: the follower owns the link,
// or the folder is not both sticky and writable by all, or the folder's
// owner owns the link.
bool is_followed(struct stat const& folder, struct stat const& link) noexcept {
    constexpr mode_t sticky_and_open = S_ISVTX | S_IWOTH;
    return link.st_uid == ::geteuid() || (folder.st_mode & sticky_and_open) != sticky_and_open ||
           link.st_uid == folder.st_uid;
}

}  // namespace

char const* get_protected_link_reason() noexcept {
    return "The path is a link that another user owns, in a sticky folder that anyone may write to";
}

std::error_code make_protected_link_error() noexcept {
    static protected_link_category const category;
    return std::error_code(1, category);
}

bool is_protected_link(std::string const& path) {
    link_place const place(path);
    struct stat folder {};
    struct stat entry {};
    return place.look(folder, entry) && S_ISLNK(entry.st_mode) && !is_followed(folder, entry);
}

std::string follow_links(std::string path) {
    for (int followed = 0;; ++followed) {
        // Most paths are no link: they cost one look, as before the rule.
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || !S_ISLNK(named.st_mode)) return path;
        link_place const place(path);
        struct stat folder {};
        struct stat entry {};
        if (!place.look(folder, entry) || !S_ISLNK(entry.st_mode)) return path;
        if (!is_followed(folder, entry)) throw std::system_error(make_protected_link_error());
        if (followed == most_links_followed) raise_system_error(ELOOP);
        std::vector<char> target(static_cast<std::size_t>(entry.st_size > 0 ? entry.st_size : PATH_MAX) + 1);
        ssize_t const length = ::readlinkat(place.get_folder(), place.get_name().c_str(), target.data(), target.size());
        if (length < 0) raise_system_error(errno);
        // A link that grew between the look and the reading is read again.
        if (static_cast<std::size_t>(length) == target.size()) {
            --followed;
            continue;
        }
        std::string link(target.data(), static_cast<std::size_t>(length));
        path = !link.empty() && link.front() == '/' ? std::move(link) : get_folder_of(path) + link;
    }
}

}  // namespace nurvel
