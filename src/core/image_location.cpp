/*
 * Turns the text form of an image location into a key with an optional stack index, and back. In
 * text the index counts from one and stands before the first '@'; in memory it counts from zero.
 * Text without '@' is a key alone.
 */
#include <nurvel/image_location.hpp>

#include <boost/container_hash/hash.hpp>

#include <charconv>
#include <utility>

#include "core/hash_combine.hpp"

namespace nurvel {

image_location::image_location(std::string key, std::uint64_t index_in_stack) noexcept
    : key_(std::move(key)), index_in_stack_(index_in_stack) {}

std::uint64_t image_location::hash() const noexcept {
    std::uint64_t seed = boost::hash<std::string>()(key_);
    hash_combine(seed, index_in_stack_);
    return seed;
}

bool parse_image_location(std::string const& text, image_location& location) {
    if (text.empty()) return false;
    std::string::size_type const at = text.find('@');
    if (at == std::string::npos) {
        location = image_location(text, image_location::no_stack_index);
        return true;
    }
    if (at == 0 || at + 1 == text.size()) return false;

    std::uint64_t number = 0;
    for (std::string::size_type i = 0; i < at; ++i) {
        char const c = text[i];
        if (c < '0' || c > '9') return false;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, so number never passes no_stack_index, and number - 1 below
        // can't equal that marker.
        if (number > (image_location::no_stack_index - digit) / 10) return false;
        number = number * 10 + digit;
    }
    if (number == 0) return false;

    location = image_location(text.substr(at + 1), number - 1);
    return true;
}

std::string to_string(image_location const& location) {
    if (!location.has_index_in_stack()) return location.get_key();
    // to_chars, not a stream: the text must not depend on the global locale.
    char digits[20];
    // Twenty digits hold any 64-bit value, so the conversion has room.
    auto const result = std::to_chars(digits, digits + sizeof digits, location.get_index_in_stack() + 1);
    std::string text(digits, result.ptr);
    text += '@';
    text += location.get_key();
    return text;
}

}  // namespace nurvel
