#pragma once
// The 1024-byte header of MRC files in memory, how it is parsed from a file's
// leading bytes (the byte order chosen from the machine stamp and the mode)
// and serialized, and the modes that name the values' type. Internal.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nurvel/numerical_type.hpp>

#include "transfer/byte_order.hpp"

namespace nurvel::mrc {

inline constexpr std::uint64_t header_size = 1024;
// In a little-endian header its bytes read "IMOD".
inline constexpr std::int32_t imod_stamp = 1146047817;
inline constexpr std::uint64_t max_label_count = 10;
inline constexpr std::uint64_t label_length = 80;

struct float_triple {
    float x = 0;
    float y = 0;
    float z = 0;

    bool operator==(float_triple const&) const = default;
};

// Members are stored as given: only the labels are checked, as they grow.
class mrc_header {
public:
    mrc_header() = default;

    byte_order get_byte_order() const noexcept { return byte_order_; }
    void set_byte_order(byte_order order) noexcept { byte_order_ = order; }
    std::int32_t get_nx() const noexcept { return nx_; }
    void set_nx(std::int32_t value) noexcept { nx_ = value; }
    std::int32_t get_ny() const noexcept { return ny_; }
    void set_ny(std::int32_t value) noexcept { ny_ = value; }
    std::int32_t get_nz() const noexcept { return nz_; }
    void set_nz(std::int32_t value) noexcept { nz_ = value; }
    std::int32_t get_mode() const noexcept { return mode_; }
    void set_mode(std::int32_t value) noexcept { mode_ = value; }
    std::int32_t get_mx() const noexcept { return mx_; }
    void set_mx(std::int32_t value) noexcept { mx_ = value; }
    std::int32_t get_my() const noexcept { return my_; }
    void set_my(std::int32_t value) noexcept { my_ = value; }
    std::int32_t get_mz() const noexcept { return mz_; }
    void set_mz(std::int32_t value) noexcept { mz_ = value; }
    float_triple get_cell_lengths() const noexcept { return cell_lengths_; }
    void set_cell_lengths(float_triple value) noexcept { cell_lengths_ = value; }
    float_triple get_cell_angles() const noexcept { return cell_angles_; }
    void set_cell_angles(float_triple value) noexcept { cell_angles_ = value; }
    std::int32_t get_mapc() const noexcept { return mapc_; }
    void set_mapc(std::int32_t value) noexcept { mapc_ = value; }
    std::int32_t get_mapr() const noexcept { return mapr_; }
    void set_mapr(std::int32_t value) noexcept { mapr_ = value; }
    std::int32_t get_maps() const noexcept { return maps_; }
    void set_maps(std::int32_t value) noexcept { maps_ = value; }
    float get_dmin() const noexcept { return dmin_; }
    void set_dmin(float value) noexcept { dmin_ = value; }
    float get_dmax() const noexcept { return dmax_; }
    void set_dmax(float value) noexcept { dmax_ = value; }
    float get_dmean() const noexcept { return dmean_; }
    void set_dmean(float value) noexcept { dmean_ = value; }
    float get_rms() const noexcept { return rms_; }
    void set_rms(float value) noexcept { rms_ = value; }
    std::int32_t get_ispg() const noexcept { return ispg_; }
    void set_ispg(std::int32_t value) noexcept { ispg_ = value; }
    std::int32_t get_nsymbt() const noexcept { return nsymbt_; }
    void set_nsymbt(std::int32_t value) noexcept { nsymbt_ = value; }
    std::int32_t get_nversion() const noexcept { return nversion_; }
    void set_nversion(std::int32_t value) noexcept { nversion_ = value; }
    std::int32_t get_imod_stamp() const noexcept { return imod_stamp_; }
    void set_imod_stamp(std::int32_t value) noexcept { imod_stamp_ = value; }
    std::int32_t get_imod_flags() const noexcept { return imod_flags_; }
    void set_imod_flags(std::int32_t value) noexcept { imod_flags_ = value; }

    std::vector<std::string> get_labels() const;
    // At most 10 labels of at most 80 printable ASCII characters; a refused
    // label leaves the labels as they were.
    void add_label(std::string_view label);
    std::uint64_t get_label_count() const noexcept { return label_count_; }
    // Of an index below the count.
    std::string_view get_label(std::uint64_t index) const noexcept {
        return {label_records_.data() + label_length * index, label_lengths_[index]};
    }

    bool operator==(mrc_header const&) const = default;

private:
    byte_order byte_order_ = byte_order::little_endian;
    std::int32_t nx_ = 0;
    std::int32_t ny_ = 0;
    std::int32_t nz_ = 0;
    std::int32_t mode_ = 0;
    std::int32_t mx_ = 0;
    std::int32_t my_ = 0;
    std::int32_t mz_ = 0;
    float_triple cell_lengths_;
    float_triple cell_angles_;
    std::int32_t mapc_ = 0;
    std::int32_t mapr_ = 0;
    std::int32_t maps_ = 0;
    float dmin_ = 0;
    float dmax_ = 0;
    float dmean_ = 0;
    float rms_ = 0;
    std::int32_t ispg_ = 0;
    std::int32_t nsymbt_ = 0;
    std::int32_t nversion_ = 0;
    std::int32_t imod_stamp_ = 0;
    std::int32_t imod_flags_ = 0;
    // Held in records of their own size rather than as strings: every new
    // file gets a label, and a write of a small one takes no memory for it.
    // Unused bytes stay zero, so that equal headers compare equal.
    std::uint64_t label_count_ = 0;
    std::array<std::uint8_t, max_label_count> label_lengths_{};
    std::array<char, max_label_count * label_length> label_records_{};
};

// Whether a parse keeps the header's labels: a reader has no use for them,
// and they are never refused.
enum class header_labels { kept, passed_over };

// Reads the first 1024 of the bytes, refusing a header whose fields can not
// be used as they stand (image_file_format_error).
mrc_header parse_header(std::span<unsigned char const> bytes, header_labels labels = header_labels::kept);

// Writes the 1024 bytes of the header in its byte order.
void serialize_header(mrc_header const& header, std::span<unsigned char> destination);

// The mode that stores values of the type; uint8 shares mode 0 with int8
// and reads back as uint8 only through the imod stamp. A type without one
// is refused naming the file the mode is for, and the type.
std::int32_t get_mode(numerical_type type, std::string const& path);
bool is_supported_mode(std::int32_t mode) noexcept;
// The type of the header's values; -1 for a mode this format does not read.
numerical_type get_data_type(mrc_header const& header) noexcept;
// The byte position of the first value, behind the extended header.
std::int64_t get_data_offset(mrc_header const& header) noexcept;
bool is_axis_permutation(mrc_header const& header) noexcept;
bool is_axis_order_unstated(mrc_header const& header) noexcept;
// "MAP" at bytes 208 to 210.
bool has_map_identifier(std::span<unsigned char const> bytes) noexcept;

}  // namespace nurvel::mrc
