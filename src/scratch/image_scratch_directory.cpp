#include "scratch/image_scratch_directory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <nurvel/exceptions.hpp>

#include "core/system_error_text.hpp"
#include "scratch/mapped_file_image_scratch_storage.hpp"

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

// Holds the record lock on the lock file, opened and taken by the
// constructor, released and closed by the destructor.
class directory_lock {
public:
    explicit directory_lock(std::string const& path) {
        // Created when missing, never truncated; a planted link is not
        // followed.
        do {
            descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (descriptor_ < 0 && errno == EINTR);
        if (descriptor_ < 0) fail(path, errno);
        // Waits without a time limit for the other processes.
        if (fcntl_retrying(descriptor_, F_SETLKW, F_WRLCK) != 0) {
            int const error = errno;
            (void)::close(descriptor_);
            fail(path, error);
        }
    }
    directory_lock(directory_lock const&) = delete;
    directory_lock& operator=(directory_lock const&) = delete;
    ~directory_lock() {
        (void)fcntl_retrying(descriptor_, F_SETLK, F_UNLCK);
        (void)::close(descriptor_);
    }

private:
    [[noreturn]] static void fail(std::string const& path, int error) {
        throw image_file_error(path + ": image_scratch_directory: The directory could not be locked: " +
                               get_system_error_text(error));
    }

    int descriptor_ = -1;
};

// The extension of a path's last component, from its last dot, as
// path::extension gives it, without the comparisons it makes inside.
std::string_view get_extension(std::string const& path) noexcept {
    std::string_view const name = std::string_view(path).substr(path.rfind('/') + 1);
    if (name == "." || name == "..") return {};
    std::size_t const dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

struct entry_record {
    filesystem::path path;
    std::int64_t time;
    std::uint64_t size;
};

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
        throw image_file_error(path_ + ": image_scratch_directory: The directory could not be created.");
}

std::string image_scratch_directory::get_entry_path(std::uint64_t identity) const {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(identity));
    return (filesystem::path(path_) / (std::string(name) + entry_extension)).string();
}

std::shared_ptr<image_scratch_storage> image_scratch_directory::try_create_storage(std::uint64_t identity,
                                                                                   std::uint64_t size,
                                                                                   std::uint64_t& granted) {
    filesystem::path const entry_path = get_entry_path(identity);
    // The mutex is taken first and released last.
    std::lock_guard const process_lock(get_process_mutex());
    directory_lock const lock((filesystem::path(path_) / lock_file_name).string());

    // Paths are told apart by their text: Boost's path comparison is
    // noexcept yet allocates (so does path::extension, through it), and the
    // paths listed and the entry path are both the directory's path joined
    // with a name.
    std::vector<entry_record> records;
    {
        auto const consider = [&](filesystem::path const& path) {
            if (get_extension(path.native()) != entry_extension || path.native() == entry_path.native()) return;
            // Only regular files hold scratch bytes; a link or anything else
            // named like an entry is neither counted nor removed.
            boost::system::error_code entry_error;
            if (!filesystem::is_regular_file(filesystem::symlink_status(path, entry_error)) || entry_error) return;
            std::uint64_t const bytes = filesystem::file_size(path, entry_error);
            if (entry_error) return;
            std::time_t const time = filesystem::last_write_time(path, entry_error);
            if (entry_error) return;
            records.push_back(entry_record{path, static_cast<std::int64_t>(time), bytes});
        };
        // The throwing forms of the listing, for the reason above.
        try {
            for (filesystem::directory_iterator entry(path_), end; entry != end; ++entry) consider(entry->path());
        } catch (filesystem::filesystem_error const& error) {
            throw image_file_error(path_ + ": image_scratch_directory: The directory could not be listed: " +
                                   error.code().message());
        }
    }

    if (records.empty()) {
        granted = maximum_size_;
    } else {
        std::sort(records.begin(), records.end(), [](entry_record const& a, entry_record const& b) {
            return a.time != b.time ? a.time < b.time : a.path.native() < b.path.native();
        });
        std::uint64_t total = 0;
        for (entry_record const& record : records)
            if (__builtin_add_overflow(total, record.size, &total)) total = std::numeric_limits<std::uint64_t>::max();
        for (entry_record const& record : records) {
            if (total <= maximum_size_ && size <= maximum_size_ - total) break;
            boost::system::error_code remove_error;
            // A file that could not be removed, or was gone already, still
            // counts.
            if (filesystem::remove(record.path, remove_error) && !remove_error) total -= record.size;
        }
        granted = total >= maximum_size_ ? 0 : maximum_size_ - total;
    }
    if (granted < size) return nullptr;

    // Named after its identity, the file holds that layout, or is laid out
    // anew when no other process maps it.
    scratch_file_previous previous;
    std::shared_ptr<image_scratch_storage> storage = create_mapped_file_image_scratch_storage(
        entry_path.string(), size, scratch_file_origin::shared_directory, &identity, previous);
    // Files in use move to the back of the eviction order.
    boost::system::error_code ignored;
    filesystem::last_write_time(entry_path, std::time(nullptr), ignored);
    return storage;
}

}  // namespace nurvel
