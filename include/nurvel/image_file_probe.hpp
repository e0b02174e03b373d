#pragma once
// What a file format looks at before it reads or creates a file: the path,
// its lower-cased extension, the file's first bytes and whether the file
// could be opened. Taken once, when the probe is made. The file stays open
// while the probe (or a copy) lives, so that the library's formats read the
// very file whose bytes were scored, even when another file has since been
// renamed over the path.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nurvel/export.hpp>

namespace nurvel {

class probed_image_file;

class NURVEL_API image_file_probe {
public:
    static constexpr std::uint64_t max_leading_bytes = 4096;

    // A missing or unreadable file is reported by exists() alone.
    explicit image_file_probe(std::string path);

    image_file_probe(image_file_probe const&) = default;
    // The source is left with an empty path and extension, no bytes and no
    // open file.
    image_file_probe(image_file_probe&& other) noexcept;
    image_file_probe& operator=(image_file_probe const&) = default;
    image_file_probe& operator=(image_file_probe&& other) noexcept;
    ~image_file_probe() = default;

    std::string const& get_path() const noexcept { return path_; }
    // With its dot (".mrc", ".eer"); empty when the path has none.
    std::string const& get_extension() const noexcept { return extension_; }
    // Valid while the probe lives and is not assigned to.
    std::span<unsigned char const> get_leading_bytes() const noexcept { return leading_bytes_; }
    bool exists() const noexcept { return exists_; }

private:
    friend std::shared_ptr<probed_image_file const> const& get_probed_file(image_file_probe const& probe) noexcept;

    std::string path_;
    std::string extension_;
    std::vector<unsigned char> leading_bytes_;
    bool exists_ = false;
    // Shared by the copies of the probe and the readers made from it.
    std::shared_ptr<probed_image_file const> file_;
};

}  // namespace nurvel
