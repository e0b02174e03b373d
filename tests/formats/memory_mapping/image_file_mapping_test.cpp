/*
 * Checks mapping a file into memory and creating a file of a given size to be mapped. The fixture
 * gives each test a folder of its own; failures are compared by their whole message, which begins
 * with the path and mostly ends in the system's error text. Written bytes are read back through a
 * second mapping, and dropped pages are looked up in what the kernel reports as mapped. What would
 * kill the process, a write to a read-only mapping or to a page without a block behind it, happens
 * in a child.
 */
#include "formats/memory_mapping/image_file_mapping.hpp"

#include <gtest/gtest.h>

#include <nurvel/exceptions.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.hpp"
#include "support/mapped_pages.hpp"
#include "support/message_of.hpp"
#include "support/small_file_system.hpp"

namespace nurvel {
namespace {

// Holds the folder of one test. Its name joins the process id and a random number, so that test
// processes running at once do not share it.
class image_file_mapping_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        folder_ = std::filesystem::temp_directory_path() /
                  ("nurvel-mapping-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        // A folder without owner permissions could not be emptied, so they are added back first.
        // Both calls take an error_code, so a failed clean-up does not throw. A read-only file
        // inside does not hinder removal, which needs write permission on the folder.
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string path_of(char const* name) const { return (folder_ / name).string(); }

    // The ASSERT leaves only this helper when it fails; the calling test is marked as failed but
    // runs on.
    static void write_bytes(std::string const& path, std::vector<char> const& bytes) {
        std::ofstream stream(path, std::ios::binary | std::ios::trunc);
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(stream.good());
    }

    std::filesystem::path folder_;
};

// The message of the image_file_error that the call raises; fails the test
// when the call raises nothing or something else.
std::string message_of(std::function<void()> const& call) { return testing::message_of<image_file_error>(call); }

TEST_F(image_file_mapping_test, refuses_files_it_can_not_map) {
    std::string const empty = path_of("empty");
    write_bytes(empty, {});
    std::string const missing = path_of("missing");
    for (std::int32_t mode : {0, 1}) {
        EXPECT_EQ(message_of([&] { image_file_mapping(empty, mode); }),
                  empty + ": image_file_mapping: The file is empty.");
        EXPECT_EQ(message_of([&] { image_file_mapping(missing, mode); }),
                  missing + ": image_file_mapping: The file could not be mapped: " + std::strerror(ENOENT));
    }
    std::string const folder = folder_.string();
    // Mode 1 matters here: it is opening a folder for writing that fails with EISDIR, while
    // opening one for reading succeeds.
    EXPECT_EQ(message_of([&] { image_file_mapping(folder, 1); }),
              folder + ": image_file_mapping: The file could not be mapped: " + std::strerror(EISDIR));
}

TEST_F(image_file_mapping_test, a_file_without_write_permission_maps_only_read_only) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    std::string const path = path_of("read-only");
    write_bytes(path, {1, 2, 3});
    // Replaces the permissions rather than adding to them, so the owner is left with reading
    // alone.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    image_file_mapping const mapping(path, 0);
    EXPECT_EQ(mapping.get_size(), 3u);
    EXPECT_EQ(mapping.get_data()[2], std::byte{3});
    // Any mode but 1 is read-only.
    EXPECT_NO_THROW(image_file_mapping(path, 7));
    EXPECT_EQ(message_of([&] { image_file_mapping(path, 1); }),
              path + ": image_file_mapping: The file could not be mapped: " + std::strerror(EACCES));
}

TEST_F(image_file_mapping_test, every_mode_but_one_maps_read_only) {
    std::string const path = path_of("guarded");
    write_bytes(path, {1, 2, 3});
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // get_data of a const mapping still gives bytes that can be assigned to, so the compiler does
    // not stop the write below; the protection of the pages has to.
    for (std::int32_t mode : {0, 2, -1}) {
        image_file_mapping const mapping(path, mode);
        EXPECT_EQ(mapping.get_data()[1], std::byte{2});
        // The threadsafe style runs the whole test again in a child that never
        // reaches TearDown: it removes its own folder before it dies (the
        // mapping outlives the file's name).
        EXPECT_DEATH((std::filesystem::remove_all(folder_), mapping.get_data()[0] = std::byte{9}), "") << mode;
    }
}

TEST_F(image_file_mapping_test, maps_the_whole_file_and_writes_reach_it) {
    std::string const path = path_of("data");
    create_image_file(path, 10000);
    {
        image_file_mapping mapping(path, 1);
        ASSERT_EQ(mapping.get_size(), 10000u);
        for (std::uint64_t i = 0; i < mapping.get_size(); ++i) {
            // The cast keeps the low 8 bits: byte 36 is 253, and byte 37 is 260 - 256 = 4.
            mapping.get_data()[i] = static_cast<std::byte>(i * 7 + 1);
        }
        mapping.flush();
        // A moved mapping goes on serving the same bytes; the source is empty.
        image_file_mapping moved(std::move(mapping));
        EXPECT_EQ(moved.get_size(), 10000u);
        EXPECT_EQ(moved.get_path(), path);
        // Written after the flush and through the moved mapping, so this byte has to reach the
        // file without a flush of its own. At the end of the block both objects are destroyed, and
        // the emptied one must not unmap the bytes again.
        moved.get_data()[9999] = std::byte{0xAB};
    }
    image_file_mapping const reread(path, 0);
    ASSERT_EQ(reread.get_size(), 10000u);
    // Stops before byte 9999, which was overwritten: the pattern would give 69994 % 256 = 106
    // there, not 0xAB.
    for (std::uint64_t i = 0; i < 9999; ++i) {
        ASSERT_EQ(reread.get_data()[i], static_cast<std::byte>(i * 7 + 1)) << i;
    }
    EXPECT_EQ(reread.get_data()[9999], std::byte{0xAB});
    // Flushing a read-only mapping has to pass without an error.
    reread.flush();
}

// Only the pages wholly inside the bytes go, the mapping's last page with
// its last byte, never a page past the mapping's end; what is read again
// is the file's.
TEST_F(image_file_mapping_test, dropping_pages_unmaps_the_pages_wholly_inside_the_bytes_and_no_others) {
    std::uint64_t const page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Five pages, the last of which holds only 100 bytes of the file.
    std::uint64_t const size = 4 * page + 100;
    struct case_ {
        char const* name;
        std::uint64_t offset;
        std::uint64_t size;
        // One flag per page: whether it is still mapped after the drop.
        std::vector<bool> mapped;
    };
    // With pages of 4096 bytes, the unaligned case covers bytes 1 to 8192: page 0 lacks its first
    // byte and page 2 has only its first one inside, so page 1 alone goes. In the case past the
    // end, offset plus size wraps around 64 bits, so the end has to be limited without trusting
    // that sum.
    case_ const cases[] = {
        {"the whole file", 0, size, {false, false, false, false, false}},
        {"unaligned bytes", 1, 2 * page, {true, false, true, true, true}},
        {"less than a page", page, page - 1, {true, true, true, true, true}},
        {"to the end and past it", 3 * page, ~std::uint64_t{0}, {true, true, true, false, false}},
        {"the last bytes", 4 * page, 100, {true, true, true, true, false}},
        {"bytes short of the end", 4 * page, 99, {true, true, true, true, true}},
        {"past the end", size, page, {true, true, true, true, true}},
        {"none", page, 0, {true, true, true, true, true}},
    };
    std::string const path = path_of("pages");
    std::vector<char> bytes(size);
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + 5);
    write_bytes(path, bytes);
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new mapping for each case, so that pages dropped in one do not count in the next.
        image_file_mapping const mapping(path, 0);
        // Reads one byte of each page, which makes the kernel map it, and returns the sum to
        // compare after the drop.
        auto const touch = [&] {
            std::uint64_t sum = 0;
            for (std::uint64_t i = 0; i < size; i += page)
                sum += static_cast<std::uint8_t>(std::to_integer<std::uint8_t>(mapping.get_data()[i]));
            return sum;
        };
        std::uint64_t const sum = touch();
        std::vector<bool> const before = testing::find_mapped_pages(mapping.get_data(), size);
        if (before.empty() || std::find(before.begin(), before.end(), false) != before.end())
            GTEST_SKIP() << "the kernel does not tell which pages are mapped";
        mapping.drop_pages(c.offset, c.size);
        // Has to come before the next touch, which maps the dropped pages again.
        EXPECT_EQ(testing::find_mapped_pages(mapping.get_data(), size), c.mapped);
        EXPECT_EQ(touch(), sum);
        EXPECT_EQ(std::memcmp(mapping.get_data(), bytes.data(), size), 0);
    }
}

