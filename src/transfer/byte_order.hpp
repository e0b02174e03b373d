#pragma once
// The byte order of a file's values, on its own so that the formats can name
// it without the transfer engine. Internal.

#include <cstdint>

namespace nurvel {

// Only little_endian (1), the host's order, leaves values as they are; every
// other value swaps each scalar component.
enum class byte_order : std::int32_t {
    big_endian = 0,
    little_endian = 1,
};

}  // namespace nurvel
