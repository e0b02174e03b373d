#pragma once
// The text the system gives for an error number, as strerror does but
// without strerror's shared buffer, and the one rule by which a message
// gives the reason for what failed. Internal.

#include <string>
#include <string_view>
#include <system_error>

namespace nurvel {

inline std::string get_system_error_text(int error) { return std::generic_category().message(error); }

// "What failed: why": the text of what failed, without the full stop that
// closes it, then the reason ("...: The file could not be created: No such
// file or directory").
inline std::string give_reason(std::string_view what_failed, std::string_view why) {
    if (what_failed.ends_with('.')) what_failed.remove_suffix(1);
    std::string text;
    text.reserve(what_failed.size() + 2 + why.size());
    text.append(what_failed).append(": ").append(why);
    return text;
}

// The same, with the system's text for the error number as the reason.
inline std::string give_system_reason(std::string_view what_failed, int error) {
    return give_reason(what_failed, get_system_error_text(error));
}

}  // namespace nurvel