TEST_F(image_file_mapping_test, creating_empties_an_existing_file_and_sizes_it) {
    std::string const path = path_of("existing");
    write_bytes(path, std::vector<char>(1 << 20, 'x'));
    create_image_file(path, 4096);
    ASSERT_EQ(std::filesystem::file_size(path), 4096u);
    image_file_mapping const mapping(path, 0);
    // Zeros show that the old content is gone: merely cutting the file to 4096 bytes would leave
    // 'x' in it.
    for (std::uint64_t i = 0; i < mapping.get_size(); ++i) ASSERT_EQ(mapping.get_data()[i], std::byte{0}) << i;
}

TEST_F(image_file_mapping_test, creating_refuses_what_it_can_not_create) {
    std::string const inside_missing = (folder_ / "no-such-folder" / "file").string();
    // The folder is missing too, yet the size is what gets reported: it is checked before the file
    // is opened.
    EXPECT_EQ(message_of([&] { create_image_file(inside_missing, 0); }),
              inside_missing + ": create_image_file: A file of no bytes can not be mapped.");
    EXPECT_EQ(message_of([&] { create_image_file(inside_missing, 16); }),
              inside_missing + ": create_image_file: The file could not be created: " + std::strerror(ENOENT));
    std::string const folder = folder_.string();
    EXPECT_EQ(message_of([&] { create_image_file(folder, 16); }),
              folder + ": create_image_file: The file could not be created: " + std::strerror(EISDIR));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "no-such-folder"));

    std::string const huge = path_of("huge");
    std::string const message = message_of([&] { create_image_file(huge, ~std::uint64_t{0}); });
    // Only the start of the message is compared, which leaves the system's reason for refusing
    // 2^64 - 1 bytes open.
    EXPECT_EQ(message.rfind(huge + ": create_image_file: The file could not be sized: ", 0), 0u) << message;
}

