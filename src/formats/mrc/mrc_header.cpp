/*
 * Reads the fixed-size header at the start of an MRC file into an mrc_header, writes one back to
 * bytes, and maps between modes and data types. Parsing settles the byte order first, since each
 * number depends on it, then fills in the fields and checks them last, so that the geometry code
 * can divide and add without meeting negative extents or a zero volume depth. Serializing makes no
 * such checks and writes the fields as they stand. Both directions share one table of byte
 * positions, which keeps them in step.
 */
#include "formats/mrc/mrc_header.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nurvel/exceptions.hpp>

#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"

namespace nurvel::mrc {
namespace {

// Byte positions of the fields in the header.
enum field_offset : std::uint64_t {
    // Each number takes 4 bytes. Positions with no name here, such as 16 to 27, are not read, and
    // serialize_header leaves them zero.
    nx_offset = 0,
    ny_offset = 4,
    nz_offset = 8,
    mode_offset = 12,
    mx_offset = 28,
    my_offset = 32,
    mz_offset = 36,
    // Three floats in a row, x, y and z, which fill bytes 40 to 51; the angles fill 52 to 63
    // likewise.
    cell_lengths_offset = 40,
    cell_angles_offset = 52,
    mapc_offset = 64,
    mapr_offset = 68,
    maps_offset = 72,
    dmin_offset = 76,
    dmax_offset = 80,
    dmean_offset = 84,
    ispg_offset = 88,
    nsymbt_offset = 92,
    nversion_offset = 108,
    imod_stamp_offset = 152,
    imod_flags_offset = 156,
    map_offset = 208,
    machine_stamp_offset = 212,
    rms_offset = 216,
    nlabl_offset = 220,
    labels_offset = 224,
};

constexpr unsigned char little_endian_stamp = 0x44;
// Accepted as the second byte behind 0x44 when reading; serialize_header writes 0x44 twice
// instead.
constexpr unsigned char little_endian_stamp_alternative = 0x41;
constexpr unsigned char big_endian_stamp = 0x11;

// Being marked as not returning, it can end is_big_endian, which has no value to return once both
// orders have failed.
[[noreturn]] void refuse(std::string const& sentence) {
    throw image_file_format_error("mrc::parse_header: " + sentence);
}

// Puts the word together byte by byte, so neither the alignment of the buffer nor the byte order
// of the machine matters. The bytes 00 00 00 02 read as 33554432 little endian and as 2 big
// endian.
std::uint32_t read_word(unsigned char const* bytes, bool big_endian) noexcept {
    // Each byte is widened to 32 unsigned bits before its shift; as a plain int, a last byte of
    // 0x80 or more would be shifted into the sign.
    std::uint32_t const little = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                 std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
    return big_endian ? __builtin_bswap32(little) : little;
}

void write_word(unsigned char* bytes, std::uint32_t word, bool big_endian) noexcept {
    // The loop below puts the low byte first, so swapping beforehand gives big endian: 2 becomes
    // 0x02000000 and is stored as 00 00 00 02.
    if (big_endian) word = __builtin_bswap32(word);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(word >> (8 * i));
}

// Reads numbers at byte positions of a header in one byte order. It neither owns the bytes nor
// checks a position against their end, so parse_header checks the size before making one.
class header_words {
public:
    header_words(unsigned char const* bytes, bool big_endian) noexcept : bytes_(bytes), big_endian_(big_endian) {}

    std::int32_t get_int(std::uint64_t offset) const noexcept {
        return static_cast<std::int32_t>(read_word(bytes_ + offset, big_endian_));
    }
    float get_float(std::uint64_t offset) const noexcept {
        // The bits are taken over as they are; a cast of the integer would convert its value
        // instead.
        return std::bit_cast<float>(read_word(bytes_ + offset, big_endian_));
    }
    float_triple get_triple(std::uint64_t offset) const noexcept {
        return {get_float(offset), get_float(offset + 4), get_float(offset + 8)};
    }

private:
    unsigned char const* bytes_;
    bool big_endian_;
};

// An empty text passes, so parse_header keeps a blank label record as an empty label.
bool is_printable(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto const code = static_cast<unsigned char>(c);
        return code >= 32 && code <= 126;
    });
}

