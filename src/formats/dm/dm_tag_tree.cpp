/*
 * Turns the bytes of a DM file into a tree of tag nodes and reads single integers out of it later.
 * tag_cursor walks the file once, recursing from group to entry to group, and for each datum asks
 * get_encoded_size how many bytes to step over. That size comes from encoding_cursor, which walks
 * the type words of one value. Counts and lengths from the file are checked against what is left
 * before they size a buffer or bound a loop. read_integer goes back to the file at the offset a
 * node recorded, and needs the same bytes the tree was parsed from.
 */
#include "formats/dm/dm_tag_tree.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nurvel/exceptions.hpp>

#include "core/array_memory.hpp"
#include "formats/dm/dm_big_endian.hpp"

namespace nurvel::dm {
namespace {

// Codes 2 to 12 are the simple types and must stay contiguous: is_simple tests them as a range and
// get_type_size indexes its table by them.
enum type_code : std::uint64_t {
    int16_code = 2,
    int32_code = 3,
    uint16_code = 4,
    uint32_code = 5,
    float32_code = 6,
    float64_code = 7,
    boolean_code = 8,
    int8_code = 9,
    uint8_code = 10,
    int64_code = 11,
    uint64_code = 12,
    struct_code = 15,
    string_code = 18,
    array_code = 20,
};

enum entry_kind : unsigned {
    group_kind = 20,
    datum_kind = 21,
};

// Kind byte and two bytes of name length.
constexpr std::uint64_t least_entry_size = 3;
constexpr std::uint64_t group_flag_size = 2;
// Skipped unread between an entry's name and its body; version 3 has no such bytes.
constexpr std::uint64_t version_4_entry_padding = 8;

[[noreturn]] void throw_past_end() {
    throw image_file_format_error("dm::parse_tags: The tags of the file run past its end.");
}

// Reads forward only and keeps position_ <= size_: each advance follows a require of at least as
// many bytes.
class tag_cursor {
public:
    tag_cursor(dm_file_bytes& bytes, dm_header const& header)
        : bytes_(bytes), size_(bytes.get_size()), position_(header.get_header_size()), word_size_(header.get_word_size()),
          entry_padding_(header.get_version() == 3 ? 0 : version_4_entry_padding) {
        // Establishes the invariant. Without it get_remaining would wrap to a huge number and
        // every later check would pass.
        if (size_ < position_) throw_past_end();
    }

    tag_node parse_root() {
        // The root has no kind byte, name or padding in the file, only flags and a body, so it can
        // not go through parse_entry.
        tag_node root{std::string()};
        skip(group_flag_size);
        parse_group_body(root, 1);
        return root;
    }

private:
    std::uint64_t get_remaining() const noexcept { return size_ - position_; }

    void require(std::uint64_t count) const {
        // Compared with what is left, since position_ + count could wrap for a count near 2^64.
        if (count > get_remaining()) throw_past_end();
    }

    void skip(std::uint64_t count) {
        require(count);
        position_ += count;
    }

    std::uint64_t read_big_endian(std::uint64_t count) {
        require(count);
        std::uint64_t const value = load_big_endian(bytes_.get(position_, count), count);
        position_ += count;
        return value;
    }

    std::uint64_t read_word() { return read_big_endian(word_size_); }

    void parse_group_body(tag_node& group, std::uint64_t depth) {
        // With 30 bytes left, a count of 10 passes and 11 is refused at once. The test only bounds
        // the loop; each entry still checks its own bytes.
        std::uint64_t const count = read_word();
        // Compared by division: a count near 2^64 must not be multiplied.
        if (count > get_remaining() / least_entry_size) throw_past_end();
        for (std::uint64_t i = 0; i < count; ++i) group.add_child(parse_entry(depth));
    }

    tag_node parse_entry(std::uint64_t depth) {
        auto const kind = static_cast<unsigned>(read_big_endian(1));
        std::uint64_t const name_length = read_big_endian(2);
        require(name_length);
        std::string name(reinterpret_cast<char const*>(bytes_.get(position_, name_length)), name_length);
        position_ += name_length;
        skip(entry_padding_);
        if (kind == group_kind) {
            // The root's body is parsed at depth 1, so a group directly in it is at 2. Testing
            // before the recursion bounds the call stack, whatever the file states.
            if (depth + 1 > max_group_depth)
                throw image_file_format_error("dm::parse_tags: The groups of the file are nested too deep.");
            tag_node group(std::move(name));
            skip(group_flag_size);
            parse_group_body(group, depth + 1);
            return group;
        }
        if (kind == datum_kind) return parse_datum(std::move(name));
        throw image_file_format_error("dm::parse_tags: An entry of the file is of a kind the format does not have: " +
                                      std::to_string(kind) + ".");
    }

