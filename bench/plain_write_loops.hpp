#pragma once
// What the write benchmarks' plain loops share: a whole buffer written to a
// descriptor, a file's bytes read back, and one TIFF page written with plain
// libtiff, with the tags and strips of the library's own pages (strips of
// about 256 KiB, whole rows).

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace nurvel::bench {

inline void write_all(int descriptor, void const* data, std::uint64_t size) {
    auto const* bytes = static_cast<char const*>(data);
    while (size != 0) {
        ssize_t const written = ::write(descriptor, bytes, size);
        if (written <= 0) throw std::runtime_error("write failed");
        bytes += written;
        size -= static_cast<std::uint64_t>(written);
    }
}

inline std::vector<char> read_file(std::string const& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The least a write must do that puts a new file in place of the old one in
// one step (what the library's replacement does, with nothing checked: the
// folder is the writer's own, so nobody else can swap a name in it). The new
// file is made unnamed (O_TMPFILE) in the folder with the old file's
// permission bits (what the umask leaves of them), written by one pwritev,
// linked under a hidden name and renamed over the path; a new path gets its
// link directly. Guarded, it also acts in the one folder it opened, and
// keeps the ACL: the old file is found to have none, and the one a folder's
// default ACL gave the new file is removed. The writing is the caller's: it
// writes the file's bytes to the descriptor given and answers the system
// calls it made. Answers the system calls made in all.
template <typename writing_type>
int write_replacing_plainly(std::string const& folder_path, std::string const& name, bool guarded,
                            writing_type const& write_bytes) {
    int calls = 0;
    int folder = AT_FDCWD;
    std::string const prefix = guarded ? std::string() : folder_path + "/";
    if (guarded) {
        folder = ::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ++calls;
        if (folder < 0) throw std::runtime_error("open of the folder failed");
    }
    std::string const target = prefix + name;
    struct stat old {};
    bool const replaces = ::fstatat(folder, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    ++calls;
    if (!replaces && errno != ENOENT) throw std::runtime_error("fstatat failed");
    mode_t const mode = replaces ? old.st_mode & 0777 : 0666;
    int const file = ::openat(folder, guarded ? "." : folder_path.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    ++calls;
    if (file < 0) throw std::runtime_error("O_TMPFILE failed");
    if (guarded) {
        char path[48];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d/", folder);
        std::string const old_path = path + name;
        if (replaces && ::lgetxattr(old_path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0)
            throw std::runtime_error("the old file has an ACL, which this loop does not copy");
        (void)::fremovexattr(file, "system.posix_acl_access");
        calls += replaces ? 2 : 1;
    }
    calls += write_bytes(file);
    char source[32];
    std::snprintf(source, sizeof source, "/proc/self/fd/%d", file);
    if (replaces) {
        std::string const hidden = prefix + "." + name + ".floor.partial";
        if (::linkat(AT_FDCWD, source, folder, hidden.c_str(), AT_SYMLINK_FOLLOW) != 0 ||
            ::renameat(folder, hidden.c_str(), folder, target.c_str()) != 0)
            throw std::runtime_error("linkat or renameat failed");
        calls += 2;
    } else {
        if (::linkat(AT_FDCWD, source, folder, target.c_str(), AT_SYMLINK_FOLLOW) != 0)
            throw std::runtime_error("linkat failed");
        ++calls;
    }
    ::close(file);
    ++calls;
    if (guarded) {
        ::close(folder);
        ++calls;
    }
    return calls;
}

// Writes the parts to the descriptor from offset 0 in one pwritev, or more
// where one writes less than all; answers the calls made.
inline int write_parts(int descriptor, iovec const* parts, int count) {
    std::uint64_t size = 0;
    for (int i = 0; i < count; ++i) size += parts[i].iov_len;
    int calls = 0;
    for (std::uint64_t done = 0; done < size;) {
        iovec left[8];
        int left_count = 0;
        std::uint64_t at = 0;
        for (int i = 0; i < count && left_count < 8; ++i) {
            std::uint64_t const end = at + parts[i].iov_len;
            if (end > done) {
                std::uint64_t const skip = done > at ? done - at : 0;
                left[left_count++] = {static_cast<char*>(parts[i].iov_base) + skip, parts[i].iov_len - skip};
            }
            at = end;
        }
        ssize_t const written = ::pwritev(descriptor, left, left_count, static_cast<off_t>(done));
        ++calls;
        if (written <= 0) throw std::runtime_error("pwritev failed");
        done += static_cast<std::uint64_t>(written);
    }
    return calls;
}

// One page of height x width samples of the given bytes, signed integers
// LZW-compressed or floating-point ones uncompressed, then its directory.
inline void write_tiff_page_plainly(TIFF* tiff, char const* data, std::uint64_t height, std::uint64_t width,
                                    std::uint64_t sample_bytes, bool lzw_integers) {
    constexpr std::uint64_t strip_bytes = 262144;
    std::uint64_t const row_bytes = width * sample_bytes;
    std::uint64_t const rows_per_strip = row_bytes > strip_bytes ? 1 : strip_bytes / row_bytes;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8 * sample_bytes));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, lzw_integers ? SAMPLEFORMAT_INT : SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, lzw_integers ? COMPRESSION_LZW : COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(rows_per_strip));
    for (std::uint64_t row = 0, strip = 0; row < height; row += rows_per_strip, ++strip) {
        std::uint64_t const size = std::min(rows_per_strip, height - row) * row_bytes;
        if (TIFFWriteEncodedStrip(tiff, static_cast<std::uint32_t>(strip), const_cast<char*>(data + row * row_bytes),
                                  static_cast<tmsize_t>(size)) != static_cast<tmsize_t>(size))
            throw std::runtime_error("TIFFWriteEncodedStrip failed");
    }
    if (TIFFWriteDirectory(tiff) != 1) throw std::runtime_error("TIFFWriteDirectory failed");
}

}  // namespace nurvel::bench
