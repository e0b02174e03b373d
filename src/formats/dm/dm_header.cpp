/*
 * Reads the version and byte order that open a DM file, and refuses with image_file_format_error a
 * file too short, of another version or of an unknown order. Sizes are checked before each load,
 * since the loader checks none.
 */
#include "formats/dm/dm_header.hpp"

#include <string>

#include <nurvel/exceptions.hpp>

#include "formats/dm/dm_big_endian.hpp"

namespace nurvel::dm {

dm_header parse_header(std::byte const* data, std::uint64_t size) {
    constexpr char const* too_short = "dm::parse_header: The file is too short to hold a header.";
    if (size < 4) throw image_file_format_error(too_short);
    std::uint32_t const version = load_big_endian_32(data);
    if (version != 3 && version != 4)
        throw image_file_format_error("dm::parse_header: The file is of version " + std::to_string(version) +
                                      ", where only 3 and 4 are read.");
    std::uint64_t const order_offset = version == 3 ? 8 : 12;
    // The order word ends at byte 12 in version 3 and at byte 16 in version 4.
    if (size < order_offset + 4) throw image_file_format_error(too_short);
    std::uint32_t const order = load_big_endian_32(data + order_offset);
    if (order != 0 && order != 1)
        throw image_file_format_error(
            "dm::parse_header: The file states a byte order that is neither big nor little endian.");
    return dm_header(static_cast<std::int32_t>(version),
                     order == 1 ? byte_order::little_endian : byte_order::big_endian);
}

}  // namespace nurvel::dm
