// A file-size limit (RLIMIT_FSIZE, as batch schedulers set it) fails a write
// of the builtin formats with "File too large" and keeps the old file,
// whatever the process does with SIGXFSZ, whose default disposition ends it:
// the signal's disposition and the thread's mask are as they were after the
// write, and a signal the caller had pending stays pending.

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>

#include "formats/file_test_support.hpp"
#include "support/child_process.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;
using bytes_t = std::vector<unsigned char>;
constexpr auto own_type = static_cast<numerical_type>(-1);

using file_test::read_file;

// What the process does with SIGXFSZ as it writes.
enum class disposition { by_default, ignored, blocked, blocked_with_one_pending };

struct disposition_case {
    char const* name;
    disposition how;
};
constexpr disposition_case dispositions[] = {
    {"at its default disposition", disposition::by_default},
    {"ignored", disposition::ignored},
    {"blocked", disposition::blocked},
    {"blocked, with one pending", disposition::blocked_with_one_pending},
};

bool is_pending() {
    sigset_t pending;
    return ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGXFSZ) == 1;
}

bool is_blocked() {
    sigset_t mask;
    return ::pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && ::sigismember(&mask, SIGXFSZ) == 1;
}

// In a child: writes a small file, then under a 1 MiB limit an image of
// side by side float32 values over it.
int write_past_the_limit(std::string const& folder, std::string const& extension, std::uint64_t side,
                         disposition how) {
    std::signal(SIGXFSZ, how == disposition::ignored ? SIG_IGN : SIG_DFL);
    bool const blocked = how == disposition::blocked || how == disposition::blocked_with_one_pending;
    if (blocked) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGXFSZ);
        ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
    }
    if (how == disposition::blocked_with_one_pending) ::pthread_kill(::pthread_self(), SIGXFSZ);
    auto writing = std::make_shared<image_file_write_format_selector>();
    writing->register_builtin_formats();
    std::string const path = folder + "/image" + extension;
    array const small = make_array(make_contiguous_array_descriptor(extents_t{16, 16}, numerical_type::float32));
    write_single(small, path, *writing, own_type, image_metadata());
    bytes_t const old_bytes = read_file(path);
    rlimit const limit{1 << 20, 1 << 20};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return testing::child_skipped;

    array large = make_array(make_contiguous_array_descriptor(extents_t{side, side}, numerical_type::float32));
    std::fill_n(reinterpret_cast<float*>(large.get_data()), side * side, 1.5f);
    try {
        write_single(large, path, *writing, own_type, image_metadata());
        std::fprintf(stderr, "a file past the limit was written\n");
        return 2;
    } catch (image_file_error const& error) {
        std::string const message = error.what();
        if (message.rfind(path + ": ", 0) != 0 ||
            message.find(std::string(": ") + std::strerror(EFBIG)) == std::string::npos) {
            std::fprintf(stderr, "unexpected message: %s\n", error.what());
            return 3;
        }
    }
    if (read_file(path) != old_bytes) {
        std::fprintf(stderr, "the old file was changed\n");
        return 4;
    }
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path() != path) {
            std::fprintf(stderr, "left behind: %s\n", entry.path().c_str());
            return 5;
        }
    }
    struct sigaction now {};
    ::sigaction(SIGXFSZ, nullptr, &now);
    if (now.sa_handler != (how == disposition::ignored ? SIG_IGN : SIG_DFL)) {
        std::fprintf(stderr, "the disposition was changed\n");
        return 6;
    }
    // The signal the write raised is taken back; the caller's own is not.
    if (is_blocked() != blocked || is_pending() != (how == disposition::blocked_with_one_pending)) {
        std::fprintf(stderr, "the mask or the pending signal was changed\n");
        return 7;
    }
    return testing::child_passed;
}

TEST(file_size_limit_test, a_write_past_the_limit_fails_and_keeps_the_old_file_whatever_the_signal_does) {
    testing::temporary_directory folder;
    struct format_case {
        char const* name;
        char const* extension;
    };
    // 1200 x 1200 values are sized as the file is made, 700 x 700 by the
    // writes.
    for (format_case const format : {format_case{"MRC", ".mrc"}, format_case{"TIFF", ".tif"}}) {
        for (std::uint64_t const side : {1200u, 700u}) {
            for (disposition_case const& signal : dispositions) {
                SCOPED_TRACE(std::string(format.name) + " " + std::to_string(side) + ", SIGXFSZ " + signal.name);
                std::filesystem::path const place = folder.get_path() / "limited";
                std::filesystem::create_directory(place);
                testing::expect_child_passes(
                    [&] { return write_past_the_limit(place.string(), format.extension, side, signal.how); },
                    "the file-size limit can not be set here");
                std::filesystem::remove_all(place);
            }
        }
    }
}

}  // namespace
}  // namespace nurvel
