#pragma once
// ACLs of files and folders, built byte by byte as the kernel keeps them in
// their extended attributes, so that the tests need no ACL tools: a 32-bit
// version (2), then per entry a 16-bit tag, 16 bits of permissions and a
// 32-bit id, little-endian.

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <sys/types.h>
#include <sys/xattr.h>

namespace nurvel::testing {

inline constexpr char access_acl_attribute[] = "system.posix_acl_access";
inline constexpr char default_acl_attribute[] = "system.posix_acl_default";

struct acl_entry {
    enum tag_t : std::uint16_t {
        owner = 0x01,
        user = 0x02,
        owning_group = 0x04,
        group = 0x08,
        mask = 0x10,
        other = 0x20,
    };
    tag_t tag;
    std::uint16_t permissions;
    // For user and group entries.
    std::uint32_t id = 0xffffffff;
};

// The entries in the order the kernel keeps them: by tag, then by id.
inline std::vector<char> make_acl(std::initializer_list<acl_entry> entries) {
    std::vector<char> value;
    auto const put = [&](std::uint64_t word, int bytes) {
        for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>(word >> (8 * i)));
    };
    put(2, 4);
    for (acl_entry const& entry : entries) {
        put(entry.tag, 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return value;
}

// The user rw-, a named user rw-, the owning group ---, the mask rw- and
// everybody else ---: the mode reads 0660, yet the group may do nothing.
inline std::vector<char> make_named_user_acl(std::uint32_t user) {
    return make_acl({{acl_entry::owner, 6},
                     {acl_entry::user, 6, user},
                     {acl_entry::owning_group, 0},
                     {acl_entry::mask, 6},
                     {acl_entry::other, 0}});
}

inline bool set_acl(std::string const& path, char const* attribute, std::vector<char> const& value) {
    return ::setxattr(path.c_str(), attribute, value.data(), value.size(), 0) == 0;
}

// Empty, with errno ENODATA, when the path has none.
inline std::vector<char> get_acl(std::string const& path, char const* attribute) {
    std::vector<char> value(1024);
    ssize_t const size = ::getxattr(path.c_str(), attribute, value.data(), value.size());
    value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    return value;
}

inline bool has_acl(std::string const& path, char const* attribute) {
    return ::getxattr(path.c_str(), attribute, nullptr, 0) >= 0 || errno != ENODATA;
}

}  // namespace nurvel::testing
