#pragma once
// What a file system is, asked once a mount: the kernel numbers each mount
// with an id it never gives again while it runs (the statx unique mount
// id), and a mount keeps its file system for its life, so a type once had
// for an id holds for the life of the process. Each thread keeps the few
// mounts it wrote to last, which needs no lock. Internal.

#include <array>
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

namespace nurvel {

// The status of an open file, and the unique id of its mount, 0 where the
// kernel gives none. The result and errno of fstat.
int get_status_and_mount(int descriptor, struct stat& status, std::uint64_t& mount) noexcept;

class mount_file_system_types {
public:
    // False where the mount (0: unknown) was not seen lately.
    bool find(std::uint64_t mount, long& type) const noexcept;
    void keep(std::uint64_t mount, long type) noexcept;

    static mount_file_system_types& get_for_thread() noexcept;

private:
    static constexpr std::size_t kept_mounts = 4;
    std::array<std::uint64_t, kept_mounts> mounts_{};
    std::array<long, kept_mounts> types_{};
    std::size_t next_ = 0;
};

}  // namespace nurvel
