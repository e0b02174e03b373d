// Scratches on a FUSE file system, the stand-in for the file systems that
// clusters mount (NFS, sshfs, object-store gateways): a pass-through of a
// small tmpfs of the test's own, with the knobs that make it refuse
// fallocate or honour O_NONBLOCK. A second process, after the kernel's
// pages of the mount are dropped, sees only what reached the backing files.

#include <nurvel/exceptions.hpp>
#include <nurvel/indexed_image_scratch.hpp>
#include <nurvel/scratch_image_reader_provider.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.hpp"
#include "support/fuse_pass_through.hpp"
#include "support/scratch_test_support.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using testing::fuse_pass_through;

constexpr std::uint64_t run_length = 4;

// What a process that reads the source whole through a directory scratch
// on the mount finds: 0 for the source's values, or for an image_file_error
// of the scratch's that names a file of the scratch directory and the
// reason; otherwise what went wrong, on standard error.
int read_through_scratch(std::string const& source, std::string const& directory, std::uint64_t maximum) {
    auto const files = testing::make_raw_file_provider();
    std::vector<image_location> const locations{testing::whole(source)};
    std::vector<float> const expected = testing::read_directly(locations[0]);
    try {
        auto const scratch =
            create_directory_image_scratch(testing::make_grouping(locations), *files, directory, run_length, maximum);
        scratch_image_reader_provider provider(files, scratch);
        if (testing::get_values(read(locations[0], provider, numerical_type::float32)) != expected) {
            std::fprintf(stderr, "the scratch served other values than the source's\n");
            return 1;
        }
    } catch (image_file_error const& error) {
        std::string const message = error.what();
        if (message.rfind(directory + "/", 0) != 0 || message.find("No space left on device") == std::string::npos) {
            std::fprintf(stderr, "not an error of the scratch's file: %s\n", message.c_str());
            return 2;
        }
    }
    return 0;
}

// The same in a process of its own; its exit code.
int read_in_process(std::string const& source, std::string const& directory, std::uint64_t maximum) {
    std::fflush(nullptr);
    pid_t const child = ::fork();
    if (child == 0) {
        int code = 3;
        try {
            code = read_through_scratch(source, directory, maximum);
        } catch (std::exception const& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 4;
    return WEXITSTATUS(status);
}

struct fuse_case {
    char const* what;
    std::vector<std::string> knobs;
    std::uint64_t maximum;  // the scratch's limit, against 1 MiB of backing
};

TEST(scratch_on_fuse, serves_only_values_that_reached_its_file_in_the_next_process) {
    if (auto const& why = fuse_pass_through::why_unavailable()) GTEST_SKIP() << *why;
    fuse_case const cases[] = {
        {"a scratch larger than the file system, no fallocate", {"--no-fallocate"}, 8 << 20},
        {"a scratch that fits, no fallocate", {"--no-fallocate"}, 512 << 10},
        {"a scratch larger than the file system", {}, 8 << 20},
        {"a scratch that fits, reads of non-blocking handles refused, no fallocate",
         {"--nonblock-eagain", "--no-fallocate"},
         512 << 10},
    };
    for (fuse_case const& c : cases) {
        SCOPED_TRACE(c.what);
        testing::temporary_directory const folder;
        std::filesystem::path const backing = folder.get_path() / "backing";
        std::filesystem::path const mounted = folder.get_path() / "mounted";
        std::filesystem::create_directory(backing);
        std::filesystem::create_directory(mounted);
        // 4 MiB of values, on a file system of their own.
        std::string const source = folder.path_of("stack.rawtest");
        testing::write_source_stack(source, {16, 256, 256}, 3);
        std::string const directory = (mounted / "scratch").string();
        testing::expect_child_passes(
            [&] {
                if (!testing::enter_private_mount_namespace() || !testing::mount_tmpfs(backing, "1m"))
                    return testing::child_skipped;
                fuse_pass_through fuse(backing, mounted, c.knobs);
                if (!fuse.mounted()) return testing::report_child_failure(fuse.failure());
                if (int const first = read_in_process(source, directory, c.maximum); first != 0) return 10 + first;
                // What a process on another machine, or after the pages
                // were evicted, finds.
                if (!fuse.remount()) return testing::report_child_failure(fuse.failure());
                if (int const second = read_in_process(source, directory, c.maximum); second != 0)
                    return 20 + second;
                return testing::child_passed;
            },
            "no private mount namespace or tmpfs here");
    }
}

}  // namespace
}  // namespace nurvel
