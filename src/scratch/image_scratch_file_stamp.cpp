/*
 * Condenses a file's status into one 64-bit word. The overload taking a path calls stat and hands
 * the fields to the other overload, which folds them one by one into a fixed start value. The
 * remaining two functions set and call a test hook that the whole process shares.
 */
#include "scratch/image_scratch_file_stamp.hpp"

#include <utility>

#include <sys/stat.h>

#include "core/hash_combine.hpp"
#include "scratch/scratch_test_hook.hpp"

namespace nurvel {
namespace {

scratch_test_hook& get_stamp_hook() {
    static scratch_test_hook hook;
    return hook;
}

}  // namespace

// A result whose upper 48 bits came out as zero gets bit 16 set: 0x1234 would be returned as
// 0x11234.
std::uint64_t get_image_scratch_file_stamp(image_file_identity const& identity) noexcept {
    // The order of the parts is part of the scratch file format.
    std::uint64_t stamp = 0x6e75727665c5a7ULL;
    for (std::uint64_t const part :
         {static_cast<std::uint64_t>(identity.modification_seconds),
          static_cast<std::uint64_t>(identity.modification_nanoseconds),
          static_cast<std::uint64_t>(identity.change_seconds), static_cast<std::uint64_t>(identity.change_nanoseconds),
          identity.size, identity.inode, identity.device})
        hash_combine(stamp, part);
    // A run flag keeps the upper 48 bits (the lower 16 count its changes).
    return (stamp & ~std::uint64_t{0xffff}) == 0 ? stamp | 0x10000 : stamp;
}

std::uint64_t get_image_scratch_file_stamp(std::string const& path) noexcept {
    struct stat status {};
    // The 0 for a failed stat can't be mistaken for a file's stamp, since the other overload never
    // returns 0.
    if (::stat(path.c_str(), &status) != 0) return 0;
    return get_image_scratch_file_stamp(image_file_identity{
        static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
        static_cast<std::uint64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
        static_cast<std::int64_t>(status.st_mtim.tv_nsec), static_cast<std::int64_t>(status.st_ctim.tv_sec),
        static_cast<std::int64_t>(status.st_ctim.tv_nsec)});
}

void set_image_scratch_stamp_hook(std::function<void(std::string const&)> hook) {
    get_stamp_hook().set(std::move(hook));
}

void call_image_scratch_stamp_hook(std::string const& key) { get_stamp_hook().call(key); }

}  // namespace nurvel
