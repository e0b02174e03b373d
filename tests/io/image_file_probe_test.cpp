#include <nurvel/exceptions.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_file_probe.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/probed_image_file.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

std::vector<unsigned char> make_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + i / 251) % 256);
    return bytes;
}

void write_bytes(std::string const& path, std::vector<unsigned char> const& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(stream.good());
}

std::vector<unsigned char> leading_bytes_of(image_file_probe const& probe) {
    auto const bytes = probe.get_leading_bytes();
    return {bytes.begin(), bytes.end()};
}

TEST(image_file_probe, takes_the_last_extension_of_the_last_component_in_lower_case) {
    struct case_ {
        char const* path;
        char const* extension;
    };
    case_ const cases[] = {
        {"folder/Stack.MRCS", ".mrcs"},
        {"run.tar.gz", ".gz"},
        {"folder.d/name", ""},
        {"folder/", ""},
        {"name.", "."},
        {".eer", ".eer"},
        {"movies/.EER", ".eer"},
        {".", ""},
        {"..", ""},
        {"a/..", ""},
        {"", ""},
        {"IMAGE.Tif", ".tif"},
        {"a//b.X", ".x"},
        {"/", ""},
        {"dir.x/", ""},
        {"...", "."},
        {"a/.", ""},
        {"//net.x", ".x"},
        {"x/.hidden.Gz", ".gz"},
        // Bytes above 127 are left as they are.
        {"name.\xC3\x84X", ".\xC3\x84x"},
    };
    for (case_ const& c : cases) {
        image_file_probe const probe(c.path);
        EXPECT_EQ(probe.get_extension(), c.extension) << c.path;
        EXPECT_EQ(probe.get_path(), c.path);
    }
}

TEST(image_file_probe, reads_at_most_the_first_4096_bytes) {
    testing::temporary_directory const folder;
    for (std::size_t const size : {std::size_t{0}, std::size_t{100}, std::size_t{4096}, std::size_t{10000}}) {
        std::string const path = folder.path_of("file" + std::to_string(size) + ".MRC");
        std::vector<unsigned char> const bytes = make_bytes(size);
        write_bytes(path, bytes);

        image_file_probe const probe(path);
        EXPECT_TRUE(probe.exists()) << size;
        EXPECT_EQ(probe.get_extension(), ".mrc");
        std::size_t const expected = std::min<std::size_t>(size, image_file_probe::max_leading_bytes);
        EXPECT_EQ(leading_bytes_of(probe), std::vector<unsigned char>(bytes.begin(), bytes.begin() + expected))
            << size;
    }
    EXPECT_EQ(image_file_probe::max_leading_bytes, 4096u);
}

TEST(image_file_probe, reports_a_path_it_can_not_open_through_exists_alone) {
    testing::temporary_directory const folder;
    image_file_probe const missing(folder.path_of("missing.Map"));
    EXPECT_FALSE(missing.exists());
    EXPECT_TRUE(missing.get_leading_bytes().empty());
    EXPECT_EQ(missing.get_extension(), ".map");
}

TEST(image_file_probe, copies_and_moves_member_by_member) {
    testing::temporary_directory const folder;
    std::string const path = folder.path_of("source.St");
    write_bytes(path, make_bytes(10));
    image_file_probe source(path);

    image_file_probe const copy(source);
    EXPECT_EQ(copy.get_path(), path);
    EXPECT_EQ(copy.get_extension(), ".st");
    EXPECT_EQ(leading_bytes_of(copy), make_bytes(10));
    EXPECT_TRUE(copy.exists());

    image_file_probe moved(std::move(source));
    EXPECT_EQ(leading_bytes_of(moved), make_bytes(10));
    EXPECT_EQ(moved.get_path(), path);
    EXPECT_TRUE(source.get_path().empty());
    EXPECT_TRUE(source.get_extension().empty());
    EXPECT_TRUE(source.get_leading_bytes().empty());

    image_file_probe assigned(folder.path_of("missing"));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get_path(), path);
    EXPECT_TRUE(assigned.exists());
    EXPECT_EQ(leading_bytes_of(assigned), make_bytes(10));
    EXPECT_TRUE(moved.get_path().empty());
    EXPECT_TRUE(moved.get_extension().empty());
    EXPECT_TRUE(moved.get_leading_bytes().empty());

    assigned = copy;
    EXPECT_EQ(leading_bytes_of(assigned), make_bytes(10));
}

