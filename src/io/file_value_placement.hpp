#pragma once
// Where a read that is about to open a file wants the file's values: one
// run of bytes of the caller's array, named for the time of the read on the
// reading thread. The probe of that path, on that thread, then reads the
// file's header and its trailing bytes (as many as the run holds) with one
// call, the trailing bytes into a block the thread keeps, where a format
// whose files keep their values at their end may find them; the reader that
// is then asked, within the same read, for exactly those bytes at exactly
// that place copies them there from the block, after the read has checked
// the header's extents, type and index, so that a read refused leaves the
// run as it was. Everything else about the file is read and checked as
// ever: the header is parsed, scored and checked first, and a file whose
// header puts its values anywhere else (or in another type, or another
// order) is read again by pread. A small file then costs an open, its
// status, one read and a close, as a plain loop's does, and a copy from a
// block that stays in the cache (streamed past the cache into an array too
// large to stay there). A run larger than most_bytes_placed_in_block
// is not read at the open: the probe reads the file's first bytes alone,
// however small the file, and the reader reads the values by pread straight
// into place once it has checked the header. Internal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nurvel/array.hpp>
#include <nurvel/array_descriptor.hpp>
#include <nurvel/image_transfer_plan.hpp>

namespace nurvel {

// The most bytes of values whose place a probe is told: beyond, the file
// is larger than probed_image_file::most_bytes_read_whole, and only its
// first bytes are read at the open anyway. Values of at most
// most_bytes_placed_in_block are read with the header into the thread's
// block, and copied from there once the header is checked: one call saved
// is worth that copy for so few (64 x 64 float32 values read so took a
// loader on one worker less time than read by a second pread straight into
// place, and as much on eight). Larger ones are read by that second pread,
// the probe having read the file's first bytes alone: copied from the block,
// the values of a 128 x 128 float32 image took a loader on four to sixteen
// workers a tenth longer, and those of 256 x 256 half as long again. Read
// whole instead, they would be copied all the same, from a buffer of their
// own.
inline constexpr std::uint64_t most_bytes_placed = 64 * 1024;
inline constexpr std::uint64_t most_bytes_placed_in_block = 16 * 1024;

// The least bytes of an array whose values placed from the thread's block
// go past the cache into it: one larger than the last-level cache of
// common processors (32 MiB on this machine's, up to about 100 on large
// servers) keeps none of its first elements there by the time its last are
// written, and a store that takes the line into the cache first reads what
// it will overwrite from memory. Streamed, 10,000 elements of 64 x 64
// float32 values read into place by threads of their own went 6 to 14 %
// faster than by memcpy on 1 to 16 threads, and faster than a plain pread
// straight into place, which reads the lines in too. A smaller array,
// which the caller may read at once, keeps its values in the cache.
inline constexpr std::uint64_t least_array_bytes_streamed = std::uint64_t{64} << 20;

// Bytes of an array a read will write whole, if it succeeds.
struct file_value_place {
    std::byte* data = nullptr;
    std::uint64_t size = 0;
};

// What the thread's current read asks of the probe of its path.
struct file_value_placement {
    std::string const* path = nullptr;
    file_value_place place;
    // Tells this read from every other, on any thread.
    std::uint64_t scope = 0;
    // Whether a probe of the path was given the place: one is, the first.
    bool is_given = false;
};

// Names the place for the path until it goes; the place must be memory the
// read writes whole when it succeeds. Scopes nest: the one before comes
// back when this one goes. A read names its place whatever provider it
// asks: a provider that opens the path on the reading thread, itself or
// through the providers behind it, has the values placed by the first probe
// of the path within the read; one that keeps its readers keeps them with
// their first bytes alone. A provider that serves the values from elsewhere
// (a scratch) names an empty place around its own opens, which places
// nothing.
class file_value_placement_scope {
public:
    file_value_placement_scope(std::string const& path, file_value_place place) noexcept;
    ~file_value_placement_scope();
    file_value_placement_scope(file_value_placement_scope const&) = delete;
    file_value_placement_scope& operator=(file_value_placement_scope const&) = delete;

private:
    file_value_placement placement_;
    file_value_placement* previous_;
};

// The place the thread's current read names for the path, given to the
// probe that asks: null when it names none, names it for another path, or
// gave it to a probe before, so that the values placed are those of the
// one file the read opened first, whatever else a provider opens.
file_value_placement const* find_file_value_placement(std::string const& path) noexcept;

// Whether the read of the scope is the thread's current one.
bool is_current_file_value_placement(std::uint64_t scope) noexcept;

// Copies the values placed in the thread's block to their place in the
// array: streamed past the cache where the array's extents span at least
// least_array_bytes_streamed of its type, by memcpy otherwise. The two runs
// must not overlap.
void copy_placed_values(array_descriptor const& array, std::byte* to, std::byte const* from,
                        std::uint64_t size) noexcept;

// The bytes of the whole array, where they are one run: its values in
// row-major order without gaps. Nothing for arrays without a type, and for
// runs of more than most_bytes_placed (as for find_region_place).
std::optional<file_value_place> find_array_place(array_descriptor const& array, std::byte* data) noexcept;

// The bytes of the array that the plan's one region fills, where they are
// one run inside the array: the whole run of the region on every axis of
// the array, each at positive strides that leave no gap. Nothing for plans
// of other regions or regions that do not fit the array.
std::optional<file_value_place> find_region_place(array_descriptor const& array, std::byte* data,
                                                  image_transfer_plan const& plan) noexcept;

}  // namespace nurvel
