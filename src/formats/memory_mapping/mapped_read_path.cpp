#include "formats/memory_mapping/mapped_read_path.hpp"

#include <algorithm>
#include <cmath>

namespace nurvel {
namespace {

// Regions smaller than this, unless a read has just one, cost more in calls
// of pread straight into place than in a copy out of a window (rows of 4
// KiB read a quarter faster through windows, rows of 16 KiB a fifth faster
// in place).
constexpr std::uint64_t least_region_bytes_in_place = 16384;

// Whether a first pass goes through a mapping: the way not timed yet, the
// mapping first, or the faster, but for a pass now and then that times the
// slower again. What faults cost, against pread's copy, nothing tells but
// the time they take: pages of 4 KiB fault in 64 KiB at a time, large
// folios a folio at a time.
bool does_first_pass_map(mapped_pass_costs const& costs) noexcept {
    if (costs.mapping == 0) return true;
    if (costs.pread == 0) return false;
    bool const is_mapping_faster = costs.mapping < costs.pread;
    if (costs.passes_since_slower + 1 >= get_passes_between_probes(costs)) return !is_mapping_faster;
    return is_mapping_faster;
}

// Whether a mapping would serve the read better than pread, counting what
// making the mapping and faulting its pages in costs.
bool does_mapping_pay(mapped_read_facts const& facts) noexcept {
    if (is_first_pass(facts)) return does_first_pass_map(facts.pass_costs);
    // Else a reader made for one read never maps.
    if (!facts.was_read) return false;
    bool const has_short_runs =
        facts.run_bytes < least_run_bytes_read && (facts.region_span > facts.run_bytes || facts.region_count > 1);
    return has_short_runs ||
           (facts.value_bytes != 0 && facts.bytes_read_before / reads_before_mapping >= facts.value_bytes);
}

}  // namespace

std::uint64_t get_passes_between_probes(mapped_pass_costs const& costs) noexcept {
    std::uint64_t const faster = std::min(costs.mapping, costs.pread);
    std::uint64_t const slower = std::max(costs.mapping, costs.pread);
    if (faster == 0) return least_passes_between_probes;
    std::uint64_t const doubled = least_passes_between_probes << std::min<std::uint64_t>(costs.slower_confirmed, 8);
    // In doubles: costs are nanoseconds per MiB, as large as a file's time.
    double const passes = std::ceil(static_cast<double>(probe_cost_share) * static_cast<double>(slower - faster) /
                                    static_cast<double>(faster));
    std::uint64_t const worth = passes >= static_cast<double>(most_passes_between_probes)
                                    ? most_passes_between_probes
                                    : std::max(least_passes_between_probes, static_cast<std::uint64_t>(passes));
    return std::min(doubled, worth);
}

bool is_first_pass(mapped_read_facts const& facts) noexcept {
    // Values read straight into place by pread are copied once, as from a
    // mapping: a mapping saves only the copy into the window that values
    // converted from it take.
    return !facts.has_only_mapping && !facts.has_placed_values && !facts.is_read_whole && !facts.is_in_place &&
           facts.region_count == 1 &&
           facts.run_bytes >= facts.region_span &&
           std::max(facts.region_span, facts.pass_bytes) >= least_first_pass_bytes &&
           facts.bytes_read_before < facts.value_bytes;
}

char const* get_name(mapped_read_path path) noexcept {
    switch (path) {
    case mapped_read_path::placed: return "placed";
    case mapped_read_path::contents: return "contents";
    case mapped_read_path::in_place: return "in place";
    case mapped_read_path::windows: return "windows";
    case mapped_read_path::mapping: return "mapping";
    }
    return "unknown";
}

mapped_read_path choose_mapped_read_path(mapped_read_facts const& facts) noexcept {
    if (facts.has_only_mapping) return mapped_read_path::mapping;
    if (facts.has_placed_values) return mapped_read_path::placed;
    if (facts.is_read_whole) return mapped_read_path::contents;
    // A file cut short since it was opened is neither mapped nor read
    // through the mapping made before: the mapping would pass its end, and
    // a read there end in a signal. pread refuses what it no longer holds.
    if (does_mapping_pay(facts) && (facts.has_mapping || facts.may_map) && facts.file_size >= facts.mapped_size &&
        facts.mapped_size != 0)
        return mapped_read_path::mapping;
    if (facts.is_in_place && (facts.region_count == 1 || facts.region_span >= least_region_bytes_in_place))
        return mapped_read_path::in_place;
    return mapped_read_path::windows;
}

}  // namespace nurvel
