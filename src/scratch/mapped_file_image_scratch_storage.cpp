// Scratch storage in a read-write shared mapping of a whole file.

#include "scratch/mapped_file_image_scratch_storage.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nurvel/exceptions.hpp>

#include "formats/memory_mapping/image_file_mapping.hpp"

namespace nurvel {
namespace {

class mapped_file_image_scratch_storage final : public image_scratch_storage {
public:
    explicit mapped_file_image_scratch_storage(image_file_mapping mapping) noexcept : mapping_(std::move(mapping)) {}

    // Every byte written through the shared mapping belongs to the file: the
    // system writes it back without a flush.
    ~mapped_file_image_scratch_storage() override = default;

    unsigned char* get_data() override { return reinterpret_cast<unsigned char*>(mapping_.get_data()); }
    unsigned char const* get_data() const override {
        return reinterpret_cast<unsigned char const*>(mapping_.get_data());
    }
    std::uint64_t get_size() const override { return mapping_.get_size(); }

private:
    image_file_mapping mapping_;
};

std::string get_system_text(int error) { return std::generic_category().message(error); }

void close_quietly(int descriptor) noexcept { (void)::close(descriptor); }

}  // namespace

std::shared_ptr<image_scratch_storage> create_mapped_file_image_scratch_storage(std::string const& path,
                                                                                std::uint64_t size,
                                                                                std::uint64_t& previous_size,
                                                                                scratch_file_origin origin) {
    std::string const prefix = path + ": create_mapped_file_image_scratch_storage: ";
    if (size == 0) throw image_file_error(prefix + "A file of no bytes can not be mapped.");

    // In a shared directory, opening the last component without following a
    // link, and mapping the very file checked here, keeps a planted link
    // from being written through. Non-blocking so that a FIFO does not hold
    // the open up.
    bool const shared = origin == scratch_file_origin::shared_directory;
    int const flags = O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC | (shared ? O_NOFOLLOW : 0);
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), flags, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        if (errno == ELOOP || errno == EISDIR)
            throw image_file_error(prefix + "The path names something other than a regular file.");
        throw image_file_error(prefix + "The file could not be created.");
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        int const error = errno;
        close_quietly(descriptor);
        throw image_file_error(prefix + "The file could not be sized: " + get_system_text(error));
    }
    if (!S_ISREG(status.st_mode)) {
        close_quietly(descriptor);
        throw image_file_error(prefix + "The path names something other than a regular file.");
    }
    // A hard link planted at the entry's name would have the scratch write
    // into a file that its owner keeps under another name.
    if (shared && status.st_nlink != 1) {
        close_quietly(descriptor);
        throw image_file_error(prefix + "The file has another name (a hard link) and is not written through.");
    }
    std::uint64_t const old_size = static_cast<std::uint64_t>(status.st_size);

    auto const fail_sizing = [&](int error) {
        close_quietly(descriptor);
        throw image_file_error(prefix + "The file could not be sized: " + get_system_text(error));
    };
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) fail_sizing(EFBIG);
    int result;
    do {
        result = ::ftruncate(descriptor, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0) fail_sizing(errno);
    // A sparse file gets its blocks only when the mapping is written, and a
    // full disk then kills whoever writes with SIGBUS. Reserving them now
    // turns that into an error here; the bytes already there are kept.
    do {
        result = ::fallocate(descriptor, 0, 0, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        int const error = errno;
        // Give back what this call added, keeping what the file held.
        (void)::ftruncate(descriptor, static_cast<off_t>(std::min(old_size, size)));
        fail_sizing(error);
    }

    image_file_mapping mapping(path, descriptor, 1);
    previous_size = old_size;
    return std::make_shared<mapped_file_image_scratch_storage>(std::move(mapping));
}

std::shared_ptr<image_scratch_storage> create_mapped_file_image_scratch_storage(std::string const& path,
                                                                                std::uint64_t size) {
    std::uint64_t previous_size;
    return create_mapped_file_image_scratch_storage(path, size, previous_size, scratch_file_origin::caller);
}

}  // namespace nurvel
