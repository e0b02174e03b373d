#pragma once
// TIFF files for the tests: written through libtiff itself with the layout,
// compression and byte order asked for, or put together byte by byte for
// the files that libtiff would refuse to write; and the tags of a written
// file's first directory, read straight from its bytes.

#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nurvel/numerical_type.hpp>

#include "formats/file_test_support.hpp"

namespace nurvel::tiff_test {

using bytes_t = std::vector<unsigned char>;

// Every type a TIFF page can hold, as the library maps them.
inline std::vector<numerical_type> const storable_types = {
    numerical_type::int8,    numerical_type::uint8,   numerical_type::int16,         numerical_type::uint16,
    numerical_type::int32,   numerical_type::uint32,  numerical_type::int64,         numerical_type::uint64,
    numerical_type::float16, numerical_type::float32, numerical_type::float64,       numerical_type::complex_float32,
    numerical_type::complex_float64,
};

inline std::uint16_t sample_format_of(numerical_type type) {
    switch (type) {
        case numerical_type::int8:
        case numerical_type::int16:
        case numerical_type::int32:
        case numerical_type::int64: return SAMPLEFORMAT_INT;
        case numerical_type::float16:
        case numerical_type::float32:
        case numerical_type::float64: return SAMPLEFORMAT_IEEEFP;
        case numerical_type::complex_float32:
        case numerical_type::complex_float64: return SAMPLEFORMAT_COMPLEXIEEEFP;
        default: return SAMPLEFORMAT_UINT;
    }
}

inline bool is_floating(numerical_type type) { return sample_format_of(type) >= SAMPLEFORMAT_IEEEFP; }

// Bytes of count values; floating-point values are finite and not zero, so
// that every bit pattern read back is a value and not a NaN's payload.
inline bytes_t make_samples(numerical_type type, std::uint64_t count, std::uint32_t seed) {
    std::uint64_t const size = get_size(type);
    bytes_t bytes(count * size);
    std::mt19937 random(seed);
    for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
    if (!is_floating(type)) return bytes;
    // One scalar is 2, 4 or 8 bytes; its top byte holds the sign and the
    // upper exponent bits, which are kept clear of all-ones.
    std::uint64_t const scalar = type == numerical_type::float16                                       ? 2
                                 : type == numerical_type::float32 || type == numerical_type::complex_float32 ? 4
                                                                                                         : 8;
    for (std::uint64_t at = 0; at < bytes.size(); at += scalar) {
        unsigned char& top = bytes[at + scalar - 1];
        top = static_cast<unsigned char>((top & 0x80) | (0x30 + (top & 0x0f)));
    }
    return bytes;
}

struct page_options {
    std::uint32_t width = 45;
    std::uint32_t height = 37;
    numerical_type type = numerical_type::uint16;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t predictor = PREDICTOR_NONE;
    // Strips of this many rows; 0 for one strip of the whole page.
    std::uint32_t rows_per_strip = 0;
    // Tiles when not zero.
    std::uint32_t tile_width = 0;
    std::uint32_t tile_height = 0;
    // For pages the library refuses: more samples per pixel, or other
    // sample widths and formats than the type's (0 keeps the type's).
    std::uint16_t samples_per_pixel = 1;
    // Of several samples per pixel; only the first plane's strips are
    // written where they lie in planes of their own.
    std::uint16_t planar_configuration = PLANARCONFIG_CONTIG;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t sample_format = 0;
    // FillOrder, when not 0.
    std::uint16_t fill_order = 0;
    // Strips stored the last first, so that none follows the one before it.
    bool strips_last_first = false;
    // One more than the strip stored after all the others, the rest in
    // order: the one before it and the one after it then lie elsewhere.
    std::uint32_t strip_stored_last = 0;
};

// Writes one directory per page through libtiff with mode "w" followed by
// the flags ("b" big-endian, "l" little-endian, "8" BigTIFF) and answers
// each page's samples, row-major in the host's byte order.
inline std::vector<bytes_t> write_tiff(std::string const& path, std::vector<page_options> const& pages,
                                       std::string const& flags = "", std::uint32_t seed = 1) {
    std::vector<bytes_t> samples;
    TIFF* const tiff = TIFFOpen(path.c_str(), ("w" + flags).c_str());
    EXPECT_NE(tiff, nullptr) << path;
    if (tiff == nullptr) return samples;
    for (auto const& page : pages) {
        std::uint16_t const bits =
            page.bits_per_sample != 0 ? page.bits_per_sample : static_cast<std::uint16_t>(8 * get_size(page.type));
        std::uint16_t const format = page.sample_format != 0 ? page.sample_format : sample_format_of(page.type);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, page.samples_per_pixel);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, format);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, page.samples_per_pixel == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, page.planar_configuration);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, page.compression);
        if (page.predictor != PREDICTOR_NONE) TIFFSetField(tiff, TIFFTAG_PREDICTOR, page.predictor);
        if (page.fill_order != 0) TIFFSetField(tiff, TIFFTAG_FILLORDER, page.fill_order);
        bool const tiled = page.tile_width != 0;
        if (tiled) {
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, page.tile_width);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, page.tile_height);
        } else {
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, page.rows_per_strip != 0 ? page.rows_per_strip : page.height);
        }
        std::uint64_t const row_bytes = static_cast<std::uint64_t>(TIFFScanlineSize64(tiff));
        bytes_t values = make_samples(numerical_type::uint8, row_bytes * page.height, seed++);
        if (page.samples_per_pixel == 1 && page.bits_per_sample == 0)
            values = make_samples(page.type, std::uint64_t{page.width} * page.height, seed++);
        if (tiled) {
            std::uint64_t const element = row_bytes / page.width;
            std::uint64_t const tile_row = element * page.tile_width;
            std::uint32_t tile = 0;
            for (std::uint32_t y = 0; y < page.height; y += page.tile_height) {
                for (std::uint32_t x = 0; x < page.width; x += page.tile_width, ++tile) {
                    // What lies past the page's edges is written as well;
                    // a reader must drop it.
                    bytes_t buffer = make_samples(numerical_type::uint8, tile_row * page.tile_height, seed + tile);
                    std::uint32_t const rows = std::min(page.tile_height, page.height - y);
                    std::uint32_t const columns = std::min(page.tile_width, page.width - x);
                    for (std::uint32_t r = 0; r < rows; ++r)
                        std::memcpy(buffer.data() + r * tile_row, values.data() + (y + r) * row_bytes + x * element,
                                    columns * element);
                    EXPECT_EQ(TIFFWriteEncodedTile(tiff, tile, buffer.data(), static_cast<tmsize_t>(buffer.size())),
                              static_cast<tmsize_t>(buffer.size()));
                }
            }
        } else {
            std::uint32_t const rows_per_strip = page.rows_per_strip != 0 ? page.rows_per_strip : page.height;
            std::uint32_t const strips = (page.height + rows_per_strip - 1) / rows_per_strip;
            for (std::uint32_t k = 0; k < strips; ++k) {
                std::uint32_t strip = page.strips_last_first ? strips - 1 - k : k;
                if (page.strip_stored_last != 0) {
                    std::uint32_t const moved = page.strip_stored_last - 1;
                    strip = k + 1 == strips ? moved : k < moved ? k : k + 1;
                }
                std::uint32_t const y = strip * rows_per_strip;
                std::uint32_t const rows = std::min(rows_per_strip, page.height - y);
                // libtiff swaps the bytes of what it is given in place.
                bytes_t buffer(values.begin() + y * row_bytes, values.begin() + (y + rows) * row_bytes);
                EXPECT_EQ(TIFFWriteEncodedStrip(tiff, strip, buffer.data(), static_cast<tmsize_t>(buffer.size())),
                          static_cast<tmsize_t>(buffer.size()));
            }
        }
        EXPECT_EQ(TIFFWriteDirectory(tiff), 1);
        samples.push_back(std::move(values));
    }
    TIFFClose(tiff);
    return samples;
}

