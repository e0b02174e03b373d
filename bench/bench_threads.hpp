#pragma once
// What the batch benchmarks share: a batch of files shared out among
// threads, and the plain baseline that opens, preads and closes each file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nurvel/image_location.hpp>

namespace nurvel::bench {

// Runs the body on as many threads, each taking the next file until none
// is left; the body gets the thread's number and the file's.
template <typename body_type>
void run_on_threads(std::uint64_t threads, std::uint64_t files, body_type const& body) {
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> running;
    running.reserve(threads);
    for (std::uint64_t t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            for (std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed); i < files;
                 i = next.fetch_add(1, std::memory_order_relaxed))
                body(t, i);
        });
    for (auto& thread : running) thread.join();
}

// Opens each file, preads that many bytes from the offset to where the
// place function puts the thread's file, and closes it.
template <typename place_type>
void read_files_plainly(std::vector<image_location> const& locations, std::uint64_t threads, std::uint64_t offset,
                        std::uint64_t bytes, place_type const& place) {
    run_on_threads(threads, locations.size(), [&](std::uint64_t t, std::uint64_t i) {
        int const descriptor = ::open(locations[i].get_key().c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) throw std::runtime_error("open failed");
        if (::pread(descriptor, place(t, i), bytes, static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes))
            throw std::runtime_error("pread failed");
        ::close(descriptor);
    });
}

}  // namespace nurvel::bench
