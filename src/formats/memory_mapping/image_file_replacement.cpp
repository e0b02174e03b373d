#include "formats/memory_mapping/image_file_replacement.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nurvel {
namespace {

// Linux's own limit on the links followed while resolving one path.
constexpr int most_links_followed = 40;
constexpr int most_creation_attempts = 64;
constexpr std::size_t random_letter_count = 8;
constexpr char const unfinished_suffix[] = ".partial";

[[noreturn]] void raise_system_error(int error) { throw std::system_error(error, std::generic_category()); }

std::string get_folder_of(std::string const& path) {
    std::size_t const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows the symbolic links at the path, so that the rename replaces the
// file a link leads to rather than the link.
std::string resolve_links(std::string path) {
    for (int followed = 0;; ++followed) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
        if (followed == most_links_followed) raise_system_error(ELOOP);
        std::vector<char> target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1);
        ssize_t const length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) raise_system_error(errno);
        // A link that grew between lstat and readlink is read again.
        if (static_cast<std::size_t>(length) == target.size()) {
            --followed;
            continue;
        }
        std::string link(target.data(), static_cast<std::size_t>(length));
        path = !link.empty() && link.front() == '/' ? std::move(link) : get_folder_of(path) + link;
    }
}

// Only a regular file is replaced, and only one that could be written in
// place: a file made read-only keeps refusing to be overwritten.
void check_replaceable(std::string const& path) {
    if (path.empty()) raise_system_error(ENOENT);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return;
        raise_system_error(errno);
    }
    if (S_ISDIR(status.st_mode)) raise_system_error(EISDIR);
    if (!S_ISREG(status.st_mode)) raise_system_error(EINVAL);
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) raise_system_error(errno);
}

std::string make_random_letters(std::mt19937_64& random) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string text(random_letter_count, ' ');
    for (char& letter : text) letter = letters[pick(random)];
    return text;
}

// ".<name>.<letters>.partial" beside the file, the name shortened so that
// the whole stays within a file name's length.
std::string make_unfinished_path(std::string const& target, std::string const& letters) {
    std::string const folder = get_folder_of(target);
    std::string name = target.substr(folder.size());
    std::size_t const room = NAME_MAX - 2 - letters.size() - (sizeof unfinished_suffix - 1);
    if (name.size() > room) name.resize(room);
    return folder + "." + name + "." + letters + unfinished_suffix;
}

}  // namespace

image_file_replacement::image_file_replacement(std::string const& path) : target_path_(resolve_links(path)) {
    check_replaceable(target_path_);
    std::random_device seed;
    std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^ static_cast<std::uint64_t>(::getpid()));
    for (int attempt = 0;; ++attempt) {
        std::string candidate = make_unfinished_path(target_path_, make_random_letters(random));
        int descriptor;
        do {
            descriptor = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (descriptor < 0 && errno == EINTR);
        if (descriptor >= 0) {
            descriptor_ = descriptor;
            unfinished_path_ = std::move(candidate);
            return;
        }
        if (errno != EEXIST || attempt + 1 == most_creation_attempts) raise_system_error(errno);
    }
}

image_file_replacement::image_file_replacement(image_file_replacement&& other) noexcept
    : target_path_(std::move(other.target_path_)),
      unfinished_path_(std::exchange(other.unfinished_path_, std::string())),
      descriptor_(std::exchange(other.descriptor_, -1)),
      in_place_(std::exchange(other.in_place_, false)) {}

image_file_replacement& image_file_replacement::operator=(image_file_replacement&& other) noexcept {
    if (this != &other) {
        release();
        target_path_ = std::move(other.target_path_);
        unfinished_path_ = std::exchange(other.unfinished_path_, std::string());
        descriptor_ = std::exchange(other.descriptor_, -1);
        in_place_ = std::exchange(other.in_place_, false);
    }
    return *this;
}

image_file_replacement::~image_file_replacement() { release(); }

void image_file_replacement::release() noexcept {
    if (descriptor_ >= 0) (void)::close(descriptor_);
    descriptor_ = -1;
    discard();
}

int image_file_replacement::release_descriptor() noexcept { return std::exchange(descriptor_, -1); }

void image_file_replacement::put_in_place() {
    if (in_place_) return;
    if (::rename(unfinished_path_.c_str(), target_path_.c_str()) != 0) raise_system_error(errno);
    in_place_ = true;
}

void image_file_replacement::discard() noexcept {
    if (in_place_ || unfinished_path_.empty()) return;
    (void)::unlink(unfinished_path_.c_str());
    unfinished_path_.clear();
}

}  // namespace nurvel