    // Reads the delimiter, the count of type words and the words themselves, then steps over the
    // value, leaving the cursor at the next entry.
    tag_node parse_datum(std::string name) {
        require(4);
        if (std::memcmp(bytes_.get(position_, 4), "%%%%", 4) != 0)
            throw image_file_format_error("dm::parse_tags: A datum of the file lacks its delimiter.");
        position_ += 4;
        std::uint64_t const word_count = read_word();
        // Keeps a false count from sizing the vector: 40 bytes left hold at most 5 words of 8
        // bytes.
        if (word_count > get_remaining() / word_size_) throw_past_end();
        std::vector<std::uint64_t> encoding(word_count);
        for (std::uint64_t& word : encoding) word = read_word();
        // get_encoded_size throws rather than return a negative size, so the cast keeps the value.
        auto const value_size = static_cast<std::uint64_t>(get_encoded_size(encoding));
        require(value_size);
        std::uint64_t const offset = position_;
        position_ += value_size;
        return tag_node(std::move(name), std::move(encoding), offset, value_size);
    }

    dm_file_bytes& bytes_;
    std::uint64_t size_;
    std::uint64_t position_;
    std::uint64_t word_size_;
    std::uint64_t entry_padding_;
};

constexpr char const* encoded_size_prefix = "dm::get_encoded_size: The encoding of a value ";

[[noreturn]] void throw_encoding_error(std::string const& sentence) {
    throw image_file_format_error(encoded_size_prefix + sentence);
}

[[noreturn]] void throw_unknown_type(std::uint64_t code) {
    throw_encoding_error("names a type the format does not have: " + std::to_string(code) + ".");
}

[[noreturn]] void throw_too_large() { throw_encoding_error("states a size too large to address."); }

// Consumes the words of one type, nested types included. Whether words are left over is for the
// caller to ask through is_done.
class encoding_cursor {
public:
    explicit encoding_cursor(std::span<std::uint64_t const> words) noexcept : words_(words) {}

    bool is_done() const noexcept { return position_ == words_.size(); }

    // Returns the byte size of the type at the cursor. The words {20, 4, 100} are an array of 100
    // uint16 values: 2 * 100 = 200 bytes. Only array elements recurse, so the depth counts arrays
    // within arrays.
    std::int64_t read_type(std::uint64_t depth) {
        if (depth > max_type_depth) throw_encoding_error("nests its types too deep.");
        std::uint64_t const code = read_word();
        switch (code) {
        case string_code: {
            // A word of 2^63 or more turns negative here and is refused, as is an array count
            // below.
            std::int64_t const size = std::bit_cast<std::int64_t>(read_word());
            if (size < 0) throw_too_large();
            return size;
        }
        case array_code: {
            std::int64_t const element_size = read_type(depth + 1);
            std::int64_t const count = std::bit_cast<std::int64_t>(read_word());
            std::int64_t size = 0;
            if (count < 0 || !checked_multiply(element_size, count, size)) throw_too_large();
            return size;
        }
        case struct_code: {
            // The word before the field count, and the one before each field's type, are skipped
            // unread. {15, 0, 2, 0, 6, 0, 3} is a struct of a float32 and an int32, 4 + 4 = 8
            // bytes.
            read_word();
            std::uint64_t const field_count = read_word();
            // Each field takes two words: a count beyond what is left can
            // only end before its fields do, and is never looped over.
            if (field_count > (words_.size() - position_) / 2) throw_ends_before();
            std::int64_t size = 0;
            for (std::uint64_t i = 0; i < field_count; ++i) {
                read_word();
                std::uint64_t const field_code = read_word();
                // Fields must be simple types; a string, array or struct within a struct is
                // refused.
                if (!is_simple(field_code)) throw_unknown_type(field_code);
                if (!checked_add(size, get_type_size(field_code), size)) throw_too_large();
            }
            return size;
        }
        default:
            // Takes the simple codes and also refuses the unknown ones, as get_type_size throws
            // for them.
            return get_type_size(code);
        }
    }

private:
    static bool is_simple(std::uint64_t code) noexcept { return code >= int16_code && code <= uint64_code; }

    [[noreturn]] static void throw_ends_before() { throw_encoding_error("ends before the type it names does."); }

    std::uint64_t read_word() {
        if (is_done()) throw_ends_before();
        return words_[position_++];
    }

