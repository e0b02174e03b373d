// Image files on a FUSE file system whose daemon honours O_NONBLOCK: a read
// on a handle opened with it answers EAGAIN. The library opens files
// without waiting, for the FIFOs that may stand at a path, and must read a
// regular file's bytes in blocking mode all the same.

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/dm/dm_test_file.hpp"
#include "support/child_process.hpp"
#include "support/fuse_pass_through.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using testing::fuse_pass_through;

// Slowest axis first: two sections of 64 by 64, so 8192 floats or 32768 bytes per image.
std::vector<std::uint64_t> const extents{2, 64, 64};

std::vector<float> make_values() {
    std::vector<float> values(extents[0] * extents[1] * extents[2]);
    // Values stay at or below 1020, which a float holds exactly, so the test can compare with
    // plain equality. The period does not divide a section: element 4096 is 4096 - 4 * 1021 = 12,
    // not 0, so swapped or repeated sections show up as a mismatch.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1021);
    return values;
}

void write_file(std::string const& path) {
    std::vector<float> const values = make_values();
    // DM4 bytes are assembled by the test's own writer, while the other names go through the
    // library's write_stack.
    if (path.ends_with(".dm4")) {
        dm_test::dm_file_writer const writer(4, true);
        dm_test::bytes_t stored(values.size() * sizeof(float));
        std::memcpy(stored.data(), values.data(), stored.size());
        // The same shape as extents in reverse order, fastest axis first, so the float bytes go in
        // without reordering.
        std::vector<std::int64_t> const dimensions{64, 64, 2};
        auto const bytes = writer.write(
            {dm_test::group("ImageList", {dm_test::image_group(writer, 2, dimensions, {20, 6, values.size()}, stored)})});
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before anyone opens the path.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return;
    }
    array stack = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    std::memcpy(stack.get_data(), values.data(), values.size() * sizeof(float));
    write_stack(stack, path, *image_file_write_format_selector::get_shared(), numerical_type::float32,
                image_metadata());
}

TEST(fuse_read, reads_every_format_where_the_file_system_honours_non_blocking_reads) {
    if (auto const& why = fuse_pass_through::why_unavailable()) GTEST_SKIP() << *why;
    testing::temporary_directory const folder;
    std::filesystem::path const backing = folder.get_path() / "backing";
    std::filesystem::path const mounted = folder.get_path() / "mounted";
    std::filesystem::create_directory(backing);
    std::filesystem::create_directory(mounted);
    std::vector<std::string> const names{"stack.mrc", "stack.tif", "stack.dm4"};
    testing::expect_child_passes(
        [&] {
            // The tmpfs must be mounted before the files are written, since a mount hides whatever
            // the directory held. Three images of 32 KiB of pixels fit well within its size.
            if (!testing::enter_private_mount_namespace() || !testing::mount_tmpfs(backing, "1m"))
                return testing::child_skipped;
            // Files are written straight to the backing directory before the daemon starts, so
            // only the reads pass through FUSE.
            for (std::string const& name : names) write_file((backing / name).string());
            // Must stay in scope until the last read, as the loop below opens its paths under this
            // mount.
            fuse_pass_through const fuse(backing, mounted, {"--nonblock-eagain"});
            if (!fuse.mounted()) return testing::report_child_failure(fuse.failure());
            // Failures are counted rather than returned at once, so one broken format does not
            // hide the result of the next.
            int failed = 0;
            for (std::string const& name : names) {
                std::string const path = (mounted / name).string();
                try {
                    file_image_reader_provider provider(image_file_read_format_selector::get_shared());
                    array const values = read(path, provider, numerical_type::float32);
                    std::vector<float> read_values(extents[0] * extents[1] * extents[2]);
                    // Relies on the read having delivered 8192 contiguous float32 elements, as
                    // requested above.
                    std::memcpy(read_values.data(), values.get_data(), read_values.size() * sizeof(float));
                    if (read_values != make_values()) {
                        std::fprintf(stderr, "%s: other values\n", name.c_str());
                        ++failed;
                    }
                } catch (std::exception const& error) {
                    std::fprintf(stderr, "%s\n", error.what());
                    ++failed;
                }
            }
            return failed == 0 ? testing::child_passed : 1;
        },
        "no private mount namespace or tmpfs here");
}

}  // namespace
}  // namespace nurvel