// The descriptors the process holds open (the count's own among them).
std::size_t count_open_descriptors() {
    std::size_t count = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(image_file_probe, holds_no_file_open_when_made_copied_or_kept) {
    testing::temporary_directory const folder;
    // Read whole when it is opened, and read by its descriptor.
    std::string const paths[2] = {folder.path_of("small.mrc"), folder.path_of("large.mrc")};
    write_bytes(paths[0], make_bytes(100));
    write_bytes(paths[1], make_bytes(probed_image_file::most_bytes_read_whole + 10));
    std::size_t const before = count_open_descriptors();
    std::vector<image_file_probe> kept;
    for (int i = 0; i < 250; ++i) {
        for (std::string const& path : paths) {
            image_file_probe probe(path);
            kept.push_back(probe);
            kept.push_back(std::move(probe));
        }
    }
    EXPECT_EQ(count_open_descriptors(), before);
    {
        // The selector's probe keeps its file open while it lives; what is
        // copied from its probe does not.
        opened_image_file_probe const opened(paths[1]);
        EXPECT_EQ(count_open_descriptors(), before + 1);
        kept.push_back(opened.get());
        kept.back() = opened.get();
    }
    EXPECT_EQ(count_open_descriptors(), before);
    EXPECT_EQ(leading_bytes_of(kept.back()), make_bytes(image_file_probe::max_leading_bytes));
    EXPECT_EQ(leading_bytes_of(kept.front()), make_bytes(100));
}

TEST(image_file_probe, the_selectors_probe_lends_the_file_it_read_to_the_format_that_reads_it) {
    testing::temporary_directory const folder;
    std::string const path = folder.path_of("probed.mrc");
    std::string const other = folder.path_of("other.mrc");
    for (std::size_t const size : {std::size_t{100}, std::size_t{probed_image_file::most_bytes_read_whole + 100}}) {
        SCOPED_TRACE(size);
        write_bytes(path, make_bytes(size));
        write_bytes(other, std::vector<unsigned char>(50, 9));
        opened_image_file_probe const opened(path);
        image_file_probe const& probe = opened.get();
        std::filesystem::rename(other, path);

        // The probed file is the one whose bytes were read, renamed over or not.
        std::shared_ptr<probed_image_file const> const& held = get_probed_file(probe);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held, opened.get_file());
        EXPECT_EQ(held->get_size(), size);
        EXPECT_EQ(held->is_read_whole(), size <= probed_image_file::most_bytes_read_whole);
        std::vector<std::byte> bytes(size + 10);
        EXPECT_EQ(held->read_at(0, bytes), static_cast<std::int64_t>(size));
        EXPECT_EQ(std::memcmp(bytes.data(), make_bytes(size).data(), size), 0);
        std::vector<unsigned char> expected = make_bytes(size);
        expected.resize(std::min<std::size_t>(size, image_file_probe::max_leading_bytes));
        EXPECT_EQ(leading_bytes_of(probe), expected);
        // Until a format takes it, the path is found to name another file.
        EXPECT_FALSE(is_probed_file_in_place(probe));
        EXPECT_EQ(take_probed_file(probe), held);
        EXPECT_TRUE(is_probed_file_in_place(probe));

        // A copy lends nothing: a format given it opens the path anew.
        image_file_probe const copy(probe);
        EXPECT_EQ(get_probed_file(copy), nullptr);
        EXPECT_EQ(leading_bytes_of(copy), leading_bytes_of(probe));
        std::shared_ptr<probed_image_file const> const reopened = take_probed_file(copy);
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(reopened->get_size(), 50u);
        EXPECT_EQ(get_probed_file(image_file_probe(path)), nullptr);
    }
}

