/*
 * Maps whole files into memory, shared with the file, and creates files to be mapped or written.
 * The constructors that open or receive a file end in map_region, which calls mmap and records the
 * address and size; release undoes whatever has been set so far and serves the destructor, the
 * move assignment and the failure paths. Files are created only for a size above 0. System error
 * numbers are copied before a cleanup that could change them.
 */
#include "formats/memory_mapping/image_file_mapping.hpp"

#include <cerrno>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nurvel/exceptions.hpp>

#include "core/aligned_memory.hpp"
#include "core/blocked_file_size_signal.hpp"
#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"

namespace nurvel {
namespace {

constexpr char const unmapped[] = ": image_file_mapping: The file could not be mapped.";


int open_retrying(char const* path, int flags) noexcept {
    int descriptor;
    do {
        descriptor = ::open(path, flags | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

void close_quietly(int descriptor) noexcept {
    // A close interrupted by a signal has still released the descriptor on
    // Linux, so it is not repeated.
    if (descriptor >= 0) (void)::close(descriptor);
}

}  // namespace

image_file_mapping::image_file_mapping(std::string path, std::int32_t mode) : path_(std::move(path)) {
    bool const writable = mode == 1;
    descriptor_ = open_retrying(path_.c_str(), writable ? O_RDWR : O_RDONLY);
    if (descriptor_ < 0) {
        throw image_file_error(give_system_reason(path_ + unmapped, errno));
    }
    map(writable);
}

// The destructor does not run for a constructor that throws, so map and map_region call release
// themselves before each throw, which closes the descriptor taken over here.
image_file_mapping::image_file_mapping(std::string path, int descriptor, std::int32_t mode)
    : path_(std::move(path)), descriptor_(descriptor) {
    map(mode == 1);
}

// descriptor_ stays -1, so release closes nothing itself and only gives up its share of the probed
// file. The size comes from the probe, with no new fstat.
image_file_mapping::image_file_mapping(std::string path, std::shared_ptr<probed_image_file const> file)
    : path_(std::move(path)), file_(std::move(file)) {
    map_region(file_->get_size(), false);
}

std::shared_ptr<probed_image_file const> take_probed_file_to_read(image_file_probe const& probe) {
    std::shared_ptr<probed_image_file const> file = take_probed_file(probe);
    if (file == nullptr)
        throw image_file_error(give_system_reason(probe.get_path() + unmapped, errno));
    return file;
}

void image_file_mapping::map(bool writable) {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) {
        int const error = errno;
        release();
        throw image_file_error(give_system_reason(path_ + unmapped, error));
    }
    map_region(static_cast<std::uint64_t>(status.st_size), writable);
}

void image_file_mapping::map_region(std::uint64_t size, bool writable) {
    // mmap refuses a length of 0, so an empty file gets a message of its own.
    if (size == 0) {
        release();
        throw image_file_error(display_path(path_) + ": image_file_mapping: The file is empty.");
    }
    int const descriptor = file_ != nullptr ? file_->get_descriptor() : descriptor_;
    void* const data = ::mmap(nullptr, static_cast<std::size_t>(size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                              MAP_SHARED, descriptor, 0);
    if (data == MAP_FAILED) {
        int const error = errno;
        release();
        throw image_file_error(give_system_reason(path_ + unmapped, error));
    }
    // Set only once mmap has succeeded, so that release finds a null address on the failure paths
    // and skips munmap.
    data_ = static_cast<std::byte*>(data);
    size_ = size;
}

// The source is left with a null address and the descriptor -1, so its destructor unmaps and
// closes nothing.
image_file_mapping::image_file_mapping(image_file_mapping&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

image_file_mapping& image_file_mapping::operator=(image_file_mapping&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

image_file_mapping::~image_file_mapping() { release(); }

// May run more than once: each field goes back to its empty value, so a second call finds nothing
// to unmap or close. munmap comes before size_ is cleared because it needs the length.
void image_file_mapping::release() noexcept {
    if (data_ != nullptr) (void)::munmap(data_, static_cast<std::size_t>(size_));
    data_ = nullptr;
    size_ = 0;
    close_quietly(descriptor_);
    descriptor_ = -1;
    file_.reset();
}

void image_file_mapping::flush() const {
    if (::msync(data_, static_cast<std::size_t>(size_), MS_ASYNC) != 0) {
        throw image_file_error(display_path(path_) + ": image_file_mapping: The mapping could not be flushed.");
    }
}

// The range is rounded inward, so pages shared with neighbouring bytes stay mapped. With 4096-byte
// pages and a file of 10000 bytes, offset 100 and size 9000 drop the bytes from 4096 up to 8192;
// size 9900 reaches the file's end and drops up to 12288, the end of the last page.
void image_file_mapping::drop_pages(std::uint64_t offset, std::uint64_t size) const noexcept {
    if (offset >= size_) return;
    std::uint64_t const page = get_page_size();
    // Compared by subtraction, since offset + size could wrap for a huge size; the return above
    // keeps the difference from going below 0.
    std::uint64_t const end = size_ - offset <= size ? size_ : offset + size;
    // The mapping begins on a page; its last page ends with it.
    std::uint64_t const first = (offset + page - 1) & ~(page - 1);
    std::uint64_t const last = end == size_ ? (end + page - 1) & ~(page - 1) : end & ~(page - 1);
    // A range inside one page rounds to an end before its start, and the length would wrap: offset
    // 100 and size 200 give 4096 and 0.
    if (first >= last) return;
    (void)::madvise(data_ + first, static_cast<std::size_t>(last - first), MADV_DONTNEED);
}

namespace {

std::string make_zero_size_message(std::string const& path) {
    return display_path(path) + ": create_image_file: A file of no bytes can not be mapped.";
}

std::string make_creation_failure_message(std::string const& path, std::string_view why) {
    return give_reason(display_path(path) + ": create_image_file: The file could not be created.", why);
}

// Gives an open file its size. A sparse file gets its blocks only when it is
// written, and a full disk then raises SIGBUS in whoever writes a mapping of
// it: reserving the blocks now turns that into an error here. A file written
// by pwrite learns of a full disk from the write that finds it, and is not
// reserved: on ext4, writing into reserved blocks costs as much again.
void size_image_file(int descriptor, std::string const& path, std::uint64_t size, bool reserve) {
    std::string const sizing_failed = display_path(path) + ": create_image_file: The file could not be sized.";
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        throw image_file_error(give_system_reason(sizing_failed, EFBIG));
    // A file-size limit fails the sizing rather than ending the process.
    blocked_file_size_signal const blocked;
    int result;
    do {
        result = ::ftruncate(descriptor, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        int const error = errno;
        blocked.take_back(error);
        throw image_file_error(give_system_reason(sizing_failed, error));
    }
    if (!reserve) return;
    // The length is already set, so mode 0 only allocates blocks inside it, and where the file
    // system can't do so the file keeps its size.
    do {
        result = ::fallocate(descriptor, 0, 0, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    int const fallocate_error = result != 0 ? errno : 0;
    blocked.take_back(fallocate_error);
    // File systems that can't reserve blocks keep the file sparse.
    if (fallocate_error != 0 && fallocate_error != EOPNOTSUPP && fallocate_error != ENOSYS) {
        // Give back what a partial reservation took; the file is left empty.
        (void)::ftruncate(descriptor, 0);
        throw image_file_error(give_system_reason(sizing_failed, fallocate_error));
    }
}

}  // namespace

// The size is checked before the open, whose O_TRUNC empties an existing file, so a size of 0
// leaves that file as it was. After a failed sizing the file stays at the path, its old contents
// gone.
void create_image_file(std::string const& path, std::uint64_t size) {
    if (size == 0) throw image_file_error(make_zero_size_message(path));

    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) throw image_file_error(make_creation_failure_message(path, get_system_error_text(errno)));
    try {
        size_image_file(descriptor, path, size, true);
    } catch (...) {
        // Nothing owns this plain descriptor, so it is closed by hand both here and after success.
        close_quietly(descriptor);
        throw;
    }
    close_quietly(descriptor);
}

// Raises std::system_error without a path and leaves the descriptor open, so naming the file and
// closing it stay with the caller.
void size_replacing_image_file(int descriptor, std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        throw std::system_error(EFBIG, std::generic_category());
    blocked_file_size_signal const blocked;
    int result;
    do {
        result = ::ftruncate(descriptor, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        int const error = errno;
        blocked.take_back(error);
        throw std::system_error(error, std::generic_category());
    }
}

image_file_replacement create_replacing_image_file(std::string const& path, std::uint64_t size,
                                                   probed_image_file const* old, bool size_now,
                                                   file_system_calls& calls) {
    if (size == 0) throw image_file_error(make_zero_size_message(path));
    // An optional lets the construction stand inside the try while the object outlives it. Only
    // std::system_error is reworded; other exceptions pass through.
    std::optional<image_file_replacement> replacement;
    try {
        replacement.emplace(path, old, calls);
    } catch (std::system_error const& error) {
        throw image_file_error(make_creation_failure_message(path, error.code().message()));
    }
    // A refused size removes the new file with the replacement.
    if (size_now) size_image_file(replacement->get_descriptor(), path, size, false);
    return std::move(*replacement);
}

}  // namespace nurvel
