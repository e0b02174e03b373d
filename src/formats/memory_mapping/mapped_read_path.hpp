#pragma once
// Where the bytes of a read of uncompressed values come from, decided once
// for every reader that stores them (MRC, DM, the unaligned reader and the
// uncompressed blocks of TIFF pages): from the values the open of this read
// placed for the array (file_value_placement); from the bytes read at the
// open; by pread (straight into place or through the thread's window); or
// from a mapping of the file, which mapped_read_state makes. Mapping a file
// and faulting its pages in may cost more than reading them once by pread,
// so a reader maps only where the mapping pays for itself: regions of short
// runs of values, which pread would read a call per run or with most of
// their bytes unwanted, a file read over and over by one reader, and a
// first pass over a file whose first passes have read faster through a
// mapping here (large folios fault in a folio at a time). The
// size of the file is taken at every read a mapping would serve, before any
// mapping is made or read: a
// file cut short, before or after it was mapped, is read by pread and
// refused by what it no longer holds, never read past its end through a
// mapping; only a cut during the read itself can still end in a signal.
// Internal.

#include <cstdint>

namespace nurvel {

// The ways a read of uncompressed values takes.
enum class mapped_read_path {
    // Read into their place in the array when the file was opened, and
    // converted there where the array's type or the byte order differs.
    placed,
    // Converted from the bytes read when the file was opened.
    contents,
    // Each region (or band of rows) by pread straight into place.
    in_place,
    // By pread, a window at a time, and converted from the window.
    windows,
    // Converted straight from the mapping of the file.
    mapping,
};

char const* get_name(mapped_read_path path) noexcept;

// What first passes over a file's values have cost here: nanoseconds per
// MiB through a mapping (its pages faulted in) and by pread, none where not
// timed yet, how many passes were timed, how many of them since the path
// that costs more now was last timed, and how many times in a row that
// path, timed again, stayed the slower.
struct mapped_pass_costs {
    std::uint64_t mapping = 0;
    std::uint64_t pread = 0;
    std::uint64_t passes = 0;
    std::uint64_t passes_since_slower = 0;
    std::uint64_t slower_confirmed = 0;
};

// What a read's path is chosen by.
struct mapped_read_facts {
    // The reader has a mapping and no open file: it was made on a mapping.
    bool has_only_mapping = false;
    // The open of this very read placed the bytes of the values it asks
    // for where it asks for them, in one run of values of the array's size.
    bool has_placed_values = false;
    // The file was read whole when it was opened.
    bool is_read_whole = false;
    // A mapping of the file exists already.
    bool has_mapping = false;
    // The reader was read before: it is held.
    bool was_read = false;
    // The reader may map its file (a mapping it tried was not refused).
    bool may_map = false;
    // The regions are the array's bytes already: runs of values in the
    // array's type and the file's byte order, that of the processor.
    bool is_in_place = false;
    std::uint64_t region_count = 0;
    // Bytes from a region's first value to just past its last.
    std::uint64_t region_span = 0;
    // Bytes of one run of a region's values that lie next to each other in
    // the file: the region span where they all do.
    std::uint64_t run_bytes = 0;
    // Bytes the reader has read before this read, by pread or mapping.
    std::uint64_t bytes_read_before = 0;
    // Bytes of all the values the file holds, as the reader reads them.
    std::uint64_t value_bytes = 0;
    // Bytes a mapping holds: the file's size when it was opened.
    std::uint64_t mapped_size = 0;
    // The file's size now, looked at by every read that a mapping may
    // serve: one that exists already, or one to be made.
    std::uint64_t file_size = 0;
    // Bytes of the one run of the read as a whole where the reader reads it
    // in parts (the strips of a TIFF page read in whole rows), 0 where the
    // read is its region.
    std::uint64_t pass_bytes = 0;
    // Of the file's first passes, asked for a first pass only.
    mapped_pass_costs pass_costs;
};

// Runs shorter than this make regions that a mapping serves better than
// pread does, once they are read again.
inline constexpr std::uint64_t least_run_bytes_read = 16384;
// A reader that has read this many times the bytes of its file's values
// maps it: a file read whole again and again then reads at the speed
// of memory from its second read on, while a movie read frame by frame,
// each frame once, is read by first passes.
inline constexpr std::uint64_t reads_before_mapping = 1;

// A read of one run of at least this many bytes, of values the reader has
// not read whole yet, converted (values read straight into place take no
// copy that a mapping would save), is a first pass: it goes the way that has read this
// file's first passes faster here, and is timed for those that follow.
inline constexpr std::uint64_t least_first_pass_bytes = 1048576;
// The path that was slower is timed again now and then, as the page cache
// may hold the file otherwise by now, and one pass timed while the machine
// was busy may have made it look slower than it is: once this many first
// passes of the file went the faster way since it was last timed, twice as
// many each time it stayed the slower, up to what keeps the cost of those
// passes under a 64th of the passes' own time where it is much slower (large
// folios fault in faster than pread copies, by a half to more than twice).
// Its cost is all that can go stale: the path taken is timed at every pass.
inline constexpr std::uint64_t least_passes_between_probes = 16;
inline constexpr std::uint64_t most_passes_between_probes = 256;
inline constexpr std::uint64_t probe_cost_share = 64;

// The first passes, from one that timed the slower path to the next: the
// last of them times it again.
std::uint64_t get_passes_between_probes(mapped_pass_costs const& costs) noexcept;

// Whether the read is a first pass.
bool is_first_pass(mapped_read_facts const& facts) noexcept;

// The one choice of a read's path, for every reader of uncompressed values.
mapped_read_path choose_mapped_read_path(mapped_read_facts const& facts) noexcept;

}  // namespace nurvel
