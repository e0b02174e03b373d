#pragma once
// The ways a replaced file can be made and put in place, as the tests ask
// for them: unnamed as on local file systems, or named from the start as
// where unnamed files are refused; renamed from a private folder, or by its
// name in the path's folder where none can be had; names exchanged in one
// step, or not. The hooks stay set while the object lives.

#include <functional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "formats/memory_mapping/image_file_replacement.hpp"

namespace nurvel::testing {

struct replacement_way {
    char const* name;
    bool refuse_unnamed_files;
    bool refuse_exchange;
    bool refuse_private_folder;
};
// As on ext4, XFS, btrfs and tmpfs; and as there when forced to the named
// way, the one the other file systems get.
inline constexpr replacement_way unnamed_way{"unnamed", false, false, false};
inline constexpr replacement_way named_way{"named", true, false, false};
inline constexpr replacement_way replacement_ways[] = {
    unnamed_way,
    {"unnamed without a private folder", false, false, true},
    named_way,
    // As on NFS.
    {"named without exchange", true, true, false},
    // As on file systems without hard links.
    {"named without exchange or a private folder", true, true, true},
};

class scoped_replacement_hooks {
public:
    explicit scoped_replacement_hooks(replacement_way const& way,
                                      std::function<void(std::string const&)> before_rename = {}) {
        set_image_file_replacement_hooks(
            {way.refuse_unnamed_files, way.refuse_exchange, way.refuse_private_folder, std::move(before_rename)});
    }
    scoped_replacement_hooks(scoped_replacement_hooks const&) = delete;
    scoped_replacement_hooks& operator=(scoped_replacement_hooks const&) = delete;
    ~scoped_replacement_hooks() { set_image_file_replacement_hooks({}); }
};

// Whether the folder's file system gives unnamed files, as the library asks
// for them.
inline bool offers_unnamed_files(std::string const& folder) {
    int const descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor < 0) return false;
    ::close(descriptor);
    return true;
}

// Calls try_way once for every way that the folder's file system offers,
// with that way's hooks set and its name in the failures' trace.
template <class try_function>
void for_each_offered_replacement_way(std::string const& folder, try_function try_way) {
    bool const unnamed = offers_unnamed_files(folder);
    for (replacement_way const& way : replacement_ways) {
        if (!way.refuse_unnamed_files && !unnamed) continue;
        SCOPED_TRACE(way.name);
        scoped_replacement_hooks const hooks(way);
        try_way(way);
    }
}

}  // namespace nurvel::testing
