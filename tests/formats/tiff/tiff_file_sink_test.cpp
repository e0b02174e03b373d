#include "formats/tiff/tiff_file_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "formats/file_test_support.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel::tiff {
namespace {

constexpr std::uint64_t room = tiff_file_sink::most_bytes_held;

// What libtiff asks of the sink, in order: a write of count bytes at the
// offset (each of its own pattern), a read back of count bytes there, the
// start of a page (gather) or its end (flush).
enum class act { write, read, gather, flush };
struct step {
    act what;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
};

std::vector<unsigned char> make_bytes(std::uint64_t count, std::uint64_t seed) {
    std::vector<unsigned char> bytes(count);
    for (std::uint64_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + seed * 17 + 1) % 251);
    return bytes;
}

// Runs the steps through a sink and beside them on a plain array of the
// file's bytes: every read and size, and the file once closed, must be the
// array's.
void expect_file_of(std::string const& path, std::vector<step> const& steps) {
    int const descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    std::vector<unsigned char> file;
    {
        tiff_file_sink sink(descriptor, true);
        for (std::size_t k = 0; k < steps.size(); ++k) {
            step const& s = steps[k];
            SCOPED_TRACE("step " + std::to_string(k));
            if (s.what == act::gather) sink.gather();
            if (s.what == act::flush) {
                ASSERT_EQ(sink.flush(), 0);
            }
            if (s.what == act::gather || s.what == act::flush) continue;
            ASSERT_EQ(tiff_file_sink::seek_procedure(&sink, s.offset, SEEK_SET), s.offset);
            if (s.what == act::write) {
                std::vector<unsigned char> bytes = make_bytes(s.count, k);
                ASSERT_EQ(tiff_file_sink::write_procedure(&sink, bytes.data(), static_cast<tmsize_t>(s.count)),
                          static_cast<tmsize_t>(s.count));
                if (file.size() < s.offset + s.count) file.resize(s.offset + s.count);
                std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(s.offset));
            } else {
                std::vector<unsigned char> read(s.count);
                std::uint64_t const expected = std::min<std::uint64_t>(s.count, file.size() - s.offset);
                ASSERT_EQ(tiff_file_sink::read_procedure(&sink, read.data(), static_cast<tmsize_t>(s.count)),
                          static_cast<tmsize_t>(expected));
                read.resize(expected);
                EXPECT_TRUE(std::equal(read.begin(), read.end(), file.begin() + static_cast<std::ptrdiff_t>(s.offset)));
            }
            EXPECT_EQ(tiff_file_sink::size_procedure(&sink), file.size());
        }
    }
    EXPECT_EQ(file_test::read_file(path), file);
}

TEST(tiff_file_sink_test, the_file_holds_every_write_whatever_the_sink_held_and_when) {
    struct sequence_case {
        char const* name;
        std::vector<step> steps;
    };
    sequence_case const cases[] = {
        {"a small page: header, strip, the header's offset, directory",
         {{act::write, 0, 8}, {act::gather}, {act::write, 8, 1000}, {act::write, 4, 4}, {act::write, 1008, 150},
          {act::flush}}},
        {"a strip larger than the room, after the header",
         {{act::write, 0, 8}, {act::gather}, {act::write, 8, room + 100}, {act::write, 4, 4},
          {act::write, room + 108, 150}, {act::flush}}},
        {"small writes that outgrow the room",
         {{act::gather}, {act::write, 0, room / 2}, {act::write, room / 2, room / 2}, {act::write, room, 10},
          {act::write, 3, 5}, {act::flush}}},
        {"a second page links the first one's directory, read back first",
         {{act::write, 0, 8}, {act::gather}, {act::write, 8, 500}, {act::write, 4, 4}, {act::write, 508, 100},
          {act::flush}, {act::gather}, {act::write, 608, 500}, {act::read, 508, 2}, {act::write, 598, 4},
          {act::write, 1108, 100}, {act::flush}}},
        {"held bytes read back, then written over and past",
         {{act::gather}, {act::write, 0, 300}, {act::read, 100, 400}, {act::write, 200, 200},
          {act::read, 0, 1000}, {act::flush}}},
        {"a write past the end leaves a hole of zeros",
         {{act::gather}, {act::write, 0, 16}, {act::write, 4096, 16}, {act::flush}}},
        {"what is held at the close is written", {{act::write, 0, 8}, {act::gather}, {act::write, 8, 64}}},
    };
    testing::temporary_directory folder;
    for (sequence_case const& c : cases) {
        SCOPED_TRACE(c.name);
        expect_file_of(folder.path_of("sink.tif"), c.steps);
    }
}

// A write held is the file's only once it is written: the file's refusal
// comes at the flush, with the system's reason.
TEST(tiff_file_sink_test, a_held_write_the_file_refuses_fails_the_flush) {
    testing::temporary_directory folder;
    std::string const path = folder.path_of("refused.tif");
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    tiff_file_sink sink(descriptor, true);
    sink.gather();
    std::vector<unsigned char> bytes = make_bytes(64, 1);
    EXPECT_EQ(tiff_file_sink::write_procedure(&sink, bytes.data(), 64), 64);
    errno = 0;
    EXPECT_EQ(sink.flush(), -1);
    EXPECT_EQ(errno, EBADF);
    // Nothing is held any longer: the close has nothing to write.
    EXPECT_EQ(sink.close(), 0);
}

}  // namespace
}  // namespace nurvel::tiff
