#include <nurvel/image_file_probe.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <utility>

#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "io/probed_image_file.hpp"

namespace nurvel {
namespace {

// Boost's rules, not std::filesystem's: a file named ".eer" has the
// extension ".eer", which is how the detectors' files are told apart.
std::string get_lower_case_extension(std::string const& path) {
    std::string extension;
    try {
        extension = boost::filesystem::path(path).extension().string();
    } catch (boost::filesystem::filesystem_error const&) {
        return {};
    }
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

// A read that fails part way keeps what it delivered, and one that fails
// at once (a folder) keeps no bytes. A pipe has no place to read at, and is
// read from where it stands. The bytes are read where they cost no clearing
// and then kept at their count.
void read_leading_bytes(int descriptor, probed_image_file const* file, std::vector<unsigned char>& bytes) {
    std::array<unsigned char, image_file_probe::max_leading_bytes> read;
    auto const place = std::as_writable_bytes(std::span<unsigned char>(read));
    std::int64_t count = file != nullptr ? file->read_at(0, place) : read_file_at(descriptor, 0, place);
    if (count < 0 && errno == ESPIPE) {
        count = 0;
        while (static_cast<std::size_t>(count) < read.size()) {
            ssize_t const got = ::read(descriptor, read.data() + count, read.size() - static_cast<std::size_t>(count));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            count += got;
        }
    }
    if (count > 0) bytes.assign(read.begin(), read.begin() + count);
}

}  // namespace

image_file_probe::image_file_probe(std::string path) : path_(std::move(path)) {
    extension_ = get_lower_case_extension(path_);
    int const descriptor = open_file_for_reading(path_);
    if (descriptor < 0) return;
    exists_ = true;
    // Without a status to tell the file by, the bytes are still read, and a
    // format opens the path again.
    try {
        file_ = probed_image_file::adopt(descriptor);
        read_leading_bytes(descriptor, file_.get(), leading_bytes_);
    } catch (...) {
        if (file_ == nullptr) (void)::close(descriptor);
        throw;
    }
    if (file_ == nullptr) (void)::close(descriptor);
}

image_file_probe::image_file_probe(image_file_probe&& other) noexcept
    : path_(std::move(other.path_)),
      extension_(std::move(other.extension_)),
      leading_bytes_(std::move(other.leading_bytes_)),
      exists_(other.exists_),
      file_(std::move(other.file_)) {
    other.path_.clear();
    other.extension_.clear();
}

image_file_probe& image_file_probe::operator=(image_file_probe&& other) noexcept {
    if (this != &other) {
        path_ = std::move(other.path_);
        extension_ = std::move(other.extension_);
        leading_bytes_ = std::move(other.leading_bytes_);
        exists_ = other.exists_;
        file_ = std::move(other.file_);
        other.path_.clear();
        other.extension_.clear();
        other.leading_bytes_.clear();
    }
    return *this;
}

}  // namespace nurvel
