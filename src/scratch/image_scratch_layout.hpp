#pragma once
// How a scratch lays the images of a location grouping out in the bytes of
// its storage, and the 64-bit identity that names such a layout. The layout
// is a file format: scratch files are reopened by later processes and shared
// between processes, which recognise them by the identity word at offset 0.
//
//   0          identity (8 bytes)
//   then per file, in the order added:
//   F(k)       run flags, one uint64 per run of L slots, F(k) a multiple of 8
//   V(k)       values of the slots, row-major, V(k) a multiple of the element
//              size, in the file's type and the host's byte order
//
// Internal.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nurvel/array_descriptor.hpp>
#include <nurvel/image_descriptor.hpp>
#include <nurvel/image_location_grouping.hpp>
#include <nurvel/image_reader.hpp>

namespace nurvel {

// FNV-1a over 64 bits, fed with integers as 8 bytes least significant first
// whatever the host's order, so that every build sharing scratch files agrees.
class image_scratch_identity {
public:
    static constexpr std::uint64_t start_state = 0xcbf29ce484222325ULL;
    static constexpr std::uint64_t prime = 0x100000001b3ULL;

    void add_byte(unsigned char byte) noexcept { state_ = (state_ ^ byte) * prime; }
    void add_word(std::uint64_t word) noexcept {
        for (int i = 0; i < 8; ++i) add_byte(static_cast<unsigned char>(word >> (8 * i)));
    }
    void add_bytes(std::string const& bytes) noexcept {
        for (char const c : bytes) add_byte(static_cast<unsigned char>(c));
    }
    std::uint64_t get_value() const noexcept { return state_; }

private:
    std::uint64_t state_ = start_state;
};

// The bytes of one stack index: the element size times the extents after the
// first. False when they can't be counted in 64 bits.
bool get_image_bytes(image_descriptor const& descriptor, std::uint64_t& bytes) noexcept;

class image_scratch_layout {
public:
    // The run length must not be 0 (the public entry points check it).
    image_scratch_layout(std::uint64_t maximum_size, std::uint64_t run_length) noexcept;

    // Appends the file's flags and values with as many of the ascending
    // distinct indices as fit, and folds them into the identity; returns how
    // many were added (0 adds nothing).
    std::uint64_t add(std::string const& key, image_descriptor const& descriptor, std::uint64_t const* indices,
                      std::uint64_t count);

    std::uint64_t get_maximum_size() const noexcept { return maximum_size_; }
    std::uint64_t get_run_length() const noexcept { return run_length_; }
    // The size a storage must have.
    std::uint64_t get_used() const noexcept { return used_; }
    std::uint64_t get_entry_count() const noexcept { return entry_count_; }
    std::uint64_t get_identity() const noexcept { return identity_.get_value(); }
    // Of the last file added, with offsets in elements from the storage's
    // first byte.
    array_descriptor const& get_flags_descriptor() const noexcept { return flags_descriptor_; }
    array_descriptor const& get_values_descriptor() const noexcept { return values_descriptor_; }

private:
    struct placement {
        std::uint64_t flags_offset;
        std::uint64_t run_count;
        std::uint64_t values_offset;
    };
    bool fits(std::uint64_t element_size, std::uint64_t image_bytes, std::uint64_t slot_count,
              placement& where) const noexcept;

    std::uint64_t maximum_size_;
    std::uint64_t run_length_;
    std::uint64_t used_ = 8;
    std::uint64_t entry_count_ = 0;
    image_scratch_identity identity_;
    array_descriptor flags_descriptor_;
    array_descriptor values_descriptor_;
};

// The indices of the group checked against the file's first extent: the
// group's own, or every index of the file for a whole group, of which no
// more than the limit are listed.
std::vector<std::uint64_t> get_group_indices(image_location_grouping::group const& group,
                                             image_descriptor const& descriptor,
                                             std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// More slots of the file than this never fit in the maximum size.
std::uint64_t get_slot_limit(std::uint64_t maximum_size, image_descriptor const& descriptor) noexcept;

// The reader of the key, refusing a provider that hands out none.
std::shared_ptr<image_reader> acquire_scratch_reader(image_reader_provider& provider, std::string const& key,
                                                     char const* function);

image_scratch_layout plan_image_scratch_layout(image_location_grouping const& grouping, image_reader_provider& provider,
                                               std::uint64_t run_length, std::uint64_t maximum_size);

}  // namespace nurvel
