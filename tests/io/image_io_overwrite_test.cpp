// Writing over a file that exists, through the builtin formats: the file at
// the path is replaced whole once the new one is complete, and kept as it
// was when the write fails, the disk fills or the writing process dies.
// Readers of the old file keep reading it.

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.hpp"
#include "support/small_file_system.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;
using bytes_t = std::vector<unsigned char>;
constexpr auto own_type = static_cast<numerical_type>(-1);

struct format_case {
    char const* name;
    char const* extension;
};
constexpr format_case formats[] = {{"MRC", ".mrcs"}, {"TIFF", ".tif"}};

array make_stack(extents_t const& extents, float seed) {
    array values = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    std::uint64_t const count = extents[0] * extents[1] * extents[2];
    auto* const data = reinterpret_cast<float*>(values.get_data());
    for (std::uint64_t i = 0; i < count; ++i) data[i] = seed + 0.25f * static_cast<float>(i % 4093);
    return values;
}

bytes_t bytes_of(array const& values) {
    std::uint64_t count = 1;
    for (std::uint64_t const extent : values.get_descriptor().get_extents()) count *= extent;
    auto const* const data = reinterpret_cast<unsigned char const*>(values.get_data());
    return bytes_t(data, data + count * get_size(values.get_descriptor().get_data_type()));
}