    std::span<std::uint64_t const> words_;
    std::uint64_t position_ = 0;
};

template <typename value_type>
std::int64_t load_integer(std::byte const* bytes, byte_order order) noexcept {
    using unsigned_type = std::make_unsigned_t<value_type>;
    unsigned_type raw;
    // Values lie at any byte position of the file.
    std::memcpy(&raw, bytes, sizeof raw);
    // Reverses the bytes, lowest first. On a little-endian machine the big-endian bytes 01 02 load
    // as 0x0201, and two rounds make 0x0102. A one-byte value comes out unchanged.
    if (order != byte_order::little_endian) {
        unsigned_type swapped = 0;
        for (std::size_t i = 0; i < sizeof raw; ++i) {
            swapped = static_cast<unsigned_type>((swapped << 8) | (raw & 0xFF));
            raw = static_cast<unsigned_type>(raw >> 8);
        }
        raw = swapped;
    }
    // Going through value_type before widening is what extends the sign: 0xFFFF gives -1 as int16
    // and 65535 as uint16.
    return static_cast<std::int64_t>(std::bit_cast<value_type>(raw));
}

}  // namespace

tag_node parse_tags(dm_file_bytes& bytes, dm_header const& header) { return tag_cursor(bytes, header).parse_root(); }

tag_node parse_tags(std::byte const* data, std::uint64_t size, dm_header const& header) {
    dm_file_bytes bytes(data, size);
    return parse_tags(bytes, header);
}

std::int64_t get_encoded_size(std::span<std::uint64_t const> encoding) {
    encoding_cursor cursor(encoding);
    // An empty encoding throws here, as there is no first word to read.
    std::int64_t const size = cursor.read_type(1);
    if (!cursor.is_done()) throw_encoding_error("holds words past the type it names.");
    return size;
}

std::int64_t get_type_size(std::uint64_t code) {
    static constexpr std::int64_t sizes[] = {2, 4, 2, 4, 4, 8, 1, 1, 1, 8, 8};
    // Must come before the lookup, which it keeps within the table: code 7 reads sizes[5], 8
    // bytes.
    if (code < int16_code || code > uint64_code) throw_unknown_type(code);
    return sizes[code - int16_code];
}

std::int64_t read_integer(tag_node const& datum, std::byte const* data, std::uint64_t size, byte_order order) {
    dm_file_bytes bytes(data, size);
    return read_integer(datum, bytes, order);
}

std::int64_t read_integer(tag_node const& datum, dm_file_bytes& file_bytes, byte_order order) {
    std::uint64_t const size = file_bytes.get_size();
    auto const encoding = datum.get_encoding();
    auto const refuse = [&datum] {
        throw image_file_format_error("dm::read_integer: The entry " + datum.get_name() +
                                      " does not hold a single integer.");
    };
    // refuse always throws, so past this line encoding[0] exists.
    if (datum.is_group() || encoding.size() != 1) refuse();
    std::uint64_t const code = encoding[0];
    if (code == float32_code || code == float64_code || code == boolean_code || code < int16_code ||
        code > uint64_code)
        refuse();
    // A node of another file, or made by hand, must not lead the read out of
    // these bytes.
    auto const value_size = static_cast<std::uint64_t>(get_type_size(code));
    // The offset is compared first, so that size minus offset can not wrap in the last test.
    if (datum.get_data_size() != value_size || datum.get_data_offset() > size ||
        value_size > size - datum.get_data_offset())
        refuse();
    std::byte const* const bytes = file_bytes.get(datum.get_data_offset(), value_size);
    switch (code) {
    case int16_code: return load_integer<std::int16_t>(bytes, order);
    case int32_code: return load_integer<std::int32_t>(bytes, order);
    case uint16_code: return load_integer<std::uint16_t>(bytes, order);
    case uint32_code: return load_integer<std::uint32_t>(bytes, order);
    case int8_code: return load_integer<std::int8_t>(bytes, order);
    case uint8_code: return load_integer<std::uint8_t>(bytes, order);
    case int64_code: return load_integer<std::int64_t>(bytes, order);
    // Only uint64 is left. Its bits pass through int64 and back unchanged, and values above 2^63 -
    // 1 are refused rather than returned as negative.
    default: {
        auto const value = static_cast<std::uint64_t>(load_integer<std::int64_t>(bytes, order));
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw image_file_format_error("dm::read_integer: The datum " + datum.get_name() +
                                          " holds an integer too large to read.");
        return static_cast<std::int64_t>(value);
    }
    }
}

}  // namespace nurvel::dm