// The stamp decides only when it names an order in which the mode is one
// this format reads; otherwise the mode alone does, little endian first.
bool is_big_endian(unsigned char const* bytes) {
    // Mode 0 reads as 0 in both orders, so for such files only the stamp can tell that they are
    // big endian. The other supported modes are supported in one order alone: 2 swapped is
    // 33554432.
    bool const little_supported = is_supported_mode(static_cast<std::int32_t>(read_word(bytes + mode_offset, false)));
    bool const big_supported = is_supported_mode(static_cast<std::int32_t>(read_word(bytes + mode_offset, true)));
    unsigned char const first = bytes[machine_stamp_offset];
    unsigned char const second = bytes[machine_stamp_offset + 1];
    if (first == little_endian_stamp && (second == little_endian_stamp || second == little_endian_stamp_alternative) &&
        little_supported)
        return false;
    if (first == big_endian_stamp && second == big_endian_stamp && big_supported) return true;
    // Reached with a missing or unknown stamp, or one whose order makes the mode unsupported. A
    // file of mode 0 without a usable stamp is thus read as little endian.
    if (little_supported) return false;
    if (big_supported) return true;
    // IMOD's 4-bit (101), RGB (16) and complex int16 (3) files are the ones
    // users meet; the word in both orders shows a file of the other order too.
    refuse("No byte order makes the mode of the file one this format supports: Its mode reads " +
           std::to_string(static_cast<std::int32_t>(read_word(bytes + mode_offset, false))) + " little endian and " +
           std::to_string(static_cast<std::int32_t>(read_word(bytes + mode_offset, true))) +
           " big endian; the modes read are 0 (int8, or uint8 with IMOD's flag), 1 (int16), 2 (float32), 4 (complex "
           "float32), 6 (uint16) and 12 (float16).");
}

}  // namespace

// Each label is copied into a string of its own, so the result does not depend on the header's
// life.
std::vector<std::string> mrc_header::get_labels() const {
    std::vector<std::string> labels;
    for (std::uint64_t i = 0; i < label_count_; ++i) labels.emplace_back(get_label(i));
    return labels;
}

// The three checks come before the first change, so a refused label leaves the header as it was.
void mrc_header::add_label(std::string_view label) {
    if (label_count_ >= max_label_count)
        throw std::out_of_range("mrc_header::add_label: An MRC file holds no more labels.");
    if (label.size() > label_length)
        throw std::invalid_argument("mrc_header::add_label: The label is longer than a label record.");
    if (!is_printable(label)) throw std::invalid_argument("mrc_header::add_label: A label holds printable ASCII only.");
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!label.empty()) std::memcpy(label_records_.data() + label_length * label_count_, label.data(), label.size());
    label_lengths_[label_count_++] = static_cast<std::uint8_t>(label.size());
}

// Throws image_file_format_error for bytes it can not accept. The bytes need to hold the header
// alone; whether the file is long enough for its values is not looked at here.
mrc_header parse_header(std::span<unsigned char const> bytes, header_labels labels) {
    // All reads below are at fixed positions within header_size and have no checks of their own,
    // so this one must come first.
    if (bytes.size() < header_size) refuse("The file is shorter than an MRC header.");
    unsigned char const* const data = bytes.data();
    if (!has_map_identifier(bytes)) refuse("The file does not carry the MRC identifier.");
    bool const big_endian = is_big_endian(data);
    header_words const words(data, big_endian);

    mrc_header header;
    header.set_byte_order(big_endian ? byte_order::big_endian : byte_order::little_endian);
    header.set_nx(words.get_int(nx_offset));
    header.set_ny(words.get_int(ny_offset));
    header.set_nz(words.get_int(nz_offset));
    header.set_mode(words.get_int(mode_offset));
    header.set_mx(words.get_int(mx_offset));
    header.set_my(words.get_int(my_offset));
    header.set_mz(words.get_int(mz_offset));
    header.set_cell_lengths(words.get_triple(cell_lengths_offset));
    header.set_cell_angles(words.get_triple(cell_angles_offset));
    header.set_mapc(words.get_int(mapc_offset));
    header.set_mapr(words.get_int(mapr_offset));
    header.set_maps(words.get_int(maps_offset));
    header.set_dmin(words.get_float(dmin_offset));
    header.set_dmax(words.get_float(dmax_offset));
    header.set_dmean(words.get_float(dmean_offset));
    header.set_ispg(words.get_int(ispg_offset));
    header.set_nsymbt(words.get_int(nsymbt_offset));
    header.set_nversion(words.get_int(nversion_offset));
    header.set_imod_stamp(words.get_int(imod_stamp_offset));
    header.set_imod_flags(words.get_int(imod_flags_offset));
    header.set_rms(words.get_float(rms_offset));

    // The file's count is not taken at its word: -5 becomes 0, and a count above max_label_count
    // becomes max_label_count. This keeps the loop within the label records and add_label from
    // throwing for want of room.
    std::int32_t const label_count =
        labels == header_labels::passed_over
            ? 0
            : std::clamp<std::int32_t>(words.get_int(nlabl_offset), 0, static_cast<std::int32_t>(max_label_count));
    for (std::int32_t i = 0; i < label_count; ++i) {
        char const* const record = reinterpret_cast<char const*>(data + labels_offset + label_length * i);
        // Trailing blanks and zero bytes are padding. A zero byte left inside the text makes it
        // unprintable, and the record is skipped.
        std::uint64_t length = label_length;
        while (length > 0 && (record[length - 1] == '\0' || record[length - 1] == ' ')) --length;
        std::string_view const label(record, length);
        // A record of anything but text is not a label; it is passed over.
        if (is_printable(label)) header.add_label(label);
    }

    // Later code relies on this: derive_file_layout casts the data offset to unsigned, and the
    // check on stacks of volumes below tests only mz for its sign.
    if (header.get_nx() < 0 || header.get_ny() < 0 || header.get_nz() < 0 || header.get_nsymbt() < 0)
        refuse("The file states a negative extent or extended header size.");
    // Three zeros pass here, and derive_axis_order later warns and reads them as 1, 2 and 3. A
    // partly filled set such as 1, 2, 0 is refused.
    if (!is_axis_permutation(header) && !is_axis_order_unstated(header))
        refuse("The axis correspondence of the file names anything but the three axes of space, one each.");
    // The depth is tested before the remainder is taken, so a depth of 0 is refused and not
    // divided by. An nz of 60 with mz 20 passes; 50 with 20 leaves 10 and is refused.
    if (header.get_ispg() >= 401 && header.get_ispg() <= 630 &&
        (header.get_mz() <= 0 || header.get_nz() % header.get_mz() != 0))
        refuse("The file states a stack of volumes whose section count is not a multiple of its volume depth.");
    return header;
}

