#pragma once
// What a file format looks at before it reads or creates a file: the path,
// its lower-cased extension, the file's first bytes and whether the file
// could be opened for reading (opened without waiting, so a FIFO or a
// device "exists" too; only a regular file's bytes are read). Taken once,
// when the probe is made; a probe
// is a plain value and holds no file open. (The library's read-format
// selectors keep the file they probed open beside their probe, so that their
// formats read the very file whose bytes were scored, even when another file
// has since been renamed over the path.)

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nurvel/export.hpp>

namespace nurvel {

class probed_image_file;
class opened_image_file_probe;

class NURVEL_API image_file_probe {
public:
    static constexpr std::uint64_t max_leading_bytes = 4096;

    // A missing or unreadable file is reported by exists() alone.
    explicit image_file_probe(std::string path);

    // A copy holds its own bytes, and lends no file.
    image_file_probe(image_file_probe const& other)
        : path_(other.path_),
          extension_(other.extension_),
          own_bytes_(other.leading_bytes_.begin(), other.leading_bytes_.end()),
          leading_bytes_(own_bytes_),
          exists_(other.exists_) {}
    // The source is left with an empty path and extension, and no bytes.
    image_file_probe(image_file_probe&& other) noexcept;
    image_file_probe& operator=(image_file_probe const& other) {
        if (this != &other) *this = image_file_probe(other);
        return *this;
    }
    image_file_probe& operator=(image_file_probe&& other) noexcept;
    ~image_file_probe() = default;

    std::string const& get_path() const noexcept { return path_; }
    // With its dot (".mrc", ".eer"); empty when the path has none.
    std::string const& get_extension() const noexcept { return extension_; }
    // Valid while the probe lives and is not assigned to.
    std::span<unsigned char const> get_leading_bytes() const noexcept { return leading_bytes_; }
    bool exists() const noexcept { return exists_; }

private:
    friend class opened_image_file_probe;
    friend std::shared_ptr<probed_image_file const> const& get_probed_file(image_file_probe const& probe) noexcept;

    // Filled by the selector's probe, which lends its file by address to the
    // format that opens the probe; copies and moves lend nothing.
    image_file_probe() = default;

    std::string path_;
    std::string extension_;
    // The leading bytes, where the probe holds them itself; a lending probe
    // views those of its file instead.
    std::vector<unsigned char> own_bytes_;
    std::span<unsigned char const> leading_bytes_;
    bool exists_ = false;
    std::shared_ptr<probed_image_file const> const* lent_file_ = nullptr;
};

}  // namespace nurvel
