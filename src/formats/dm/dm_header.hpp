#pragma once
// The header of DM files of versions 3 and 4: the version, which sets the
// width of every structural word, and the byte order of the values. The
// structure itself is always big-endian. Internal.

#include <cstddef>
#include <cstdint>

#include "transfer/byte_order.hpp"

namespace nurvel::dm {

class dm_header {
public:
    dm_header(std::int32_t version, byte_order order) noexcept : version_(version), order_(order) {}

    std::int32_t get_version() const noexcept { return version_; }
    byte_order get_byte_order() const noexcept { return order_; }
    // Width of counts and encoding words: 4 bytes in version 3, 8 after.
    std::uint64_t get_word_size() const noexcept { return version_ == 3 ? 4 : 8; }
    // Where the root group's flags begin.
    std::uint64_t get_header_size() const noexcept { return version_ == 3 ? 12 : 16; }

private:
    std::int32_t version_;
    byte_order order_;
};

// Refuses a file too short for its version's header, another version, and a
// byte-order word other than 0 or 1.
dm_header parse_header(std::byte const* data, std::uint64_t size);

}  // namespace nurvel::dm