// One entry of a directory put together by hand; the value bytes are
// little-endian and count values of the type long.
struct ifd_entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    bytes_t value;
};

template <typename value_type>
bytes_t little_endian_bytes(std::vector<value_type> const& values) {
    bytes_t bytes;
    for (auto value : values)
        for (std::size_t i = 0; i < sizeof(value_type); ++i)
            bytes.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * i)));
    return bytes;
}

inline ifd_entry short_entry(std::uint16_t tag, std::vector<std::uint16_t> const& values) {
    return {tag, TIFF_SHORT, static_cast<std::uint32_t>(values.size()), little_endian_bytes(values)};
}

inline ifd_entry long_entry(std::uint16_t tag, std::vector<std::uint32_t> const& values) {
    return {tag, TIFF_LONG, static_cast<std::uint32_t>(values.size()), little_endian_bytes(values)};
}

// The image data of a file put together by hand begins here.
inline constexpr std::uint32_t image_data_offset = 8;

// A little-endian classic TIFF file: the header, the image data, then one
// directory per page (entries sorted by tag), each followed by the values
// that do not fit in its entries, chained in order.
inline bytes_t make_classic_tiff_pages(std::vector<std::vector<ifd_entry>> pages, bytes_t const& image_data) {
    bytes_t file = {'I', 'I', 42, 0};
    auto const append = [&file](bytes_t const& bytes) { file.insert(file.end(), bytes.begin(), bytes.end()); };
    auto const put_long = [&file](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    append(bytes_t(4, 0));
    append(image_data);
    std::size_t link = 4;
    for (auto& entries : pages) {
        std::sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.tag < b.tag; });
        if (file.size() % 2 != 0) file.push_back(0);
        auto const ifd_offset = static_cast<std::uint32_t>(file.size());
        put_long(link, ifd_offset);
        std::uint32_t const overflow = ifd_offset + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
        bytes_t overflow_bytes;
        append(little_endian_bytes(std::vector<std::uint16_t>{static_cast<std::uint16_t>(entries.size())}));
        for (auto const& entry : entries) {
            append(little_endian_bytes(std::vector<std::uint16_t>{entry.tag, entry.type}));
            append(little_endian_bytes(std::vector<std::uint32_t>{entry.count}));
            if (entry.value.size() <= 4) {
                bytes_t inline_value = entry.value;
                inline_value.resize(4, 0);
                append(inline_value);
            } else {
                append(little_endian_bytes(
                    std::vector<std::uint32_t>{overflow + static_cast<std::uint32_t>(overflow_bytes.size())}));
                overflow_bytes.insert(overflow_bytes.end(), entry.value.begin(), entry.value.end());
                if (overflow_bytes.size() % 2 != 0) overflow_bytes.push_back(0);
            }
        }
        link = file.size();
        append(bytes_t(4, 0));
        append(overflow_bytes);
    }
    return file;
}

