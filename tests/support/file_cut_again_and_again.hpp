#pragma once
// A file cut to a random length and extended again to its size, in place
// (the same inode), again and again, as a transfer tool rewriting it does,
// while a test reads it: for a child process (child_process.hpp), where a
// read that faults ends the child alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include <nurvel/exceptions.hpp>

namespace nurvel::testing {

// Runs the read again and again for the duration while another thread cuts
// the file and extends it again, each for the phase; the count of reads
// that raised anything but image_file_format_error, image_file_error or
// unsupported_operation_error (a file cut too short for any format to
// claim it).
inline int count_reads_refused_otherwise_while_cut(std::string const& path, std::chrono::microseconds phase,
                                                   std::chrono::milliseconds duration,
                                                   std::function<void()> const& read) {
    std::uint64_t const size = std::filesystem::file_size(path);
    std::atomic<bool> done{false};
    std::thread cutter([&] {
        std::mt19937_64 random(3);
        while (!done.load()) {
            (void)::truncate(path.c_str(), static_cast<off_t>(random() % size));
            std::this_thread::sleep_for(phase);
            (void)::truncate(path.c_str(), static_cast<off_t>(size));
            std::this_thread::sleep_for(phase);
        }
    });
    int failures = 0;
    auto const until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        try {
            read();
        } catch (image_file_format_error const&) {
        } catch (image_file_error const&) {
        } catch (unsupported_operation_error const&) {
        } catch (std::exception const& error) {
            std::fprintf(stderr, "refused otherwise: %s\n", error.what());
            ++failures;
        }
    }
    done.store(true);
    cutter.join();
    return failures;
}

}  // namespace nurvel::testing
