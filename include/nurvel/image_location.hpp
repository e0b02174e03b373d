#pragma once
// What a caller reads or writes: a whole image file, or one image of the stack
// a file holds, named by a key that a provider resolves (a path for the file
// providers) and an optional index in the stack.

#include <cstdint>
#include <limits>
#include <string>

#include <nurvel/export.hpp>

namespace nurvel {

// Any key (possibly empty) with any index is a valid location.
class NURVEL_API image_location {
public:
    // The index in the stack that names the whole file.
    static constexpr std::uint64_t no_stack_index = std::numeric_limits<std::uint64_t>::max();

    image_location() noexcept = default;
    // The index is stored as given; no_stack_index names the whole file.
    image_location(std::string key, std::uint64_t index_in_stack) noexcept;

    image_location(image_location const&) = default;
    image_location(image_location&&) noexcept = default;
    image_location& operator=(image_location const&) = default;
    image_location& operator=(image_location&&) noexcept = default;
    ~image_location() = default;

    std::string const& get_key() const noexcept { return key_; }
    std::uint64_t get_index_in_stack() const noexcept { return index_in_stack_; }
    bool has_index_in_stack() const noexcept { return index_in_stack_ != no_stack_index; }

    // Equal keys and indices hash equally; the value is stored in no file.
    std::uint64_t hash() const noexcept;

private:
    std::string key_;
    std::uint64_t index_in_stack_ = no_stack_index;
};

// Reads "key" (the whole file) or "N@key" (N the 1-based index in the stack).
// Answers false for text it can't read, leaving the location untouched.
NURVEL_API bool parse_image_location(std::string const& text, image_location& location);

// The text that parse_image_location reads. A location without index whose
// key looks like "N@..." or is empty does not survive the way back.
NURVEL_API std::string to_string(image_location const& location);

}  // namespace nurvel