bytes_t read_file(std::string const& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

std::vector<std::string> list_folder(std::filesystem::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class image_io_overwrite_test : public ::testing::Test {
protected:
    image_io_overwrite_test()
        : reading_(std::make_shared<image_file_read_format_selector>()),
          writing_(std::make_shared<image_file_write_format_selector>()) {
        reading_->register_builtin_formats();
        writing_->register_builtin_formats();
    }

    testing::temporary_directory folder_;
    std::shared_ptr<image_file_read_format_selector> reading_;
    std::shared_ptr<image_file_write_format_selector> writing_;
};

TEST_F(image_io_overwrite_test, a_cached_reader_keeps_reading_the_old_file_and_a_new_reader_reads_the_new_one) {
    for (auto const& format : formats) {
        SCOPED_TRACE(format.name);
        std::string const name = std::string("stack") + format.extension;
        std::string const path = folder_.path_of(name);
        array const old_stack = make_stack({8, 64, 64}, 1);
        write_stack(old_stack, path, *writing_, own_type, image_metadata());
        caching_image_reader_provider cache(std::make_shared<file_image_reader_provider>(reading_), 4);
        EXPECT_EQ(bytes_of(read(path, cache, own_type)), bytes_of(old_stack));

        // Smaller: the old file, emptied or cut in place, would fault its
        // mapped readers.
        array const new_stack = make_stack({2, 16, 16}, 2);
        write_stack(new_stack, path, *writing_, own_type, image_metadata());
        EXPECT_EQ(bytes_of(read(path, cache, own_type)), bytes_of(old_stack));
        file_image_reader_provider direct(reading_);
        EXPECT_EQ(bytes_of(read(path, direct, own_type)), bytes_of(new_stack));
        EXPECT_EQ(list_folder(folder_.get_path()), std::vector<std::string>{name});
        std::filesystem::remove(path);
    }
}

TEST_F(image_io_overwrite_test, a_write_refused_after_the_file_was_created_leaves_the_old_file) {
    for (auto const& format : formats) {
        SCOPED_TRACE(format.name);
        std::string const name = std::string("stack") + format.extension;
        std::string const path = folder_.path_of(name);
        write_stack(make_stack({3, 16, 16}, 1), path, *writing_, own_type, image_metadata());
        bytes_t const old_bytes = read_file(path);

        // Both formats take the float32 descriptor; the complex values are
        // refused only as they are written.
        array const complex =
            make_array(make_contiguous_array_descriptor(extents_t{2, 16, 16}, numerical_type::complex_float32));
        EXPECT_THROW(write_stack(complex, path, *writing_, numerical_type::float32, image_metadata()),
                     unsupported_operation_error);
        EXPECT_EQ(read_file(path), old_bytes);
        EXPECT_EQ(list_folder(folder_.get_path()), std::vector<std::string>{name});
        std::filesystem::remove(path);
    }
}

// In a child: writes a file, then a larger one over it on a disk that has
// no room for it; the write must fail with the path's error and leave the
// first file as it was.
int overwrite_on_a_full_disk(std::string const& folder, std::string const& extension, bool limit_file_size) {
    if (limit_file_size) {
        std::signal(SIGXFSZ, SIG_IGN);
    } else if (!testing::mount_small_file_system(folder.c_str())) {
        return testing::child_skipped;
    }
    auto writing = std::make_shared<image_file_write_format_selector>();
    writing->register_builtin_formats();
    std::string const path = folder + "/stack" + extension;
    write_stack(make_stack({2, 32, 32}, 1), path, *writing, own_type, image_metadata());
    bytes_t const old_bytes = read_file(path);
    if (limit_file_size) {
        rlimit const limit{1 << 20, 1 << 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return testing::child_skipped;
    }
    try {
        write_stack(make_stack({4, 512, 512}, 2), path, *writing, own_type, image_metadata());
    } catch (image_file_error const& error) {
        std::string const message = error.what();
        if (message.rfind(path + ": ", 0) != 0 || message.find(".partial") != std::string::npos) {
            std::fprintf(stderr, "unexpected message: %s\n", error.what());
            return 2;
        }
        if (read_file(path) != old_bytes) {
            std::fprintf(stderr, "the old file was changed\n");
            return 3;
        }
        for (auto const& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path() != path) {
                std::fprintf(stderr, "left behind: %s\n", entry.path().c_str());
                return 4;
            }
        }
        return testing::child_passed;
    }
    std::fprintf(stderr, "a file larger than the disk was written\n");
    return 5;
}

TEST_F(image_io_overwrite_test, a_full_disk_fails_the_write_and_leaves_the_old_file) {
    for (auto const& format : formats) {
        for (bool const limit_file_size : {true, false}) {
            SCOPED_TRACE(std::string(format.name) + (limit_file_size ? " under a file-size limit" : " on a full tmpfs"));
            std::filesystem::path const folder = folder_.get_path() / (std::string(format.name) + "-small");
            std::filesystem::create_directory(folder);
            testing::expect_child_passes(
                [&] { return overwrite_on_a_full_disk(folder.string(), format.extension, limit_file_size); },
                "the disk can not be made small here");
        }
    }
}

// A child that writes the first half of the pages of a stack, one page at a
// time, says so through the pipe and waits to be killed.
[[noreturn]] void write_half_and_wait(std::string const& path, image_descriptor const& descriptor, int done) {
    int code = 3;
    try {
        image_file_write_format_selector writing;
        writing.register_builtin_formats();
        std::shared_ptr<image_writer> const writer = writing.open(path, descriptor, image_metadata());
        auto const extents = descriptor.get_extents();
        array const page = make_stack({1, extents[1], extents[2]}, 3);
        for (std::uint64_t p = 0; p < extents[0] / 2; ++p) {
            image_transfer_plan plan(image_transfer_shape({1, extents[1], extents[2]}, 3, 3));
            plan.add(extents_t{p, 0, 0}, extents_t{0, 0, 0});
            writer->write(const_array_ref(page), plan);
        }
        if (::write(done, "h", 1) == 1)
            for (;;) ::pause();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "unexpected exception: %s\n", error.what());
    }
    std::fflush(nullptr);
    ::_exit(code);
}

TEST_F(image_io_overwrite_test, a_process_killed_mid_write_leaves_the_old_file_or_none) {
    struct case_t {
        format_case format;
        extents_t extents;
    };
    // 128 MiB of float32 values; 64 pages.
    case_t const cases[] = {{formats[0], {32, 1024, 1024}}, {formats[1], {64, 256, 256}}};
    for (auto const& c : cases) {
        for (bool const existing : {true, false}) {
            SCOPED_TRACE(std::string(c.format.name) + (existing ? " over a file" : " at a new path"));
            std::string const name = std::string("killed") + c.format.extension;
            std::string const path = folder_.path_of(name);
            if (existing) write_stack(make_stack({2, 8, 8}, 1), path, *writing_, own_type, image_metadata());
            bytes_t const old_bytes = read_file(path);

            int pipe_ends[2];
            ASSERT_EQ(::pipe(pipe_ends), 0);
            std::fflush(nullptr);
            pid_t const child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(pipe_ends[0]);
                write_half_and_wait(path, image_descriptor(c.extents, 2, numerical_type::float32), pipe_ends[1]);
            }
            ::close(pipe_ends[1]);
            char signal_byte = 0;
            ssize_t const told = ::read(pipe_ends[0], &signal_byte, 1);
            ::close(pipe_ends[0]);
            ::kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_EQ(told, 1) << "the child failed before it had written half the file";

            if (existing)
                EXPECT_EQ(read_file(path), old_bytes);
            else
                EXPECT_FALSE(std::filesystem::exists(path));
            // At most the unfinished file, under a name that says so.
            std::vector<std::string> rest;
            for (std::string const& entry : list_folder(folder_.get_path()))
                if (entry != name) rest.push_back(entry);
            ASSERT_LE(rest.size(), 1u);
            for (std::string const& entry : rest) {
                EXPECT_TRUE(entry.starts_with("." + name + ".") && entry.ends_with(".partial")) << entry;
                std::filesystem::remove(folder_.get_path() / entry);
            }
            std::filesystem::remove(path);
        }
    }
}

}  // namespace
}  // namespace nurvel
