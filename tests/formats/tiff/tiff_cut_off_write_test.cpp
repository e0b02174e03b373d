#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <nurvel/nurvel.hpp>

#include "formats/file_test_support.hpp"
#include "support/child_process.hpp"

namespace nurvel {
namespace {

// A write over a good file that a file-size limit (as a full disk or a
// quota would) cuts off at one of several places: within a page's strips,
// or within the last run the sink holds, which goes to the file only as
// libtiff reads the directories back. The write must fail with the
// system's reason and the old file stay, in bounded time: the child is
// killed where it does not end.
int write_until_cut_off(std::string const& folder) {
    std::string const path = folder + "/stack.tif";
    std::vector<unsigned char> const old_bytes(1000, 0x33);
    std::signal(SIGXFSZ, SIG_IGN);
    // Limits the file reaches in its fourth page, each of 64 KiB.
    for (rlim_t const limit : {rlim_t{220000}, rlim_t{240000}, rlim_t{260000}}) {
        file_test::write_file(path, old_bytes);
        rlimit const cut{limit, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &cut) != 0) return testing::child_skipped;
        ::alarm(5);
        std::vector<std::uint64_t> const extents{8, 128, 128};
        array const stack = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
        bool refused = false;
        try {
            write_stack(stack, path, *image_file_write_format_selector::get_shared(), numerical_type::float32,
                        image_metadata{});
        } catch (image_file_error const& error) {
            // With the system's reason, not that of a read libtiff then tried.
            refused = std::string(error.what()).find(std::strerror(EFBIG)) != std::string::npos;
        }
        ::alarm(0);
        rlimit const open{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &open) != 0) return 2;
        if (!refused) return 3;
        if (file_test::read_file(path) != old_bytes) return 4;
    }
    return testing::child_passed;
}

TEST(tiff_cut_off_write_test, a_write_cut_off_anywhere_in_a_page_fails_and_keeps_the_old_file) {
    std::filesystem::path const folder =
        std::filesystem::temp_directory_path() / ("nurvel-cut-off-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // A child killed by its alarm (signal 14) did not end the write.
    testing::expect_child_passes([&] { return write_until_cut_off(folder.string()); }, "no file-size limit can be set");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace nurvel