using testing::child_passed;
using testing::child_skipped;
using testing::mount_small_file_system;

// Runs in the child and returns its exit code; each failure has its own number and a line on
// stderr.
int fill_small_file_system(std::string const& folder) {
    if (!mount_small_file_system(folder.c_str())) {
        std::fprintf(stderr, "no private tmpfs could be mounted: %s\n", std::strerror(errno));
        return child_skipped;
    }
    std::string const fitting = folder + "/fitting";
    create_image_file(fitting, 256 * 1024);
    struct stat status {};
    // st_blocks counts units of 512 bytes, so 256 KiB need at least 512 of them. A sparse file
    // would have the right size but fewer blocks, and writing to its mapping could still run out
    // of space.
    if (::stat(fitting.c_str(), &status) != 0 || status.st_blocks * 512 < 256 * 1024) {
        std::fprintf(stderr, "the blocks of a fitting file were not reserved\n");
        return 1;
    }

    std::string const path = folder + "/too-large";
    try {
        create_image_file(path, 4 << 20);
    } catch (image_file_error const& error) {
        std::string const expected =
            path + ": create_image_file: The file could not be sized: " + std::strerror(ENOSPC);
        if (error.what() != expected) {
            std::fprintf(stderr, "unexpected message: %s\n", error.what());
            return 2;
        }
        // The refused file may stay behind, but with no bytes; the check fails if it is gone as
        // well.
        if (::stat(path.c_str(), &status) != 0 || status.st_size != 0) {
            std::fprintf(stderr, "the refused file was not left empty\n");
            return 3;
        }
        return child_passed;
    }
    // Writing the whole mapping would now die of SIGBUS, which the parent
    // reports as a failure.
    image_file_mapping mapping(path, 1);
    // One write in every 4096 bytes is enough to ask for a block behind each page of that size.
    for (std::uint64_t i = 0; i < mapping.get_size(); i += 4096) mapping.get_data()[i] = std::byte{1};
    std::fprintf(stderr, "a file larger than the file system was created\n");
    return 4;
}

TEST_F(image_file_mapping_test, a_full_file_system_is_an_error_not_a_fault) {
    std::string const folder = path_of("small");
    std::filesystem::create_directory(folder);
    // The mount and a possible SIGBUS stay in the child, so neither reaches the other tests.
    testing::expect_child_passes([&] { return fill_small_file_system(folder); }, "no private tmpfs can be mounted here");
}

}  // namespace
}  // namespace nurvel
