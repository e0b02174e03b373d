#pragma once
// The address space of a (child) process: what it has mapped, and a limit on
// it, so that a test shows a read claims no memory for what a file only
// states: under the limit such a claim fails at once.

#include <cstdint>
#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

namespace nurvel::testing {

// Bytes of address space the process has mapped now; 0 when unknown.
inline std::uint64_t get_mapped_bytes() {
    std::FILE* const status = std::fopen("/proc/self/statm", "r");
    if (status == nullptr) return 0;
    unsigned long long pages = 0;
    bool const read = std::fscanf(status, "%llu", &pages) == 1;
    std::fclose(status);
    if (!read) return 0;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Lowers the limit of the process's address space to what it has mapped
// now and the given bytes more, for the rest of the process: call it in a
// child.
inline bool limit_address_space(std::uint64_t more) {
    std::uint64_t const mapped = get_mapped_bytes();
    if (mapped == 0) return false;
    rlim_t const limit = static_cast<rlim_t>(mapped + more);
    rlimit const lowered{limit, limit};
    return ::setrlimit(RLIMIT_AS, &lowered) == 0;
}

}  // namespace nurvel::testing