// Writes the first header_size bytes of the destination and leaves what lies behind them
// untouched.
void serialize_header(mrc_header const& header, std::span<unsigned char> destination) {
    if (destination.size() < header_size)
        throw std::invalid_argument("mrc::serialize_header: The destination is shorter than an MRC header.");
    unsigned char* const data = destination.data();
    // Clears the unnamed positions and the unused label records, so nothing the buffer held before
    // reaches the file.
    std::memset(data, 0, header_size);
    // The numbers and the machine stamp both follow from this flag; were they to differ,
    // is_big_endian could read the file in the wrong order.
    bool const big_endian = header.get_byte_order() != byte_order::little_endian;
    auto const put_int = [&](std::uint64_t offset, std::int32_t value) {
        write_word(data + offset, static_cast<std::uint32_t>(value), big_endian);
    };
    auto const put_float = [&](std::uint64_t offset, float value) {
        write_word(data + offset, std::bit_cast<std::uint32_t>(value), big_endian);
    };
    auto const put_triple = [&](std::uint64_t offset, float_triple value) {
        put_float(offset, value.x);
        put_float(offset + 4, value.y);
        put_float(offset + 8, value.z);
    };

    put_int(nx_offset, header.get_nx());
    put_int(ny_offset, header.get_ny());
    put_int(nz_offset, header.get_nz());
    put_int(mode_offset, header.get_mode());
    put_int(mx_offset, header.get_mx());
    put_int(my_offset, header.get_my());
    put_int(mz_offset, header.get_mz());
    put_triple(cell_lengths_offset, header.get_cell_lengths());
    put_triple(cell_angles_offset, header.get_cell_angles());
    put_int(mapc_offset, header.get_mapc());
    put_int(mapr_offset, header.get_mapr());
    put_int(maps_offset, header.get_maps());
    put_float(dmin_offset, header.get_dmin());
    put_float(dmax_offset, header.get_dmax());
    put_float(dmean_offset, header.get_dmean());
    put_int(ispg_offset, header.get_ispg());
    put_int(nsymbt_offset, header.get_nsymbt());
    put_int(nversion_offset, header.get_nversion());
    put_int(imod_stamp_offset, header.get_imod_stamp());
    put_int(imod_flags_offset, header.get_imod_flags());
    // The identifier is text and has the same bytes in either byte order. Its fourth byte, a
    // blank, is not looked at by has_map_identifier.
    std::memcpy(data + map_offset, "MAP ", 4);
    unsigned char const stamp = big_endian ? big_endian_stamp : little_endian_stamp;
    data[machine_stamp_offset] = stamp;
    data[machine_stamp_offset + 1] = stamp;
    put_float(rms_offset, header.get_rms());

    put_int(nlabl_offset, static_cast<std::int32_t>(header.get_label_count()));
    for (std::uint64_t i = 0; i < header.get_label_count(); ++i) {
        unsigned char* const record = data + labels_offset + label_length * i;
        std::string_view const label = header.get_label(i);
        std::memcpy(record, label.data(), label.size());
        // Fills the record with blanks, which parse_header strips again. A label that itself ends
        // in blanks therefore reads back shorter.
        std::memset(record + label.size(), ' ', label_length - label.size());
    }
}

