#include "scratch/image_scratch_file_stamp.hpp"

#include <sys/stat.h>

#include "core/hash_combine.hpp"

namespace nurvel {

std::uint64_t get_image_scratch_file_stamp(std::string const& path) noexcept {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    std::uint64_t stamp = 0x6e75727665c5a7ULL;
    for (std::uint64_t const part :
         {static_cast<std::uint64_t>(status.st_mtim.tv_sec), static_cast<std::uint64_t>(status.st_mtim.tv_nsec),
          static_cast<std::uint64_t>(status.st_ctim.tv_sec), static_cast<std::uint64_t>(status.st_ctim.tv_nsec),
          static_cast<std::uint64_t>(status.st_size), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint64_t>(status.st_dev)})
        hash_combine(stamp, part);
    // A run flag keeps the upper 48 bits (the lower 16 count its changes).
    return (stamp & ~std::uint64_t{0xffff}) == 0 ? stamp | 0x10000 : stamp;
}

}  // namespace nurvel
