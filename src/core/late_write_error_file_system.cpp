#include "core/late_write_error_file_system.hpp"

#include <cerrno>
#include <cstdint>

#include <linux/magic.h>
#include <sys/vfs.h>

namespace nurvel {
namespace {

// Not all of them are named in <linux/magic.h>.
constexpr std::uint32_t late_types[] = {
    NFS_SUPER_MAGIC,  // NFS 2, 3 and 4
    0x65735546u,      // FUSE
    0xFF534D42u,      // CIFS
    0xFE534D42u,      // SMB2/3
    SMB_SUPER_MAGIC,  // SMB
    0x00C36400u,      // Ceph
    V9FS_MAGIC,       // 9P
    0x0BD00BD0u,      // Lustre
    0x47504653u,      // GPFS
};

}  // namespace

bool tells_write_errors_late(int descriptor) noexcept {
    struct statfs system {};
    int result;
    do {
        result = ::fstatfs(descriptor, &system);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return false;
    auto const type = static_cast<std::uint32_t>(system.f_type);
    for (std::uint32_t const late : late_types)
        if (type == late) return true;
    return false;
}

}  // namespace nurvel
