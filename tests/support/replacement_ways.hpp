#pragma once
// The ways a replaced file can be made and put in place, as the tests ask
// for them: unnamed as on local file systems, or named from the start as
// where unnamed files are refused; renamed from a private folder, or by its
// name in the path's folder where none can be had; names exchanged in one
// step, or not. Each is a set of file system calls (way_file_system) that
// the test gives to the replacement, the writer or the write formats it
// makes: the library then runs its one sequence on a file system that
// refuses what the way refuses.

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nurvel/image_file_format_selector.hpp>

#include "formats/memory_mapping/file_system_calls.hpp"
#include "formats/mrc/mrc_file_formats.hpp"
#include "formats/tiff/tiff_file_formats.hpp"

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

// File systems that tell of a write error only at close (as FUSE does at
// its flush) or at sync (as NFS does), as a way_file_system acts them: its
// type, the error it gives at close or at sync, and the error a write
// then raises.
struct late_write_error_case {
    char const* name;
    long file_system_type;
    int error_at_close;
    int error_at_sync;
    int error;
};
inline constexpr late_write_error_case late_write_error_cases[] = {
    {"at close, as FUSE", 0x65735546, ENOSPC, 0, ENOSPC},
    {"at sync, as NFS", 0x6969, 0, EDQUOT, EDQUOT},
    {"at sync, of pages written back", 0x6969, 0, EIO, EIO},
};

// The system's calls, but for what the way refuses, and for what the test
// sets: an action at the instant before the rename (with the path of the
// name renamed) or after it (with the path), an access ACL refused, and a
// write error that the file system tells only at close (as FUSE does) or
// at sync (as NFS does).
class way_file_system : public file_system_calls {
public:
    explicit way_file_system(replacement_way const& way = unnamed_way,
                             std::function<void(std::string const&)> before = {})
        : before_rename_action(std::move(before)), way_(way) {}

    std::function<void(std::string const&)> before_rename_action;
    std::function<void(std::string const&)> after_rename_action;
    bool refuse_access_acl = false;
    // As where the kernel has no getxattrat.
    bool refuse_acl_of_name = false;
    // An action at the instant before the old file's ACL is asked of its
    // name.
    std::function<void()> before_acl_of_name_action;
    // The file system's type to give; none for the real one.
    std::optional<long> file_system_type;
    int error_at_close = 0;
    int error_at_sync = 0;
    // How often the file system was asked at close and at sync.
    int closes = 0;
    int syncs = 0;

    int open_unnamed(int folder, mode_t mode) noexcept override {
        if (way_.refuse_unnamed_files) return fail(EOPNOTSUPP);
        return file_system_calls::open_unnamed(folder, mode);
    }
    // With an action before the rename, a path that was free is refused to
    // the link, as where it was taken since, so that a rename comes, and a
    // name that the action can act on.
    int link_to_free_path(char const* from, int folder, char const* name) noexcept override {
        if (before_rename_action) return fail(EEXIST);
        return file_system_calls::link_to_free_path(from, folder, name);
    }
    int rename(int from_folder, char const* from, int to_folder, char const* to, unsigned flags) noexcept override {
        if (way_.refuse_exchange && (flags & RENAME_EXCHANGE) != 0) return fail(EINVAL);
        return file_system_calls::rename(from_folder, from, to_folder, to, flags);
    }
    int make_folder(int parent, char const* name, mode_t mode) noexcept override {
        if (way_.refuse_private_folder) return fail(EPERM);
        return file_system_calls::make_folder(parent, name, mode);
    }
    int set_access_acl(int descriptor, void const* value, std::size_t size) noexcept override {
        if (refuse_access_acl) return fail(EOPNOTSUPP);
        return file_system_calls::set_access_acl(descriptor, value, size);
    }
    ssize_t get_access_acl_at(int folder, char const* name, void* value, std::size_t size) noexcept override {
        if (before_acl_of_name_action) std::exchange(before_acl_of_name_action, {})();
        if (refuse_acl_of_name) return fail(ENOSYS);
        return file_system_calls::get_access_acl_at(folder, name, value, size);
    }
    int get_file_system_type(int descriptor, dev_t device, std::uint64_t mount, long& type) noexcept override {
        if (!file_system_type) return file_system_calls::get_file_system_type(descriptor, device, mount, type);
        type = *file_system_type;
        return 0;
    }
    int sync_data(int descriptor) noexcept override {
        ++syncs;
        if (error_at_sync != 0) return fail(error_at_sync);
        return file_system_calls::sync_data(descriptor);
    }
    int close(int descriptor) noexcept override {
        ++closes;
        int const result = file_system_calls::close(descriptor);
        return error_at_close != 0 ? fail(error_at_close) : result;
    }
    void before_rename(std::string const& folder, std::string const& subfolder, std::string const& name) override {
        if (before_rename_action) before_rename_action(folder + (subfolder.empty() ? "" : subfolder + "/") + name);
    }
    void after_rename(std::string const& folder, std::string const& name) override {
        if (after_rename_action) after_rename_action(folder + name);
    }

private:
    static int fail(int error) noexcept {
        errno = error;
        return -1;
    }

    replacement_way way_;
};

// A write selector of the MRC and TIFF formats, whose writers make the
// calls given; the calls must outlive it and its writers.
inline std::shared_ptr<image_file_write_format_selector> make_write_selector(file_system_calls& calls) {
    auto selector = std::make_shared<image_file_write_format_selector>();
    selector->register_format(std::make_unique<mrc::mrc_file_write_format>(calls));
    selector->register_format(std::make_unique<tiff::tiff_file_write_format>(calls));
    return selector;
}

// Whether the folder's file system gives unnamed files, as the library asks
// for them.
inline bool offers_unnamed_files(std::string const& folder) {
    int const descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor < 0) return false;
    ::close(descriptor);
    return true;
}

// Calls try_way once for every way that the folder's file system offers,
// with that way's calls and its name in the failures' trace.
template <class try_function>
void for_each_offered_replacement_way(std::string const& folder, try_function try_way) {
    bool const unnamed = offers_unnamed_files(folder);
    for (replacement_way const& way : replacement_ways) {
        if (!way.refuse_unnamed_files && !unnamed) continue;
        SCOPED_TRACE(way.name);
        way_file_system calls(way);
        try_way(calls);
    }
}

}  // namespace nurvel::testing
