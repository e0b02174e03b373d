#pragma once
// The symbolic links that a path of a file to be written or mapped may lead
// through, followed only where the kernel follows them when it protects
// links (fs.protected_symlinks), whatever the machine sets: in a sticky
// folder that anyone may write to (/tmp), a link is followed only when the
// writer (its effective user) or the folder's owner owns it. Anyone could
// have planted any other link there, leading to a file of the writer's that
// the write would replace or overwrite. The writers and the scratch caches
// decide by this one rule. Internal.

#include <string>
#include <system_error>

namespace nurvel {

// Why a link is not followed, as the reason of a message.
char const* get_protected_link_reason() noexcept;
// The error that stands for it, beside the system's error numbers.
std::error_code make_protected_link_error() noexcept;

// Whether the path's last component is a link that the rule keeps from
// being followed; false when it is no link or can't be looked at.
bool is_protected_link(std::string const& path);

// The path that the links at the path's last component lead to, followed
// one by one as the kernel would (at most 40 of them). Raises
// std::system_error: ELOOP past that, make_protected_link_error for a link
// the rule keeps from being followed (the file it leads to is not touched),
// or what reading a link gave.
std::string follow_links(std::string path);

}  // namespace nurvel
