#include "scratch/image_scratch_directory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nurvel/exceptions.hpp>

#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"
#include "scratch/mapped_file_image_scratch_storage.hpp"
#include "scratch/scratch_folder.hpp"
#include "scratch/scratch_test_hook.hpp"

namespace nurvel {
namespace {

namespace filesystem = boost::filesystem;

// The record lock serialises processes, not the threads of one process (a
// process holds fcntl locks as a whole), hence one mutex for every directory.
std::mutex& get_process_mutex() {
    static std::mutex mutex;
    return mutex;
}

int fcntl_retrying(int descriptor, int command, short type) noexcept {
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;
    int result;
    do {
        result = ::fcntl(descriptor, command, &request);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Holds the record lock on the lock file, opened by name in the folder and
// taken by the constructor, released and closed by the destructor.
class directory_lock {
public:
    directory_lock(scratch_folder const& folder, std::string const& path) {
        // Created when missing, never truncated; a planted link is not
        // followed. Only the user's processes may open it: whoever can open
        // a file can hold a lock on it, for ever.
        do {
            descriptor_ = ::openat(folder.get_descriptor(), image_scratch_directory::lock_file_name,
                                   O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (descriptor_ < 0 && errno == EINTR);
        if (descriptor_ < 0) fail(path, get_system_error_text(errno));
        struct stat status {};
        if (::fstat(descriptor_, &status) != 0) close_and_fail(path, errno);
        if (!S_ISREG(status.st_mode)) close_and_fail(path, "It is not a regular file");
        if (char const* const cause = folder.find_foreign_cause(status)) close_and_fail(path, cause);
        if ((status.st_mode & 077) != 0) (void)::fchmod(descriptor_, status.st_mode & 07700);
        // Waits without a time limit for the user's other processes.
        if (fcntl_retrying(descriptor_, F_SETLKW, F_WRLCK) != 0) close_and_fail(path, errno);
    }
    directory_lock(directory_lock const&) = delete;
    directory_lock& operator=(directory_lock const&) = delete;
    ~directory_lock() {
        (void)fcntl_retrying(descriptor_, F_SETLK, F_UNLCK);
        (void)::close(descriptor_);
    }

    [[noreturn]] static void fail(std::string const& path, std::string const& cause) {
        throw image_file_error(
            give_reason(display_path(path) + ": image_scratch_directory: The directory could not be locked.", cause));
    }

private:
    [[noreturn]] void close_and_fail(std::string const& path, int error) {
        (void)::close(descriptor_);
        fail(path, get_system_error_text(error));
    }
    [[noreturn]] void close_and_fail(std::string const& path, char const* cause) {
        (void)::close(descriptor_);
        fail(path, cause);
    }

    int descriptor_ = -1;
};

scratch_test_hook& get_entry_hook() {
    static scratch_test_hook hook;
    return hook;
}

// The extension of a file name, from its last dot, as path::extension gives
// it.
std::string_view get_extension(std::string_view name) noexcept {
    if (name == "." || name == "..") return {};
    std::size_t const dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

struct entry_record {
    std::string name;
    std::int64_t time;
    std::uint64_t size;
};

// Calls the function with the name of every file of the folder but "." and
// "..", and answers 0, or the error that ended the listing.
template <typename function>
int list_folder(scratch_folder const& folder, function const& consider) {
    int descriptor;
    do {
        descriptor = ::openat(folder.get_descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return errno;
    DIR* const listing = ::fdopendir(descriptor);
    if (listing == nullptr) {
        int const error = errno;
        (void)::close(descriptor);
        return error;
    }
    int error = 0;
    try {
        while (true) {
            errno = 0;
            dirent const* const found = ::readdir(listing);
            if (found == nullptr) {
                error = errno;
                break;
            }
            std::string_view const name = found->d_name;
            if (name != "." && name != "..") consider(name);
        }
    } catch (...) {
        (void)::closedir(listing);
        throw;
    }
    (void)::closedir(listing);
    return error;
}

std::string get_entry_name(std::uint64_t identity) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(identity));
    return std::string(name) + image_scratch_directory::entry_extension;
}

}  // namespace

image_scratch_directory::image_scratch_directory(std::string path, std::uint64_t maximum_size)
    : path_(std::move(path)), maximum_size_(maximum_size) {
    // Boost's forms with an error code are noexcept yet allocate on the
    // way: out of memory they would end the program. The throwing forms
    // raise std::bad_alloc instead.
    bool created = true;
    try {
        filesystem::create_directories(path_);
    } catch (filesystem::filesystem_error const&) {
        created = false;
    }
    boost::system::error_code status_error;
    if (!created || !filesystem::is_directory(filesystem::status(path_, status_error)))
        throw image_file_error(display_path(path_) + ": image_scratch_directory: The directory could not be created.");
    std::string cause;
    std::optional<bool> const shared = is_shared_scratch_directory(path_, cause);
    if (!shared)
        throw image_file_error(
            give_reason(display_path(path_) + ": image_scratch_directory: The directory could not be created.", cause));
    in_private_folder_ = *shared;
    folder_path_ = in_private_folder_ ? (filesystem::path(path_) / get_private_scratch_folder_name()).string() : path_;
    if (in_private_folder_) {
        int const descriptor = open_scratch_directory_folder(path_, true, cause);
        if (descriptor < 0)
            throw image_file_error(give_reason(
                display_path(folder_path_) + ": image_scratch_directory: The directory could not be created.", cause));
        (void)::close(descriptor);
    }
}

std::string image_scratch_directory::get_entry_path(std::uint64_t identity) const {
    return (filesystem::path(folder_path_) / get_entry_name(identity)).string();
}

std::shared_ptr<image_scratch_storage> image_scratch_directory::try_create_storage(std::uint64_t identity,
                                                                                   std::uint64_t size,
                                                                                   std::uint64_t& granted) {
    std::string const entry_name = get_entry_name(identity);
    std::string const entry_path = get_entry_path(identity);
    std::string const lock_path = (filesystem::path(folder_path_) / lock_file_name).string();
    // The mutex is taken first and released last.
    std::lock_guard const process_lock(get_process_mutex());
    // Opened anew on every call, and checked, since the names on the way to
    // it may have changed since the last.
    std::string cause;
    int const descriptor = open_scratch_directory_folder(path_, in_private_folder_, cause);
    if (descriptor < 0) directory_lock::fail(lock_path, cause);
    scratch_folder const folder(descriptor);
    directory_lock const lock(folder, lock_path);

    std::vector<entry_record> records;
    {
        auto const consider = [&](std::string_view name) {
            if (get_extension(name) != entry_extension || name == entry_name) return;
            // Only regular files hold scratch bytes; a link or anything else
            // named like an entry is neither counted nor removed.
            std::string owned(name);
            struct stat status {};
            if (::fstatat(folder.get_descriptor(), owned.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(status.st_mode))
                return;
            records.push_back(entry_record{std::move(owned), static_cast<std::int64_t>(status.st_mtim.tv_sec),
                                           static_cast<std::uint64_t>(status.st_size)});
        };
        if (int const error = list_folder(folder, consider); error != 0)
            throw image_file_error(
                display_path(folder_path_) +
                ": image_scratch_directory: The directory could not be listed: " + get_system_error_text(error));
    }

    if (records.empty()) {
        granted = maximum_size_;
    } else {
        std::sort(records.begin(), records.end(), [](entry_record const& a, entry_record const& b) {
            return a.time != b.time ? a.time < b.time : a.name < b.name;
        });
        std::uint64_t total = 0;
        for (entry_record const& record : records)
            if (__builtin_add_overflow(total, record.size, &total)) total = std::numeric_limits<std::uint64_t>::max();
        for (entry_record const& record : records) {
            if (total <= maximum_size_ && size <= maximum_size_ - total) break;
            // A file that could not be removed, or was gone already, still
            // counts.
            if (::unlinkat(folder.get_descriptor(), record.name.c_str(), 0) == 0) total -= record.size;
        }
        granted = total >= maximum_size_ ? 0 : maximum_size_ - total;
    }
    if (granted < size) return nullptr;

    // Named after its identity, the file holds that layout, or is laid out
    // anew when no other process maps it.
    scratch_file_previous previous;
    std::shared_ptr<image_scratch_storage> storage = create_mapped_file_image_scratch_storage(
        folder, entry_name, entry_path, size, scratch_file_origin::shared_directory, &identity, previous);
    get_entry_hook().call(entry_path);
    return storage;
}

void set_image_scratch_entry_hook(std::function<void(std::string const&)> hook) {
    get_entry_hook().set(std::move(hook));
}

}  // namespace nurvel
