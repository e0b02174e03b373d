#pragma once
// The two states a file read by a benchmark may be in in the page cache:
// page by page, as a file written 4 KiB at a time (or read by small preads)
// is held by most clusters' kernels; or in large folios, as this kernel
// holds a file read in order by read(2) 128 KiB at a time, as cat, cp, a
// download or readahead do. Rows that read files run in both.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace nurvel::bench {

// Rewrites the file 4 KiB at a time, after dropping it from the page cache,
// so that the cache holds it in pages of 4 KiB.
inline void rewrite_page_by_page(std::string const& path) {
    int const descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0) throw std::runtime_error(path + ": not opened");
    off_t const size = ::lseek(descriptor, 0, SEEK_END);
    std::vector<char> bytes(static_cast<std::size_t>(size));
    if (::pread(descriptor, bytes.data(), bytes.size(), 0) != size) throw std::runtime_error(path + ": not read");
    ::fdatasync(descriptor);
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    for (off_t at = 0; at < size; at += 4096) {
        std::size_t const count = static_cast<std::size_t>(std::min<off_t>(4096, size - at));
        if (::pwrite(descriptor, bytes.data() + at, count, at) != static_cast<ssize_t>(count))
            throw std::runtime_error(path + ": not written");
    }
    ::close(descriptor);
}

// The pages of the file in the page cache.
inline std::uint64_t count_resident_pages(int descriptor, off_t size) {
    void* const data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, descriptor, 0);
    if (data == MAP_FAILED) throw std::runtime_error("not mapped");
    std::vector<unsigned char> resident((static_cast<std::size_t>(size) + 4095) / 4096);
    ::mincore(data, static_cast<std::size_t>(size), resident.data());
    ::munmap(data, static_cast<std::size_t>(size));
    return static_cast<std::uint64_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char page) {
        return (page & 1) != 0;
    }));
}

// Drops the file from the page cache, checks that no page of it stays
// (dropping again where some do: the drop skips pages busy at that moment),
// reads it in order 128 KiB at a time from its start, as cat does (this
// kernel then holds it in large folios), and checks that its pages are
// back. Without that check a refill that read nothing would leave the file
// to whatever reads it first: a reader that maps it and touches a few pages
// brings it in by read-around, page by page. On a machine short of memory
// some pages may be reclaimed as soon as they are read: the refill is made
// again, and a file of which a tenth stays out is refused.
inline void refill_as_cat(std::string const& path) {
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw std::runtime_error(path + ": not opened");
    off_t const size = ::lseek(descriptor, 0, SEEK_END);
    std::uint64_t const pages = (static_cast<std::uint64_t>(size) + 4095) / 4096;
    std::vector<char> chunk(131072);
    std::uint64_t back = 0;
    for (int refill = 0; refill < 3 && back != pages; ++refill) {
        std::uint64_t resident = 1;
        for (int attempt = 0; attempt < 20 && resident != 0; ++attempt) {
            if (attempt > 0) ::usleep(10000);
            ::fdatasync(descriptor);
            ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
            resident = count_resident_pages(descriptor, size);
        }
        if (resident != 0) {
            ::close(descriptor);
            throw std::runtime_error(path + ": still in the page cache");
        }
        if (::lseek(descriptor, 0, SEEK_SET) != 0) {
            ::close(descriptor);
            throw std::runtime_error(path + ": not read");
        }
        while (::read(descriptor, chunk.data(), chunk.size()) > 0) {
        }
        back = count_resident_pages(descriptor, size);
    }
    ::close(descriptor);
    if (back * 10 < pages * 9)
        throw std::runtime_error(path + ": " + std::to_string(pages - back) + " of its " + std::to_string(pages) +
                                 " pages not in the page cache after reading it");
}

// Puts the file in the page cache in large folios (1) or page by page (0).
inline void hold_in_page_cache(std::string const& path, bool in_large_folios) {
    if (in_large_folios)
        refill_as_cat(path);
    else
        rewrite_page_by_page(path);
}

}  // namespace nurvel::bench
