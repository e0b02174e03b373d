/*
 * Checks which way a reader is told to read a region of a mapped file: through the mapping,
 * through windows, in place, from contents already read or from placed values. One base set of
 * facts describes a plain converted read, and each row of a table changes a few of them and names
 * the path it expects. Many rows come in pairs on either side of a border, so a changed threshold
 * or a changed order of the rules shows up as a named row.
 */
#include "formats/memory_mapping/mapped_read_path.hpp"

#include <gtest/gtest.h>

namespace nurvel {
namespace {

constexpr std::uint64_t mib = 1 << 20;

// The facts of a read of a 64 MiB file not read whole, by a reader made on
// it: one region of 4 MiB, converted, whose first passes were read faster by
// pread.
mapped_read_facts make_facts() {
    mapped_read_facts facts;
    // The first cost is the mapping's and the second is pread's, with 0 for one not timed yet. At
    // 300 against 200 the timing favours windows, so a row that leaves these costs alone and still
    // expects the mapping gets it from another rule.
    facts.pass_costs = {300, 200, 2};
    facts.region_count = 1;
    facts.region_span = 4 * mib;
    // The run is as long as the region's span, so the region is one unbroken stretch. Rows that
    // shorten only the run describe scattered values.
    facts.run_bytes = 4 * mib;
    facts.may_map = true;
    // This is 1024 bytes less than the file, so the rows can tell having read all the values from
    // having read the whole file: 64 MiB - 1024 bytes read before counts as all of them, and one
    // byte less does not.
    facts.value_bytes = 64 * mib - 1024;
    facts.mapped_size = 64 * mib;
    // Equal to the mapped size, so mapping is allowed. One byte less rules the mapping out even
    // where it exists already, since touching a mapped page wholly past the end of a file raises
    // SIGBUS; a file that grew to 65 MiB may still be mapped.
    facts.file_size = 64 * mib;
    return facts;
}

// The rows also fix which rule wins. Short runs, many short rows or a full earlier read lead to
// the mapping only for a held reader: a fresh one stays with windows even after 640 MiB of reads.
// A refused mapping or a shortened file turns these cases back to windows, and a region that can
// be used in place stays in place even when the mapping was timed faster.
TEST(choose_mapped_read_path, a_reader_maps_only_what_a_mapping_serves_better_and_never_a_file_cut_short) {
    using path = mapped_read_path;
    struct case_t {
        char const* name;
        // A plain function pointer is enough because no lambda here captures anything; a row that
        // needs a local value would not convert to it.
        void (*change)(mapped_read_facts&);
        path expected;
    };
    // Changes nothing but the earlier read, so the row shows that being held does not by itself
    // earn a mapping.
    auto const held = [](mapped_read_facts& f) { f.was_read = true; };
    auto const box = [](mapped_read_facts& f) {
        f.was_read = true;
        // The span is 1 MiB, read in runs of 256 bytes. A held frame with a longer span of 4 MiB
        // but a single run stays with windows, so it is the short runs that make the mapping pay.
        f.region_span = 64 * 16384;
        f.run_bytes = 256;
    };
    // Costs go through three stages: with none, the mapping is timed; with only the mapping's,
    // windows are; with both, the cheaper path is taken until the slower one is due again. The
    // fourth number counts passes since that last timing, and the fifth is how often the slower
    // path was found slower again. At 300 against 200 a retry wastes half a pass, and half over 32
    // passes is a 64th, so a count of 31 makes the next pass the retry and 30 does not. At 205
    // against 200 that share would allow a retry within two passes, so the least interval holds
    // instead.
    case_t const cases[] = {
        {"made on a mapping", [](mapped_read_facts& f) { f.has_only_mapping = true; }, path::mapping},
        {"read whole at the open", [](mapped_read_facts& f) { f.is_read_whole = true; f.was_read = true; },
         path::contents},
        {"fresh, converted", [](mapped_read_facts&) {}, path::windows},
        {"fresh, one region in place", [](mapped_read_facts& f) { f.is_in_place = true; }, path::in_place},
        {"fresh, long regions in place",
         [](mapped_read_facts& f) { f.is_in_place = true; f.region_count = 5000; f.region_span = 16384; },
         path::in_place},
        {"fresh, short regions in place",
         [](mapped_read_facts& f) { f.is_in_place = true; f.region_count = 2; f.region_span = 16383; },
         path::windows},
        {"fresh, boxes", [](mapped_read_facts& f) { f.region_span = 64 * 16384; f.run_bytes = 256; },
         path::windows},
        {"fresh, after reading the file many times",
         [](mapped_read_facts& f) { f.bytes_read_before = 640 * mib; }, path::windows},
        {"held, read half its values before",
         [](mapped_read_facts& f) { f.was_read = true; f.bytes_read_before = 32 * mib; }, path::windows},
        {"held, a frame converted", held, path::windows},
        {"held, a frame in place", [](mapped_read_facts& f) { f.was_read = true; f.is_in_place = true; },
         path::in_place},
        {"held, a frame of a file mapped already",
         [](mapped_read_facts& f) { f.was_read = true; f.has_mapping = true; }, path::windows},
        {"held, short rows", [](mapped_read_facts& f) { f.was_read = true; f.region_span = 4096; f.region_count = 300; f.run_bytes = 4096; },
         path::mapping},
        {"held, one short row", [](mapped_read_facts& f) { f.was_read = true; f.region_span = 4096; f.run_bytes = 4096; },
         path::windows},
        {"held, boxes", box, path::mapping},
        {"held, boxes of a file mapped already",
         [](mapped_read_facts& f) { f.was_read = true; f.region_span = 64 * 16384; f.run_bytes = 256; f.has_mapping = true; },
         path::mapping},
        {"held, boxes, the mapping refused",
         [](mapped_read_facts& f) { f.was_read = true; f.region_span = 64 * 16384; f.run_bytes = 256; f.may_map = false; },
         path::windows},
        {"held, boxes of a file cut short",
         [](mapped_read_facts& f) { f.was_read = true; f.region_span = 64 * 16384; f.run_bytes = 256; f.file_size = 64 * mib - 1; },
         path::windows},
        {"held, boxes of a file that grew",
         [](mapped_read_facts& f) { f.was_read = true; f.region_span = 64 * 16384; f.run_bytes = 256; f.file_size = 65 * mib; },
         path::mapping},
        {"held, boxes of a file cut short after it was mapped",
         [](mapped_read_facts& f) { f.was_read = true; f.region_span = 64 * 16384; f.run_bytes = 256; f.file_size = 64 * mib - 1; f.has_mapping = true; },
         path::windows},
        {"held, read just under all its values",
         [](mapped_read_facts& f) { f.was_read = true; f.bytes_read_before = 64 * mib - 1025; }, path::windows},
        {"held, read all its values",
         [](mapped_read_facts& f) { f.was_read = true; f.bytes_read_before = 64 * mib - 1024; }, path::mapping},
        {"held, read all its values, cut short",
         [](mapped_read_facts& f) { f.was_read = true; f.bytes_read_before = 64 * mib - 1024; f.file_size = mib; f.is_in_place = true; },
         path::in_place},
        {"first pass, nothing timed yet", [](mapped_read_facts& f) { f.pass_costs = {}; }, path::mapping},
        {"no first pass: in place, nothing timed yet",
         [](mapped_read_facts& f) { f.pass_costs = {}; f.is_in_place = true; }, path::in_place},
        {"first pass, the mapping timed", [](mapped_read_facts& f) { f.pass_costs = {300, 0, 1}; }, path::windows},
        {"first pass, the mapping faster", [](mapped_read_facts& f) { f.pass_costs = {200, 300, 2}; },
         path::mapping},
        {"held first pass, the mapping faster",
         [](mapped_read_facts& f) { f.was_read = true; f.has_mapping = true; f.pass_costs = {200, 300, 7}; },
         path::mapping},
        // Slower by a half, and found so once: timed again every 32 passes,
        // which keeps those passes' cost at a 64th of their time.
        {"first pass, the mapping slower by a half, timed again",
         [](mapped_read_facts& f) { f.pass_costs = {300, 200, 40, 31, 1}; }, path::mapping},
        {"first pass, the mapping slower by a half, not yet timed again",
         [](mapped_read_facts& f) { f.pass_costs = {300, 200, 40, 30, 1}; }, path::windows},
        {"first pass, the mapping faster, pread timed again",
         [](mapped_read_facts& f) { f.pass_costs = {200, 300, 40, 31, 1}; }, path::windows},
        {"first pass, the mapping slower by little, timed again after the least passes",
         [](mapped_read_facts& f) { f.pass_costs = {205, 200, 40, least_passes_between_probes - 1, 3}; },
         path::mapping},
        {"first pass, the mapping slower by little, not yet timed again",
         [](mapped_read_facts& f) { f.pass_costs = {205, 200, 40, least_passes_between_probes - 2, 3}; },
         path::windows},
        {"first pass, pread ten times slower, timed again after the most passes",
         [](mapped_read_facts& f) { f.pass_costs = {100, 1000, 300, most_passes_between_probes - 1, 8}; },
         path::windows},
        {"first pass, pread ten times slower, not yet timed again",
         [](mapped_read_facts& f) { f.pass_costs = {100, 1000, 300, most_passes_between_probes - 2, 8}; },
         path::mapping},
        // A pass slowed by whatever else ran then is tried again soon.
        {"first pass, pread ten times slower once, timed again after the least passes",
         [](mapped_read_facts& f) { f.pass_costs = {100, 1000, 20, least_passes_between_probes - 1, 0}; },
         path::windows},
        {"first pass, pread ten times slower twice, not yet timed again",
         [](mapped_read_facts& f) { f.pass_costs = {100, 1000, 40, 2 * least_passes_between_probes - 2, 1}; },
         path::mapping},
        {"first pass, the mapping faster, the mapping refused",
         [](mapped_read_facts& f) { f.pass_costs = {200, 300, 2}; f.may_map = false; }, path::windows},
        {"first pass, the mapping faster, the file cut short",
         [](mapped_read_facts& f) { f.pass_costs = {200, 300, 2}; f.file_size = 64 * mib - 1; }, path::windows},
        {"no first pass: in place, the mapping faster",
         [](mapped_read_facts& f) { f.pass_costs = {200, 300, 2}; f.is_in_place = true; }, path::in_place},
        {"first pass, one of the strips of a page read whole, nothing timed yet",
         [](mapped_read_facts& f) { f.pass_costs = {}; f.region_span = 196608; f.run_bytes = 196608; f.pass_bytes = 6 * mib; },
         path::mapping},
        {"no first pass: a strip of a page read in a part under a MiB",
         [](mapped_read_facts& f) { f.pass_costs = {}; f.region_span = 196608; f.run_bytes = 196608; f.pass_bytes = mib - 1; },
         path::windows},
        {"no first pass: under a MiB",
         [](mapped_read_facts& f) { f.pass_costs = {}; f.region_span = mib - 1; f.run_bytes = mib - 1; },
         path::windows},
        {"no first pass: two regions",
         [](mapped_read_facts& f) { f.pass_costs = {}; f.region_count = 2; }, path::windows},
        {"no first pass: values placed at the open",
         [](mapped_read_facts& f) { f.pass_costs = {}; f.has_placed_values = true; }, path::placed},
        {"held, read all its values, the mapping refused",
         [](mapped_read_facts& f) { f.was_read = true; f.bytes_read_before = 64 * mib - 1024; f.may_map = false; },
         path::windows},
    };
    for (auto const& c : cases) {
        // Built anew for each row, so that no change carries over into the next one.
        mapped_read_facts facts = make_facts();
        c.change(facts);
        // A failed row does not stop the loop, and its name is printed because the facts
        // themselves are not.
        EXPECT_EQ(choose_mapped_read_path(facts), c.expected) << c.name;
    }
    // Compares the characters, as two equal C strings may lie at different addresses.
    EXPECT_STREQ(get_name(path::windows), "windows");
}

}  // namespace
}  // namespace nurvel
