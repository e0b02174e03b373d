#include "scratch/image_scratch_directory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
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
#include <sys/sysmacros.h>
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

bool is_same_file(struct stat const& a, struct stat const& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether a lock of an open file description (F_OFD_SETLK) is held on the
// file on this machine, as the system's list of locks tells.
bool has_open_file_description_lock(struct stat const& file) noexcept {
    std::FILE* const locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return false;
    char* line = nullptr;
    std::size_t capacity = 0;
    bool found = false;
    while (!found && ::getline(&line, &capacity, locks) >= 0) {
        // "1: OFDLCK ADVISORY READ -1 00:2c:1234 0 EOF"; a waiter's line
        // ("1: -> OFDLCK ...") has no pid where this one has.
        char kind[16];
        unsigned major_number = 0;
        unsigned minor_number = 0;
        unsigned long long inode = 0;
        found = std::sscanf(line, "%*d: %15s %*s %*s %*d %x:%x:%llu", kind, &major_number, &minor_number, &inode) ==
                    4 &&
                std::string_view(kind) == "OFDLCK" && makedev(major_number, minor_number) == file.st_dev &&
                inode == file.st_ino;
    }
    std::free(line);
    (void)std::fclose(locks);
    return found;
}

// Whether the lock that the request conflicts with is held by another
// user's process, or is none that a scratch takes: a lock file that another
// user could open once is held by them for as long as they keep it open,
// whatever its mode is by now. A scratch locks its lock file as a process;
// a lock of an open file description names no process (the kernel gives
// its pid as -1), and could be anybody's. False where the holder can't be
// told (a lock of another machine's, one of another pid namespace, or no
// /proc).
bool is_held_by_another_user(int descriptor, struct stat const& file) noexcept {
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    if (::fcntl(descriptor, F_GETLK, &request) != 0 || request.l_type == F_UNLCK) return false;
    // Remote holders of NFS locks are given as negative pids too: only
    // the list of this machine's locks tells.
    if (request.l_pid == -1) return has_open_file_description_lock(file);
    if (request.l_pid <= 0) return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%ld", static_cast<long>(request.l_pid));
    struct stat holder {};
    return ::stat(path, &holder) == 0 && holder.st_uid != ::geteuid();
}

// How often the lock file may be replaced under a process that opens it.
constexpr int most_lock_attempts = 16;
// The longest pause between two looks at a lock held by another process.
constexpr unsigned most_pause_milliseconds = 16;

// Holds the record lock on the lock file, opened by name in the folder and
// taken by the constructor, released and closed by the destructor.
//
// Only the user's processes may open the lock file: whoever can open a
// file can hold a lock on it, for ever. An earlier release made it 0644,
// and whoever opened it then keeps their descriptor once it is made 0600.
// A lock file that another user holds a lock on is therefore replaced by a
// new one, renamed over it, so that the descriptors others keep hold a file
// that no one locks any more. A lock is the directory's only while the name
// still leads to the file locked: one taken on a file replaced meanwhile is
// dropped and taken again on the new one.
class directory_lock {
public:
    directory_lock(scratch_folder const& folder, std::string const& path) {
        for (int attempt = 0; attempt < most_lock_attempts; ++attempt)
            if (try_take(folder, path)) return;
        fail(path, "The lock file keeps being replaced");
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
    // Whether the lock is taken on the file at the name; false, with no
    // descriptor open, where the name is to be opened again.
    bool try_take(scratch_folder const& folder, std::string const& path) {
        // Created when missing, never truncated; a planted link is not
        // followed.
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
        // Waits without a time limit for the user's other processes, but
        // looks again, as it waits, at who holds the lock: a wait in the
        // system's queue would let another user's read locks pass ahead.
        for (unsigned pause = 1; fcntl_retrying(descriptor_, F_SETLK, F_WRLCK) != 0;
             pause = std::min(2 * pause, most_pause_milliseconds)) {
            if (errno != EACCES && errno != EAGAIN) close_and_fail(path, errno);
            if (is_held_by_another_user(descriptor_, status)) {
                replace(folder, path, status);
                (void)::close(descriptor_);
                descriptor_ = -1;
                return false;
            }
            timespec const wait{0, static_cast<long>(pause) * 1000000};
            (void)::nanosleep(&wait, nullptr);
        }
        struct stat named {};
        if (::fstatat(folder.get_descriptor(), image_scratch_directory::lock_file_name, &named,
                      AT_SYMLINK_NOFOLLOW) == 0 &&
            is_same_file(named, status))
            return true;
        (void)fcntl_retrying(descriptor_, F_SETLK, F_UNLCK);
        (void)::close(descriptor_);
        descriptor_ = -1;
        return false;
    }

    // Puts a new lock file of the user's own in the place of the one found,
    // unless another process has done so already.
    void replace(scratch_folder const& folder, std::string const& path, struct stat const& found) {
        std::string const name = std::string(image_scratch_directory::lock_file_name) + ".new-" +
                                 std::to_string(::getpid());
        int const folder_descriptor = folder.get_descriptor();
        (void)::unlinkat(folder_descriptor, name.c_str(), 0);
        int made;
        do {
            made = ::openat(folder_descriptor, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600);
        } while (made < 0 && errno == EINTR);
        if (made < 0) close_and_fail(path, errno);
        // Whatever the umask took away, the user's processes open it
        // read-write.
        bool const ready = ::fchmod(made, 0600) == 0;
        int const error = errno;
        (void)::close(made);
        struct stat named {};
        bool const still = ::fstatat(folder_descriptor, image_scratch_directory::lock_file_name, &named,
                                     AT_SYMLINK_NOFOLLOW) == 0 &&
                           is_same_file(named, found);
        if (!ready || !still ||
            ::renameat(folder_descriptor, name.c_str(), folder_descriptor, image_scratch_directory::lock_file_name) !=
                0) {
            int const failure = !ready ? error : errno;
            (void)::unlinkat(folder_descriptor, name.c_str(), 0);
            if (!ready || still) close_and_fail(path, failure);
        }
    }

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
    // The folder that holds it: 0 for the directory's own, others for the
    // private folders renamed away.
    std::size_t folder;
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

// Adds the entry files of the folder but the one named skipped to the
// records, as of the folder of the index.
void add_entries(scratch_folder const& folder, std::size_t index, std::string const& where,
                 std::string_view skipped, std::vector<entry_record>& records) {
    auto const consider = [&](std::string_view name) {
        if (get_extension(name) != image_scratch_directory::entry_extension || name == skipped) return;
        // Only regular files hold scratch bytes; a link or anything else
        // named like an entry is neither counted nor removed.
        std::string owned(name);
        struct stat status {};
        if (::fstatat(folder.get_descriptor(), owned.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode))
            return;
        records.push_back(entry_record{std::move(owned), static_cast<std::int64_t>(status.st_mtim.tv_sec),
                                       static_cast<std::uint64_t>(status.st_size), index});
    };
    if (int const error = list_folder(folder, consider); error != 0)
        throw image_file_error(display_path(where) +
                               ": image_scratch_directory: The directory could not be listed: " +
                               get_system_error_text(error));
}

// The user's private folders that were renamed away in a directory, each
// found by what it holds: a folder of the user's own that keeps everybody
// else out and holds the mark that only private folders are given. Its
// shape alone would take a scratch directory of the user's own nested in
// the shared one for a private folder and remove its entries in use.
struct renamed_private_folders {
    std::unique_ptr<scratch_folder> directory;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<scratch_folder>> folders;
};

// Those of the directory; none where no one else can rename a name in it.
renamed_private_folders find_renamed_private_folders(std::string const& directory) {
    renamed_private_folders found;
    int descriptor;
    do {
        descriptor = ::openat(AT_FDCWD, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return found;
    found.directory = std::make_unique<scratch_folder>(descriptor);
    scratch_folder const& outer = *found.directory;
    struct stat status {};
    if (::fstat(outer.get_descriptor(), &status) != 0 || !lets_others_rename(status)) return found;
    std::string const own = get_private_scratch_folder_name();
    std::vector<std::string> names;
    auto const consider = [&](std::string_view name) {
        if (name == own) return;
        std::string owned(name);
        struct stat named {};
        if (::fstatat(outer.get_descriptor(), owned.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(named.st_mode) && named.st_uid == ::geteuid() && (named.st_mode & 077) == 0)
            names.push_back(std::move(owned));
    };
    // Unlisted, they could not be bounded. A directory that the user may
    // not list (another's drop folder, 1733) holds none that the user
    // could find: the private folder is opened by its name alone.
    int const error = list_folder(outer, consider);
    if (error == EACCES) return found;
    if (error != 0)
        throw image_file_error(display_path(directory) +
                               ": image_scratch_directory: The directory could not be listed: " +
                               get_system_error_text(error));
    for (std::string const& name : names) {
        int inner;
        do {
            inner = ::openat(outer.get_descriptor(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (inner < 0 && errno == EINTR);
        if (inner < 0) continue;
        auto folder = std::make_unique<scratch_folder>(inner);
        struct stat opened {};
        struct stat mark {};
        if (::fstat(folder->get_descriptor(), &opened) == 0 && opened.st_uid == ::geteuid() &&
            (opened.st_mode & 077) == 0 &&
            ::fstatat(folder->get_descriptor(), private_scratch_folder_mark_name, &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(mark.st_mode)) {
            found.names.push_back(name);
            found.folders.push_back(std::move(folder));
        }
    }
    return found;
}

// Removes the renamed folders whose entries are all gone, with their lock
// files and marks; one that holds anything else stays.
void remove_emptied_folders(renamed_private_folders const& renamed, std::vector<entry_record> const& records,
                            std::vector<bool> const& removed) {
    std::vector<bool> kept(renamed.folders.size(), false);
    for (std::size_t r = 0; r < records.size(); ++r)
        if (records[r].folder != 0 && !removed[r]) kept[records[r].folder - 1] = true;
    for (std::size_t k = 0; k < renamed.folders.size(); ++k) {
        if (kept[k]) continue;
        (void)::unlinkat(renamed.folders[k]->get_descriptor(), image_scratch_directory::lock_file_name, 0);
        (void)::unlinkat(renamed.folders[k]->get_descriptor(), private_scratch_folder_mark_name, 0);
        (void)::unlinkat(renamed.directory->get_descriptor(), renamed.names[k].c_str(), AT_REMOVEDIR);
    }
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

    // Where others can rename the private folder away, what it held before
    // is still the user's, on the user's quota: it counts, and goes first.
    renamed_private_folders renamed;
    if (in_private_folder_) renamed = find_renamed_private_folders(path_);
    std::vector<entry_record> records;
    add_entries(folder, 0, folder_path_, entry_name, records);
    for (std::size_t k = 0; k < renamed.folders.size(); ++k)
        add_entries(*renamed.folders[k], k + 1, path_, {}, records);
    auto const folder_of = [&](entry_record const& record) {
        return record.folder == 0 ? folder.get_descriptor() : renamed.folders[record.folder - 1]->get_descriptor();
    };

    std::vector<bool> removed(records.size(), false);
    if (records.empty()) {
        granted = maximum_size_;
    } else {
        std::sort(records.begin(), records.end(), [](entry_record const& a, entry_record const& b) {
            if (a.time != b.time) return a.time < b.time;
            return a.name != b.name ? a.name < b.name : a.folder < b.folder;
        });
        std::uint64_t total = 0;
        for (entry_record const& record : records)
            if (__builtin_add_overflow(total, record.size, &total)) total = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t r = 0; r < records.size(); ++r) {
            entry_record const& record = records[r];
            if (total <= maximum_size_ && size <= maximum_size_ - total) break;
            // A file that could not be removed, or was gone already, still
            // counts.
            removed[r] = ::unlinkat(folder_of(record), record.name.c_str(), 0) == 0;
            if (removed[r]) total -= record.size;
        }
        granted = total >= maximum_size_ ? 0 : maximum_size_ - total;
    }
    if (!renamed.folders.empty()) remove_emptied_folders(renamed, records, removed);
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
