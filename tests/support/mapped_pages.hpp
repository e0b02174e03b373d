#pragma once
// Which pages of a range of the process's memory are mapped in its page
// tables now (not whether the page cache holds them), as /proc/self/pagemap
// tells; empty where the kernel does not tell.

#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace nurvel::testing {

inline std::vector<bool> find_mapped_pages(void const* data, std::uint64_t size) {
    std::uint64_t const page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t const first = reinterpret_cast<std::uintptr_t>(data) / page;
    std::uint64_t const pages = (reinterpret_cast<std::uintptr_t>(data) + size + page - 1) / page - first;
    int const descriptor = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    std::vector<std::uint64_t> entries(pages);
    ssize_t const read = ::pread(descriptor, entries.data(), pages * 8, static_cast<off_t>(first * 8));
    ::close(descriptor);
    if (read != static_cast<ssize_t>(pages * 8)) return {};
    std::vector<bool> mapped;
    for (std::uint64_t const entry : entries) mapped.push_back((entry >> 63) != 0);
    return mapped;
}

}  // namespace nurvel::testing
