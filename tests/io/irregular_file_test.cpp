// What stands at an image path that is no regular file (a FIFO, a socket, a
// device, a folder) is refused at once by every read, probe and event read,
// and by every write, in a child that an alarm ends should anything wait.

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/child_process.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

constexpr auto own_type = static_cast<numerical_type>(-1);
constexpr char const* extensions[] = {".mrc", ".tif", ".dm4", ".eer"};
// Long enough for the slowest machine to refuse everything below, short
// enough not to hold the tests up when something waits.
constexpr unsigned most_seconds = 20;

// 0 when the call raises an image_file_error of the path whose message
// ends as expected; a code for the child to exit with otherwise.
int expect_refusal(std::function<void()> const& call, std::string const& path, std::string const& ending,
                   char const* what) {
    try {
        call();
    } catch (image_file_error const& error) {
        std::string const message = error.what();
        if (message.rfind(path + ": ", 0) == 0 && message.ends_with(ending)) return 0;
        std::fprintf(stderr, "%s of %s: unexpected message: %s\n", what, path.c_str(), error.what());
        return 2;
    } catch (std::exception const& error) {
        std::fprintf(stderr, "%s of %s: unexpected exception: %s\n", what, path.c_str(), error.what());
        return 3;
    }
    std::fprintf(stderr, "%s of %s raised nothing\n", what, path.c_str());
    return 4;
}

// Every read, probe and event read of the path, then a write over it.
int refuse_everything_at(std::string const& path, std::string const& ending) {
    auto reading = std::make_shared<image_file_read_format_selector>();
    reading->register_builtin_formats();
    auto writing = std::make_shared<image_file_write_format_selector>();
    writing->register_builtin_formats();
    auto events = std::make_shared<detector_event_timeline_file_read_format_selector>();
    events->register_builtin_formats();
    file_image_reader_provider provider(reading);
    file_detector_event_timeline_reader_provider event_provider(events);
    int failed = expect_refusal([&] { (void)read(path, provider, own_type); }, path, ending, "read");
    if (failed == 0)
        failed = expect_refusal([&] { (void)query_descriptor(provider, path); }, path, ending, "query_descriptor");
    if (failed == 0) failed = expect_refusal([&] { (void)event_provider.acquire(path); }, path, ending, "acquire");
    if (failed != 0 || path.ends_with(".dm4") || path.ends_with(".eer")) return failed;
    std::vector<std::uint64_t> const extents{2, 4, 4};
    array values = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    std::memset(values.get_data(), 0, 2 * 4 * 4 * sizeof(float));
    std::string const write_ending = ending.ends_with(std::strerror(EISDIR))
                                         ? ending
                                         : std::string("The path names something other than a regular file");
    return expect_refusal([&] { write_stack(values, path, *writing, own_type, image_metadata()); }, path,
                          write_ending, "write_stack");
}

TEST(irregular_file, a_fifo_socket_device_or_folder_at_an_image_path_is_refused_without_waiting) {
    testing::temporary_directory folder;
    std::vector<std::string> fifos;
    std::vector<std::string> sockets;
    std::vector<std::string> folders;
    std::vector<int> bound;
    for (char const* extension : extensions) {
        fifos.push_back(folder.path_of(std::string("fifo") + extension));
        ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
        folders.push_back(folder.path_of(std::string("folder") + extension));
        std::filesystem::create_directory(folders.back());
        sockets.push_back(folder.path_of(std::string("socket") + extension));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (sockets.back().size() >= sizeof address.sun_path) continue;
        std::strcpy(address.sun_path, sockets.back().c_str());
        int const listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
        bound.push_back(listener);
    }
    std::string const not_regular = "The path names something other than a regular file.";
    testing::expect_child_passes(
        [&] {
            std::signal(SIGALRM, SIG_DFL);
            ::alarm(most_seconds);
            for (std::string const& path : fifos)
                if (int const failed = refuse_everything_at(path, not_regular)) return failed;
            for (std::string const& path : sockets)
                if (std::filesystem::exists(std::filesystem::symlink_status(path)))
                    if (int const failed = refuse_everything_at(path, not_regular)) return failed;
            for (std::string const& path : folders)
                if (int const failed = refuse_everything_at(path, std::strerror(EISDIR))) return failed;
            // A character device that a read of would never end.
            if (int const failed = expect_refusal(
                    [] {
                        file_image_reader_provider provider(image_file_read_format_selector::get_shared());
                        (void)query_descriptor(provider, "/dev/zero");
                    },
                    "/dev/zero", not_regular, "query_descriptor"))
                return failed;
            return testing::child_passed;
        },
        "");
    for (int const listener : bound) ::close(listener);
}

}  // namespace
}  // namespace nurvel