namespace {

// The mode a type is written in; -1 for a type no mode holds.
std::int32_t find_mode(numerical_type type) noexcept {
    switch (type) {
        // The two share a mode, so the mode alone does not bring the type back; get_data_type also
        // needs the IMOD stamp and flags.
        case numerical_type::int8:
        case numerical_type::uint8: return 0;
        case numerical_type::int16: return 1;
        case numerical_type::float32: return 2;
        case numerical_type::complex_float32: return 4;
        case numerical_type::uint16: return 6;
        case numerical_type::float16: return 12;
        default:
            return -1;
    }
}

// "int8, uint8, ... and complex_float32", in the order of the enumeration.
std::string list_types_with_a_mode() {
    std::string text;
    std::string last;
    // Going through the enumeration's values keeps the list in step with find_mode. A type added
    // outside these two bounds would be missing from it.
    for (auto value = static_cast<std::int32_t>(numerical_type::boolean);
         value <= static_cast<std::int32_t>(numerical_type::complex_float64); ++value) {
        auto const type = static_cast<numerical_type>(value);
        if (find_mode(type) < 0) continue;
        // A name is added one step late, so that the last can follow "and". For names a, b and c
        // the text is empty, then "a", then "a, b", and the result is "a, b and c".
        if (!last.empty()) text += (text.empty() ? "" : ", ") + last;
        last = to_string(type);
    }
    return text + " and " + last;
}

}  // namespace

std::int32_t get_mode(numerical_type type, std::string const& path) {
    std::int32_t const mode = find_mode(type);
    if (mode >= 0) return mode;
    // A value that to_string has no name for is given by its number, so the message still tells
    // which type was refused.
    std::string const name =
        *to_string(type) != '\0' ? to_string(type) : "numerical type " + std::to_string(static_cast<int>(type));
    throw unsupported_operation_error(
        give_reason(display_path(path) + ": mrc::get_mode: The MRC format has no mode for this data type.",
                    name + "; MRC files hold " + list_types_with_a_mode() +
                        " values: give one of those as the file's type, and the write converts the values, or write a "
                        "TIFF file (.tif), which holds "
                        "int32, uint32, int64, uint64, float64 and complex_float64 too"));
}

bool is_supported_mode(std::int32_t mode) noexcept {
    // Must list the same modes as the cases of get_data_type: a mode added only here would pass
    // parse_header and then have no data type.
    return mode == 0 || mode == 1 || mode == 2 || mode == 4 || mode == 6 || mode == 12;
}

numerical_type get_data_type(mrc_header const& header) noexcept {
    switch (header.get_mode()) {
        case 0:
            // With the stamp, flags of 0 give uint8 and flags of 1 give int8, since only the
            // lowest bit counts. Without the stamp the values are int8, whatever the flags hold.
            return header.get_imod_stamp() == imod_stamp && (header.get_imod_flags() & 1) == 0 ? numerical_type::uint8
                                                                                            : numerical_type::int8;
        case 1: return numerical_type::int16;
        case 2: return numerical_type::float32;
        case 4: return numerical_type::complex_float32;
        case 6: return numerical_type::uint16;
        case 12: return numerical_type::float16;
        // A parsed header does not get here, as is_big_endian accepts no other mode. The value
        // stands for no type.
        default: return static_cast<numerical_type>(-1);
    }
}

std::int64_t get_data_offset(mrc_header const& header) noexcept {
    // Added in 64 bits, because an nsymbt near 2147483647 plus the header size would overflow 32.
    return static_cast<std::int64_t>(header_size) + header.get_nsymbt();
}

bool is_axis_permutation(mrc_header const& header) noexcept {
    // Each of 1, 2 and 3 once: three codes in that range whose bits make 1110.
    unsigned seen = 0;
    for (std::int32_t const code : {header.get_mapc(), header.get_mapr(), header.get_maps()}) {
        // Also keeps the shift below within the width of the word, as the codes come straight from
        // the file.
        if (code < 1 || code > 3) return false;
        seen |= 1u << code;
    }
    // A code given twice leaves a bit unset: 1, 1, 2 make 0110, which does not match.
    return seen == 0b1110;
}

bool is_axis_order_unstated(mrc_header const& header) noexcept {
    return header.get_mapc() == 0 && header.get_mapr() == 0 && header.get_maps() == 0;
}

bool has_map_identifier(std::span<unsigned char const> bytes) noexcept {
    // Needs 211 bytes at least, so a shorter probe answers false and is not read past its end.
    return bytes.size() > map_offset + 2 && bytes[map_offset] == 'M' && bytes[map_offset + 1] == 'A' &&
           bytes[map_offset + 2] == 'P';
}

}  // namespace nurvel::mrc
