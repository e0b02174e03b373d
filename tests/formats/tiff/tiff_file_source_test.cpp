#include "formats/tiff/tiff_file_source.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/temporary_directory.hpp"

namespace nurvel::tiff {
namespace {

std::vector<std::byte> make_bytes(std::size_t count) {
    std::vector<std::byte> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::byte>((i * 131 + i / 4099) % 251);
    return bytes;
}

// A seek and the count read from there.
struct step {
    std::uint64_t offset;
    std::uint64_t count;
};

// Reads through the source as libtiff does, seek then read, and answers
// whether every read gave the file's bytes there, cut at its end; pieces of
// the file given are kept first.
void expect_reads(std::string const& path, std::vector<std::byte> const& file, std::vector<step> const& steps,
                  std::vector<step> const& pieces = {}) {
    tiff_file_source source(probed_image_file::open(path));
    source.make_window();
    for (step const& piece : pieces)
        source.keep_piece(piece.offset, {reinterpret_cast<unsigned char const*>(file.data()) + piece.offset,
                                         static_cast<std::size_t>(piece.count)});
    ASSERT_EQ(tiff_file_source::size_procedure(&source), file.size());
    for (step const& s : steps) {
        SCOPED_TRACE(std::to_string(s.offset) + " + " + std::to_string(s.count));
        ASSERT_EQ(tiff_file_source::seek_procedure(&source, s.offset, SEEK_SET), s.offset);
        std::vector<std::byte> read(s.count);
        tmsize_t const got = tiff_file_source::read_procedure(&source, read.data(), static_cast<tmsize_t>(s.count));
        std::uint64_t const expected = s.offset >= file.size() ? 0 : std::min(s.count, file.size() - s.offset);
        ASSERT_EQ(got, static_cast<tmsize_t>(expected));
        EXPECT_TRUE(std::equal(read.begin(), read.begin() + static_cast<long>(expected),
                               file.begin() + static_cast<long>(s.offset)));
        // A read goes on where the last ended.
        EXPECT_EQ(tiff_file_source::seek_procedure(&source, 0, SEEK_CUR), s.offset + expected);
    }
}

TEST(tiff_file_source, reads_the_bytes_of_the_file_whatever_the_order_and_size_of_the_reads) {
    testing::temporary_directory const folder;
    // A file the window holds whole, and one it does not.
    for (std::size_t const size : {std::size_t{5000}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        std::vector<std::byte> const file = make_bytes(size);
        std::string const path = folder.path_of("file" + std::to_string(size));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<char const*>(file.data()), static_cast<std::streamsize>(file.size()));

        std::vector<step> steps = {{0, 8}, {8, 2}, {10, 180}, {4000, 12}, {100, 4}, {size - 4, 4}, {size - 4, 100},
                                   {size, 10}, {size + 10, 10}, {0, size}, {1, size}};
        // Strips of 8 KiB one after another, through windows that grow.
        for (std::uint64_t offset = 16; offset + 8192 <= size && offset < (std::uint64_t{2} << 20); offset += 8192)
            steps.push_back({offset, 8192});
        // Back to a far place, then reads larger than the window.
        steps.push_back({size / 2, 300000});
        steps.push_back({12, 300000});
        expect_reads(path, file, steps);
        // Pieces kept of directories far apart, the last up to the end.
        expect_reads(path, file, steps, {{4000, 4096}, {size / 2, 4096}, {size - 300, 300}});
    }
}

TEST(tiff_file_source, reads_that_pieces_kept_hold_come_from_them_until_they_are_forgotten) {
    testing::temporary_directory const folder;
    std::size_t const size = std::size_t{3} << 20;
    std::vector<std::byte> const file = make_bytes(size);
    std::string const path = folder.path_of("file");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<char const*>(file.data()), static_cast<std::streamsize>(file.size()));
    tiff_file_source source(probed_image_file::open(path));
    source.make_window();
    // Bytes that differ from the file's show where a read took them from.
    std::vector<unsigned char> const piece(4096, 7);
    std::uint64_t const at = 1 << 20;
    source.keep_piece(at, piece);
    auto const read = [&](std::uint64_t offset, std::uint64_t count) {
        std::vector<std::byte> bytes(count);
        tiff_file_source::seek_procedure(&source, offset, SEEK_SET);
        EXPECT_EQ(tiff_file_source::read_procedure(&source, bytes.data(), static_cast<tmsize_t>(count)),
                  static_cast<tmsize_t>(count));
        return bytes;
    };
    // The probe's first bytes are kept as well.
    EXPECT_EQ(read(2, 10), std::vector<std::byte>(file.begin() + 2, file.begin() + 12));
    EXPECT_EQ(read(at + 8, 200), std::vector<std::byte>(200, std::byte{7}));
    EXPECT_EQ(read(at, 4096), std::vector<std::byte>(4096, std::byte{7}));
    unsigned char copied[16] = {};
    EXPECT_TRUE(source.copy_held(at + 4080, 16, copied));
    EXPECT_EQ(copied[15], 7);
    // A read the piece holds only in part reads the file.
    EXPECT_EQ(read(at + 4000, 200), std::vector<std::byte>(file.begin() + at + 4000, file.begin() + at + 4200));
    source.forget_pieces();
    EXPECT_FALSE(source.copy_held(at + 8, 16, copied));
    EXPECT_EQ(read(at + 8, 200), std::vector<std::byte>(file.begin() + at + 8, file.begin() + at + 208));
}

}  // namespace
}  // namespace nurvel::tiff
