#include <nurvel/image_file_probe.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "io/probed_image_file.hpp"

namespace nurvel {
namespace {

// Boost's rules, not std::filesystem's: a file named ".eer" has the
// extension ".eer", which is how the detectors' files are told apart. Worked
// out on the text, as Boost does it on a POSIX path: the name after the last
// separator ("." when the path ends in one), nothing for "." and "..", and
// otherwise from the name's last dot on. Every read probes a path, and
// building a Boost path for it cost more than scoring the formats.
std::string get_lower_case_extension(std::string const& path) {
    std::string_view const text(path);
    std::size_t const separator = text.rfind('/');
    std::string_view const name = separator == std::string_view::npos ? text : text.substr(separator + 1);
    if (name.empty() || name == "." || name == "..") return {};
    std::size_t const dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string extension(name.substr(dot));
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

// A file's first bytes, read through its descriptor where the probe holds
// them itself; read where they cost no clearing, and then kept at their
// count.
void read_leading_bytes(int descriptor, std::vector<unsigned char>& bytes) {
    std::array<std::byte, image_file_probe::max_leading_bytes> read;
    std::uint64_t const count = read_first_bytes(descriptor, read);
    auto const* const first = reinterpret_cast<unsigned char const*>(read.data());
    bytes.assign(first, first + count);
}

// Opens the path as the selector's probe does: false when it can't be
// opened; otherwise the file, or null, with the leading bytes read through
// the descriptor, which is then closed, where the file's size could not be
// had.
// A file to be replaced is opened only where its leading bytes are asked
// for: its status and permissions alone, the writer's replacement asks of
// the name itself, in fewer calls than an open, its look and its close.
bool open_for_probe(std::string const& path, bool to_be_read, std::shared_ptr<probed_image_file const>& file,
                    std::vector<unsigned char>& bytes, file_value_placement const* placement = nullptr,
                    bool read_leading = true) {
    if (!to_be_read && !read_leading) return false;
    // What a writer replaces is the name's own file: the writer is told
    // whether it opened that (opened_at_name), and needs no look of its own.
    bool const at_name = !to_be_read;
    int descriptor = open_file_for_reading(path, !at_name);
    bool const followed = !at_name || (descriptor < 0 && errno == ELOOP);
    if (at_name && followed) descriptor = open_file_for_reading(path);
    if (descriptor < 0) return false;
    try {
        file = probed_image_file::adopt(descriptor, to_be_read, !followed, placement);
        if (file == nullptr) read_leading_bytes(descriptor, bytes);
    } catch (...) {
        if (file == nullptr) (void)::close(descriptor);
        throw;
    }
    if (file == nullptr) (void)::close(descriptor);
    return true;
}

}  // namespace

// The file is closed before the probe is handed out: a probe holds none.
image_file_probe::image_file_probe(std::string path) : path_(std::move(path)) {
    extension_ = get_lower_case_extension(path_);
    int const descriptor = open_file_for_reading(path_);
    if (descriptor < 0) return;
    exists_ = true;
    try {
        read_leading_bytes(descriptor, own_bytes_);
    } catch (...) {
        (void)::close(descriptor);
        throw;
    }
    (void)::close(descriptor);
    leading_bytes_ = own_bytes_;
}

// A lending probe is never moved from (its owner can't be), so the bytes
// moved are the source's own.
image_file_probe::image_file_probe(image_file_probe&& other) noexcept
    : path_(std::move(other.path_)),
      extension_(std::move(other.extension_)),
      own_bytes_(std::move(other.own_bytes_)),
      leading_bytes_(own_bytes_),
      exists_(other.exists_) {
    other.path_.clear();
    other.extension_.clear();
    other.own_bytes_.clear();
    other.leading_bytes_ = {};
}

image_file_probe& image_file_probe::operator=(image_file_probe&& other) noexcept {
    if (this != &other) {
        path_ = std::move(other.path_);
        extension_ = std::move(other.extension_);
        own_bytes_ = std::move(other.own_bytes_);
        leading_bytes_ = own_bytes_;
        exists_ = other.exists_;
        lent_file_ = nullptr;
        other.path_.clear();
        other.extension_.clear();
        other.own_bytes_.clear();
        other.leading_bytes_ = {};
    }
    return *this;
}

opened_image_file_probe::opened_image_file_probe(std::string path, bool to_be_read, bool read_leading_bytes) {
    name(std::move(path));
    probe_.exists_ = open_for_probe(probe_.path_, to_be_read, file_, probe_.own_bytes_, nullptr, read_leading_bytes);
    probe_.leading_bytes_ = file_ != nullptr ? file_->get_leading_bytes() : probe_.own_bytes_;
}

void opened_image_file_probe::open_to_read(file_value_placement const* placement) {
    probe_.exists_ = open_for_probe(probe_.path_, true, file_, probe_.own_bytes_, placement);
    probe_.leading_bytes_ = file_ != nullptr ? file_->get_leading_bytes() : probe_.own_bytes_;
}

opened_image_file_probe::opened_image_file_probe(std::string path, std::shared_ptr<probed_image_file const> file)
    : file_(std::move(file)) {
    name(std::move(path));
    probe_.exists_ = true;
    probe_.leading_bytes_ = file_->get_leading_bytes();
}

void opened_image_file_probe::name(std::string path) {
    probe_.path_ = std::move(path);
    probe_.extension_ = get_lower_case_extension(probe_.path_);
    probe_.lent_file_ = &file_;
}

}  // namespace nurvel
