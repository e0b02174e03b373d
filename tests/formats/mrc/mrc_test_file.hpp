#pragma once
// MRC files built byte by byte, field by field, without the library's own
// header code, so that the reader is tested against the format as written
// down rather than against itself.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nurvel::mrc_test {

struct mrc_test_file {
    std::int32_t nx = 4;
    std::int32_t ny = 3;
    std::int32_t nz = 1;
    std::int32_t mode = 2;
    std::int32_t mx = 4;
    std::int32_t my = 3;
    std::int32_t mz = 1;
    std::array<float, 3> cell_lengths{4, 3, 1};
    std::array<float, 3> cell_angles{90, 90, 90};
    std::int32_t mapc = 1;
    std::int32_t mapr = 2;
    std::int32_t maps = 3;
    float dmin = 0;
    float dmax = 0;
    float dmean = 0;
    std::int32_t ispg = 0;
    std::int32_t nsymbt = 0;
    std::int32_t nversion = 20141;
    std::int32_t imod_stamp = 0;
    std::int32_t imod_flags = 0;
    std::array<unsigned char, 4> map{'M', 'A', 'P', ' '};
    std::array<unsigned char, 4> machine_stamp{0x44, 0x44, 0, 0};
    float rms = 0;
    std::int32_t nlabl = 0;
    // Raw records of up to 80 bytes each, the rest of a record left zero.
    std::vector<std::string> label_records;
    // The order in which every 4-byte word of the header is written.
    bool big_endian_words = false;
    // Behind the header: nsymbt bytes of this filler, then the values as
    // stored in the file.
    unsigned char extended_filler = 0xEB;
    std::vector<unsigned char> values;

    std::vector<unsigned char> get_header() const {
        std::vector<unsigned char> bytes(1024, 0);
        auto const put = [&](std::size_t offset, std::uint32_t word) {
            for (int i = 0; i < 4; ++i) {
                int const shift = big_endian_words ? 24 - 8 * i : 8 * i;
                bytes[offset + i] = static_cast<unsigned char>(word >> shift);
            }
        };
        auto const put_int = [&](std::size_t offset, std::int32_t value) {
            put(offset, static_cast<std::uint32_t>(value));
        };
        auto const put_float = [&](std::size_t offset, float value) { put(offset, std::bit_cast<std::uint32_t>(value)); };
        put_int(0, nx);
        put_int(4, ny);
        put_int(8, nz);
        put_int(12, mode);
        put_int(28, mx);
        put_int(32, my);
        put_int(36, mz);
        for (int i = 0; i < 3; ++i) put_float(40 + 4 * i, cell_lengths[i]);
        for (int i = 0; i < 3; ++i) put_float(52 + 4 * i, cell_angles[i]);
        put_int(64, mapc);
        put_int(68, mapr);
        put_int(72, maps);
        put_float(76, dmin);
        put_float(80, dmax);
        put_float(84, dmean);
        put_int(88, ispg);
        put_int(92, nsymbt);
        put_int(108, nversion);
        put_int(152, imod_stamp);
        put_int(156, imod_flags);
        std::memcpy(bytes.data() + 208, map.data(), 4);
        std::memcpy(bytes.data() + 212, machine_stamp.data(), 4);
        put_float(216, rms);
        put_int(220, nlabl);
        for (std::size_t i = 0; i < label_records.size() && i < 10; ++i)
            std::memcpy(bytes.data() + 224 + 80 * i, label_records[i].data(),
                        std::min<std::size_t>(label_records[i].size(), 80));
        return bytes;
    }

    std::vector<unsigned char> get_bytes() const {
        std::vector<unsigned char> bytes = get_header();
        bytes.resize(1024 + static_cast<std::size_t>(nsymbt > 0 ? nsymbt : 0), extended_filler);
        bytes.insert(bytes.end(), values.begin(), values.end());
        return bytes;
    }

    // A little-endian header with big-endian words: what 0x11 0x11 names.
    void make_big_endian() {
        big_endian_words = true;
        machine_stamp = {0x11, 0x11, 0, 0};
    }
};

// The bytes of each scalar reversed, scalars of the given size.
inline std::vector<unsigned char> swap_scalars(std::vector<unsigned char> bytes, std::size_t scalar_size) {
    for (std::size_t i = 0; i + scalar_size <= bytes.size(); i += scalar_size)
        for (std::size_t a = i, b = i + scalar_size - 1; a < b; ++a, --b) std::swap(bytes[a], bytes[b]);
    return bytes;
}

// Deterministic bytes of count scalars of the size, little endian; float
// scalars (sizes 2 and 4 when floating) are kept finite so that every
// conversion leaves them as they are.
inline std::vector<unsigned char> make_scalars(std::size_t count, std::size_t scalar_size, bool floating,
                                               std::uint32_t seed = 1) {
    std::vector<unsigned char> bytes(count * scalar_size);
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* const scalar = bytes.data() + i * scalar_size;
        for (std::size_t b = 0; b < scalar_size; ++b) {
            state = state * 1103515245u + 12345u;
            scalar[b] = static_cast<unsigned char>(state >> 16);
        }
        // Clear the lowest exponent bit: the exponent is then never all ones.
        if (floating && scalar_size == 2) scalar[1] &= 0xFB;
        if (floating && scalar_size == 4) scalar[2] &= 0x7F;
    }
    return bytes;
}

}  // namespace nurvel::mrc_test