inline bytes_t make_classic_tiff(std::vector<ifd_entry> entries, bytes_t const& image_data) {
    return make_classic_tiff_pages({std::move(entries)}, image_data);
}

// The entries every page put together by hand needs: size, one 8-bit or
// wider sample per pixel and where its one strip lies.
inline std::vector<ifd_entry> make_strip_page_entries(std::uint32_t width, std::uint32_t height,
                                                      std::uint16_t bits, std::uint16_t sample_format,
                                                      std::uint16_t compression, std::uint32_t strip_bytes) {
    return {
        long_entry(TIFFTAG_IMAGEWIDTH, {width}),
        long_entry(TIFFTAG_IMAGELENGTH, {height}),
        short_entry(TIFFTAG_BITSPERSAMPLE, {bits}),
        short_entry(TIFFTAG_COMPRESSION, {compression}),
        short_entry(TIFFTAG_PHOTOMETRIC, {PHOTOMETRIC_MINISBLACK}),
        long_entry(TIFFTAG_STRIPOFFSETS, {image_data_offset}),
        short_entry(TIFFTAG_SAMPLESPERPIXEL, {1}),
        long_entry(TIFFTAG_ROWSPERSTRIP, {height}),
        long_entry(TIFFTAG_STRIPBYTECOUNTS, {strip_bytes}),
        short_entry(TIFFTAG_SAMPLEFORMAT, {sample_format}),
    };
}

inline void replace_entry(std::vector<ifd_entry>& entries, ifd_entry entry) {
    std::erase_if(entries, [&](ifd_entry const& e) { return e.tag == entry.tag; });
    entries.push_back(std::move(entry));
}

inline void remove_entry(std::vector<ifd_entry>& entries, std::uint16_t tag) {
    std::erase_if(entries, [&](ifd_entry const& e) { return e.tag == tag; });
}

// A little-endian classic file of one page followed by empty directories
// (no entries, only the link to the next), and, when asked, by a copy of the
// first page's directory as the last page: long chains whose pages only the
// walk along the chain looks at, a few bytes each.
inline bytes_t extend_chain(bytes_t file, std::uint64_t empty_pages, bool end_with_copy) {
    auto const get = [&file](std::uint64_t at, std::uint64_t size) {
        std::uint64_t value = 0;
        for (std::uint64_t i = 0; i < size; ++i) value |= std::uint64_t{file[at + i]} << (8 * i);
        return value;
    };
    auto const put = [&file](std::uint64_t at, std::uint64_t value) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    std::uint64_t const first = get(4, 4);
    std::uint64_t const directory_size = 2 + 12 * get(first, 2);
    bytes_t const copy(file.begin() + static_cast<std::ptrdiff_t>(first),
                       file.begin() + static_cast<std::ptrdiff_t>(first + directory_size));
    if (file.size() % 2 != 0) file.push_back(0);
    std::uint64_t link = first + directory_size;
    file.reserve(file.size() + 6 * empty_pages + copy.size() + 4);
    for (std::uint64_t page = 0; page < empty_pages; ++page) {
        put(link, file.size());
        link = file.size() + 2;
        file.insert(file.end(), 6, 0);
    }
    if (end_with_copy) {
        put(link, file.size());
        file.insert(file.end(), copy.begin(), copy.end());
        file.insert(file.end(), 4, 0);
    }
    return file;
}

// The tags of the first directory of a little-endian classic or BigTIFF
// file, in the order stored.
inline std::vector<std::uint16_t> read_first_directory_tags(bytes_t const& file) {
    auto const read = [&file](std::uint64_t at, std::uint64_t size) {
        std::uint64_t value = 0;
        for (std::uint64_t i = 0; i < size && at + i < file.size(); ++i)
            value |= std::uint64_t{file[at + i]} << (8 * i);
        return value;
    };
    std::vector<std::uint16_t> tags;
    if (file.size() < 8 || file[0] != 'I' || file[1] != 'I') return tags;
    bool const big = file[2] == 43;
    std::uint64_t const ifd = big ? read(8, 8) : read(4, 4);
    std::uint64_t const count = big ? read(ifd, 8) : read(ifd, 2);
    std::uint64_t const first = ifd + (big ? 8 : 2);
    std::uint64_t const entry_size = big ? 20 : 12;
    for (std::uint64_t i = 0; i < count; ++i)
        tags.push_back(static_cast<std::uint16_t>(read(first + i * entry_size, 2)));
    return tags;
}

}  // namespace nurvel::tiff_test
