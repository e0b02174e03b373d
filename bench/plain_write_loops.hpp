#pragma once
// What the write benchmarks' plain loops share: a whole buffer written to a
// descriptor, a file's bytes read back, and one TIFF page written with plain
// libtiff, with the tags and strips of the library's own pages (strips of
// about 256 KiB, whole rows).

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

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
