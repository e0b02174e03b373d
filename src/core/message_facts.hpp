#pragma once
// The facts that messages give, each written one way: a path as a terminal
// shows it, extents as "3 by 64 by 64", the names of a list as "a, b and c".
// Internal.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nurvel {

// The path with its control characters escaped (\r, \n, \t, \xHH): a name
// read from a line that ended in "\r\n", printed raw, sends the terminal's
// cursor back over the name that failed. Other bytes stay as they are.
inline std::string display_path(std::string_view path) {
    std::string text;
    text.reserve(path.size());
    for (char const c : path) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            text += c;
            continue;
        }
        switch (c) {
            case '\n': text += "\\n"; break;
            case '\r': text += "\\r"; break;
            case '\t': text += "\\t"; break;
            default: {
                char const digits[] = "0123456789abcdef";
                text += "\\x";
                text += digits[byte >> 4];
                text += digits[byte & 0xf];
            }
        }
    }
    return text;
}

// "3 by 64 by 64"; "none" for no extents.
inline std::string join_extents(std::span<std::uint64_t const> extents) {
    std::string text;
    for (std::uint64_t const extent : extents) {
        if (!text.empty()) text += " by ";
        text += std::to_string(extent);
    }
    return text.empty() ? "none" : text;
}

// "1 extent", "3 extents"; the plural given where it is not the singular
// and an s.
inline std::string count_of(std::uint64_t count, std::string_view singular, std::string_view plural = {}) {
    std::string text = std::to_string(count) + " ";
    if (count == 1) return text.append(singular);
    return plural.empty() ? text.append(singular).append("s") : text.append(plural);
}

// "a", "a and b", "a, b and c".
inline std::string join_names(std::span<std::string_view const> names) {
    std::string text;
    std::size_t i = 0;
    for (std::string_view const name : names) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += name;
        ++i;
    }
    return text;
}

}  // namespace nurvel
