#pragma once
// A byte-level writer of DM files of versions 3 and 4 for the tests: a tree
// of groups and data written entry by entry, with the structure big-endian
// and the values in the byte order the file states; and the usual tree of an
// image file (thumbnails, images, ImageData) built from a few parameters.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace nurvel::dm_test {

using bytes_t = std::vector<unsigned char>;
using words_t = std::vector<std::uint64_t>;

// A group, a datum, or an entry of any kind byte with nothing after its name.
struct entry {
    unsigned kind = 20;
    std::string name;
    std::vector<entry> children;
    words_t encoding;
    bytes_t value;
    // Written in place of "%%%%".
    std::string delimiter = "%%%%";
};

inline entry group(std::string name, std::vector<entry> children = {}) {
    entry made;
    made.kind = 20;
    made.name = std::move(name);
    made.children = std::move(children);
    return made;
}

inline entry datum(std::string name, words_t encoding, bytes_t value) {
    entry made;
    made.kind = 21;
    made.name = std::move(name);
    made.encoding = std::move(encoding);
    made.value = std::move(value);
    return made;
}

// The bytes of a value of type T as a file of that byte order stores it.
template <typename T>
bytes_t bytes_of(T value, bool little_endian, std::size_t component_size = sizeof(T)) {
    bytes_t bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    if (!little_endian)
        for (std::size_t at = 0; at < bytes.size(); at += component_size)
            std::reverse(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + component_size));
    return bytes;
}

class dm_file_writer {
public:
    dm_file_writer(std::uint32_t version, bool little_endian) : version_(version), little_endian_(little_endian) {}

    std::uint32_t get_version() const { return version_; }
    bool is_little_endian() const { return little_endian_; }
    std::uint64_t get_word_size() const { return version_ == 3 ? 4 : 8; }

    // A datum of one integer, of the type code given (2, 3, 4, 5, 9 to 12).
    entry integer(std::string name, std::int64_t value, std::uint64_t code = 3) const {
        bytes_t bytes;
        switch (code) {
        case 2: bytes = bytes_of(static_cast<std::int16_t>(value), little_endian_); break;
        case 4: bytes = bytes_of(static_cast<std::uint16_t>(value), little_endian_); break;
        case 5: bytes = bytes_of(static_cast<std::uint32_t>(value), little_endian_); break;
        case 9: bytes = bytes_of(static_cast<std::int8_t>(value), little_endian_); break;
        case 10: bytes = bytes_of(static_cast<std::uint8_t>(value), little_endian_); break;
        case 11: bytes = bytes_of(static_cast<std::int64_t>(value), little_endian_); break;
        case 12: bytes = bytes_of(static_cast<std::uint64_t>(value), little_endian_); break;
        default: bytes = bytes_of(static_cast<std::int32_t>(value), little_endian_); break;
        }
        return datum(std::move(name), {code}, std::move(bytes));
    }

    // The whole file: the header, then the root group's flags and entries.
    bytes_t write(std::vector<entry> const& root) const {
        bytes_t out;
        put(out, version_, 4);
        put(out, 0, version_ == 3 ? 4 : 8);
        put(out, little_endian_ ? 1 : 0, 4);
        out.push_back(1);
        out.push_back(0);
        put_word(out, root.size());
        for (entry const& child : root) write_entry(out, child);
        return out;
    }

    // Where the value of the last datum of that name begins, in a file this
    // writer made from the same tree.
    static std::uint64_t find_value(bytes_t const& file, bytes_t const& value) {
        auto const found = std::search(file.rbegin(), file.rend(), value.rbegin(), value.rend());
        return static_cast<std::uint64_t>(file.rend() - found) - value.size();
    }

    static void put(bytes_t& out, std::uint64_t value, std::size_t count) {
        for (std::size_t i = count; i-- > 0;) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }

    void put_word(bytes_t& out, std::uint64_t value) const { put(out, value, get_word_size()); }

private:
    void write_entry(bytes_t& out, entry const& child) const {
        out.push_back(static_cast<unsigned char>(child.kind));
        put(out, child.name.size(), 2);
        out.insert(out.end(), child.name.begin(), child.name.end());
        if (version_ == 4) put(out, 0, 8);
        if (child.kind == 20) {
            out.push_back(0);
            out.push_back(0);
            put_word(out, child.children.size());
            for (entry const& grandchild : child.children) write_entry(out, grandchild);
        } else if (child.kind == 21) {
            out.insert(out.end(), child.delimiter.begin(), child.delimiter.end());
            put_word(out, child.encoding.size());
            for (std::uint64_t word : child.encoding) put_word(out, word);
            out.insert(out.end(), child.value.begin(), child.value.end());
        }
    }

    std::uint32_t version_;
    bool little_endian_;
};

// One image group of ImageList: DataType, Dimensions (innermost first), a
// filler string of some bytes that moves the values, and Data.
inline entry image_group(dm_file_writer const& writer, std::int64_t data_type, std::vector<std::int64_t> const& dimensions,
                         words_t data_encoding, bytes_t values, std::uint64_t filler = 0,
                         std::uint64_t dimension_code = 5) {
    std::vector<entry> dimension_entries;
    for (std::int64_t dimension : dimensions) dimension_entries.push_back(writer.integer("", dimension, dimension_code));
    return group("", {group("ImageData", {writer.integer("DataType", data_type),
                                          group("Dimensions", std::move(dimension_entries)),
                                          datum("Filler", {18, filler}, bytes_t(filler, 'f')),
                                          datum("Data", std::move(data_encoding), std::move(values))}),
                      group("ImageTags")});
}

// A thumbnail image of 2 x 2 RGB values as the cameras' software writes it.
inline entry thumbnail_group(dm_file_writer const& writer) {
    return image_group(writer, 23, {2, 2}, {20, 5, 4}, bytes_t(16, 0x7F));
}

inline entry thumbnails_naming(dm_file_writer const& writer, std::vector<std::int64_t> const& indices) {
    std::vector<entry> children;
    for (std::int64_t index : indices) children.push_back(group("", {writer.integer("ImageIndex", index, 5)}));
    return group("Thumbnails", std::move(children));
}

}  // namespace nurvel::dm_test