// What a scratch stamps the values read from a small file with: the file's
// status when they were read, not what a write in place made of it since.
TEST(image_file_probe, a_file_read_whole_keeps_the_status_it_had_when_it_was_read) {
    testing::temporary_directory const folder;
    std::string const path = folder.path_of("rewritten.mrc");
    write_bytes(path, make_bytes(100));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    opened_image_file_probe const opened(path);
    std::shared_ptr<probed_image_file const> const& held = opened.get_file();
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(held->is_read_whole());

    // In place, so that the inode stays and the size and times move.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::ofstream stream(path, std::ios::binary | std::ios::app);
        stream.write("more", 4);
        ASSERT_TRUE(stream.good());
    }
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_NE(after.st_size, before.st_size);

    image_file_identity const& identity = held->get_identity();
    EXPECT_EQ(identity.inode, static_cast<std::uint64_t>(before.st_ino));
    EXPECT_EQ(identity.size, 100u);
    EXPECT_EQ(identity.modification_seconds, static_cast<std::int64_t>(before.st_mtim.tv_sec));
    EXPECT_EQ(identity.modification_nanoseconds, static_cast<std::int64_t>(before.st_mtim.tv_nsec));
    EXPECT_EQ(identity.change_nanoseconds, static_cast<std::int64_t>(before.st_ctim.tv_nsec));
    EXPECT_EQ(held->get_contents().size(), 100u);
    // The path names the file that was opened: it only grew.
    EXPECT_TRUE(is_probed_file_in_place(opened.get()));
}

// A pipe's bytes are another process's: the probe neither waits for a
// writer nor takes what one wrote.
TEST(image_file_probe, finds_a_folder_or_a_pipe_open_but_reads_no_bytes_of_it) {
    testing::temporary_directory const folder;
    image_file_probe const probe(folder.get_path().string());
    EXPECT_TRUE(probe.exists());
    EXPECT_TRUE(probe.get_leading_bytes().empty());

    std::string const pipe = folder.path_of("pipe.tif");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    int const reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int const writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::vector<unsigned char> const written = make_bytes(10);
    ASSERT_EQ(::write(writer, written.data(), written.size()), 10);
    image_file_probe const piped(pipe);
    EXPECT_TRUE(piped.exists());
    EXPECT_TRUE(piped.get_leading_bytes().empty());
    std::vector<unsigned char> left(16);
    EXPECT_EQ(::read(reader, left.data(), left.size()), 10);
    left.resize(10);
    EXPECT_EQ(left, written);
    ::close(writer);
    ::close(reader);
}

// A FUSE file system may honour O_NONBLOCK on a regular file and answer
// EAGAIN to every read whose bytes are not at hand: the descriptor that a
// format reads through, opened without waiting for a FIFO, waits again.
TEST(image_file_probe, lends_a_regular_file_whose_reads_wait) {
    testing::temporary_directory const folder;
    std::string const path = folder.path_of("probed.mrc");
    for (std::size_t const size : {std::size_t{100}, std::size_t{probed_image_file::most_bytes_read_whole + 100}}) {
        SCOPED_TRACE(size);
        write_bytes(path, make_bytes(size));
        opened_image_file_probe const opened(path);
        ASSERT_NE(opened.get_file(), nullptr);
        int const flags = ::fcntl(opened.get_file()->get_descriptor(), F_GETFL);
        ASSERT_GE(flags, 0);
        EXPECT_EQ(flags & O_NONBLOCK, 0);
        EXPECT_EQ(opened.get_file()->get_leading_error(), 0);
    }
}

// A regular file whose first bytes can't be read is reported with the
// system's reason, not as one that no format reads: /proc/self/mem is
// one, of no size, whose offset 0 is mapped nowhere.
TEST(image_file_probe, a_file_whose_first_bytes_can_not_be_read_is_an_error_of_the_file) {
    std::string const path = "/proc/self/mem";
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) GTEST_SKIP() << "no " << path;
    try {
        (void)image_file_read_format_selector::get_shared()->open(path);
        ADD_FAILURE() << "read";
    } catch (image_file_format_error const& error) {
        ADD_FAILURE() << error.what();
    } catch (image_file_error const& error) {
        EXPECT_EQ(std::string(error.what()),
                  path + ": image_file_read_format_selector::open: The file could not be read: Input/output error");
    } catch (std::exception const& error) {
        ADD_FAILURE() << error.what();
    }
}

}  // namespace
}  // namespace nurvel
