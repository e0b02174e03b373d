#include <nurvel/image_file_probe.hpp>

#include <cctype>
#include <fstream>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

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

// Leaves the bytes empty and answers false when the file does not open.
bool read_leading_bytes(std::string const& path, std::vector<unsigned char>& bytes) {
    std::ifstream stream(path, std::ios::in | std::ios::binary);
    if (!stream.is_open()) return false;
    bytes.resize(image_file_probe::max_leading_bytes);
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(stream.gcount()));
    // The file was only read: a failure to close it loses nothing.
    try {
        stream.close();
    } catch (...) {
    }
    return true;
}

}  // namespace

image_file_probe::image_file_probe(std::string path) : path_(std::move(path)) {
    extension_ = get_lower_case_extension(path_);
    exists_ = read_leading_bytes(path_, leading_bytes_);
}

image_file_probe::image_file_probe(image_file_probe&& other) noexcept
    : path_(std::move(other.path_)),
      extension_(std::move(other.extension_)),
      leading_bytes_(std::move(other.leading_bytes_)),
      exists_(other.exists_) {
    other.path_.clear();
    other.extension_.clear();
}

image_file_probe& image_file_probe::operator=(image_file_probe&& other) noexcept {
    if (this != &other) {
        path_ = std::move(other.path_);
        extension_ = std::move(other.extension_);
        leading_bytes_ = std::move(other.leading_bytes_);
        exists_ = other.exists_;
        other.path_.clear();
        other.extension_.clear();
        other.leading_bytes_.clear();
    }
    return *this;
}

}  // namespace nurvel
