#pragma once
// The tag tree of DM files: parsed whole, in one pass, from the bytes of the
// file (those in memory, or the file's own), with every count, length and depth checked before it is used; the
// byte size of a value from its type words; and single integers read on
// demand from where a datum's value lies. Internal.

#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/dm/dm_file_bytes.hpp"
#include "formats/dm/dm_header.hpp"
#include "formats/dm/dm_tag_node.hpp"
#include "transfer/byte_order.hpp"

namespace nurvel::dm {

// Groups nest at most this deep, the root counting as 1.
inline constexpr std::uint64_t max_group_depth = 64;
// Types nest at most this deep, the top type counting as 1.
inline constexpr std::uint64_t max_type_depth = 8;

// The root group, named "", of the file's bytes; bytes after it are not
// looked at. No value is copied, nor read.
tag_node parse_tags(dm_file_bytes& bytes, dm_header const& header);
tag_node parse_tags(std::byte const* data, std::uint64_t size, dm_header const& header);

// The bytes of a value of the type the words name; every word must belong
// to that type.
std::int64_t get_encoded_size(std::span<std::uint64_t const> encoding);

// The bytes of a simple type, codes 2 to 12.
std::int64_t get_type_size(std::uint64_t code);

// The value of a datum of one integer type word, sign-extended; the data are
// the bytes of the file the node was parsed from.
std::int64_t read_integer(tag_node const& datum, dm_file_bytes& bytes, byte_order order);
std::int64_t read_integer(tag_node const& datum, std::byte const* data, std::uint64_t size, byte_order order);

}  // namespace nurvel::dm
