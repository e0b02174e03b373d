#include "formats/memory_mapping/first_pass_costs.hpp"

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

constexpr std::uint64_t mib = 1 << 20;

TEST(first_pass_costs, a_path_costs_the_lesser_of_its_last_two_passes_and_each_file_its_own) {
    first_pass_costs costs;
    struct step {
        std::uint64_t inode;
        bool through_mapping;
        std::uint64_t bytes;
        std::uint64_t nanoseconds;
        mapped_pass_costs expected;  // of inode 1 after the step
    };
    step const steps[] = {
        {1, true, mib, 300, {300, 0, 1, 0, 0}},
        // One slow pass does not turn the cost.
        {1, true, mib, 900, {300, 0, 2, 0, 0}},
        // Two do.
        {1, true, mib, 800, {800, 0, 3, 0, 0}},
        // The mapping, slower now, was last timed a pass before.
        {1, false, 2 * mib, 400, {800, 200, 4, 1, 0}},
        // Another file's passes are its own.
        {2, false, mib, 50, {800, 200, 4, 1, 0}},
        // A pass of no bytes tells nothing.
        {1, false, 0, 5, {800, 200, 4, 1, 0}},
        {1, false, mib, 300, {800, 200, 5, 2, 0}},
        // The slower timed again and still the slower.
        {1, true, mib, 900, {800, 200, 6, 0, 1}},
        // The mapping faster now: pread is the slower, last timed two passes before.
        {1, true, mib, 100, {100, 200, 7, 2, 0}},
    };
    for (auto const& s : steps) {
        costs.add(7, s.inode, s.through_mapping, s.bytes, s.nanoseconds);
        mapped_pass_costs const found = costs.find(7, 1);
        EXPECT_EQ(found.mapping, s.expected.mapping) << s.nanoseconds;
        EXPECT_EQ(found.pread, s.expected.pread) << s.nanoseconds;
        EXPECT_EQ(found.passes, s.expected.passes) << s.nanoseconds;
        EXPECT_EQ(found.passes_since_slower, s.expected.passes_since_slower) << s.nanoseconds;
        EXPECT_EQ(found.slower_confirmed, s.expected.slower_confirmed) << s.nanoseconds;
    }
    mapped_pass_costs const other = costs.find(7, 2);
    EXPECT_EQ(other.pread, 50u);
    EXPECT_EQ(other.mapping, 0u);
    EXPECT_EQ(costs.find(8, 1).passes, 0u);
}

// Readers of one movie begin their first passes at once, on many threads:
// were each told the slower way is due until one of them has timed it, a
// probe meant for one pass in many would be taken by every pass begun
// meanwhile.
TEST(first_pass_costs, a_probe_of_the_slower_way_is_handed_to_one_pass_until_it_is_timed_or_an_interval_has_passed) {
    first_pass_costs costs;
    costs.add(7, 1, true, mib, 100);
    costs.add(7, 1, false, mib, 300);
    auto const is_probe = [](mapped_pass_costs const& found) {
        return found.passes_since_slower + 1 >= get_passes_between_probes(found);
    };
    // Mapping faster: the passes after pread's are the faster way's until a
    // probe is due.
    for (std::uint64_t pass = 0; !is_probe(costs.find(7, 1)); ++pass) {
        ASSERT_LT(pass, most_passes_between_probes);
        costs.add(7, 1, true, mib, 100);
    }
    // Handed once; the passes begun before it is timed are told to map.
    for (int reader = 0; reader < 8; ++reader) EXPECT_FALSE(is_probe(costs.find(7, 1))) << reader;
    // Passes timed the faster way meanwhile, as many workers' passes are
    // while the probe runs, hand it out no more.
    costs.add(7, 1, true, mib, 100);
    EXPECT_FALSE(is_probe(costs.find(7, 1)));
    // The probe handed out may never come back (its read failed): a whole
    // interval of passes later it is handed out again, once.
    std::uint64_t pass = 1;
    for (; !is_probe(costs.find(7, 1)); ++pass) {
        ASSERT_LT(pass, most_passes_between_probes + 1);
        costs.add(7, 1, true, mib, 100);
    }
    EXPECT_GT(pass, 1u);
    EXPECT_FALSE(is_probe(costs.find(7, 1)));
    // The probe timed, the slower way is not due again at once.
    costs.add(7, 1, false, mib, 300);
    EXPECT_FALSE(is_probe(costs.find(7, 1)));
}

// Nanoseconds per MiB of each way: mapping three times faster.
constexpr std::uint64_t mapped_cost = 100;
constexpr std::uint64_t pread_cost = 300;

struct pass_shares {
    std::uint64_t passes = 0;
    std::uint64_t slower = 0;
};

// Readers of one movie on many workers, each beginning a first pass as its
// last one ends: while a pass that takes the slower way is due, one pass of
// the file takes it, however many workers read the file, so that the slower
// way costs the workers the share of passes it costs one reader.
// Workers each making passes of a MiB one after another, the time each pass
// takes its way's cost, for as many passes; the shares of the slower way.
pass_shares simulate(std::uint64_t workers, std::uint64_t passes) {
    first_pass_costs costs;
    costs.add(1, 1, true, mib, mapped_cost);
    costs.add(1, 1, false, mib, pread_cost);
    struct pass_end {
        std::uint64_t time;
        std::uint64_t worker;
        bool mapped;
        bool operator>(pass_end const& other) const noexcept {
            return time != other.time ? time > other.time : worker > other.worker;
        }
    };
    std::priority_queue<pass_end, std::vector<pass_end>, std::greater<>> ends;
    pass_shares shares;
    auto const begin = [&](std::uint64_t time, std::uint64_t worker) {
        mapped_pass_costs const found = costs.find(1, 1);
        bool const due = found.passes_since_slower + 1 >= get_passes_between_probes(found);
        bool const mapped = due ? !(found.mapping < found.pread) : found.mapping < found.pread;
        ++shares.passes;
        if (!mapped) ++shares.slower;
        ends.push({time + (mapped ? mapped_cost : pread_cost), worker, mapped});
    };
    for (std::uint64_t worker = 0; worker < workers; ++worker) begin(0, worker);
    while (shares.passes < passes) {
        pass_end const ended = ends.top();
        ends.pop();
        costs.add(1, 1, ended.mapped, mib, ended.mapped ? mapped_cost : pread_cost);
        begin(ended.time, ended.worker);
    }
    return shares;
}

TEST(first_pass_costs, many_workers_take_the_slower_way_as_seldom_as_one_reader) {
    constexpr std::uint64_t passes = 16384;
    pass_shares const alone = simulate(1, passes);
    ASSERT_GT(alone.slower, 0u);
    for (std::uint64_t const workers : {4u, 16u}) {
        SCOPED_TRACE(workers);
        pass_shares const many = simulate(workers, passes);
        // Twice one reader's share, and the few probes a change of state
        // brings, at most.
        EXPECT_LE(many.slower, 2 * alone.slower + workers)
            << "one reader: " << alone.slower << " of " << alone.passes << " passes the slower way; " << workers
            << " workers: " << many.slower << " of " << many.passes;
    }
}

TEST(first_pass_costs, fresh_and_held_readers_on_several_threads_time_the_first_passes_of_a_movie_both_ways) {
    // 8 frames of 512 x 512 float32 values: a MiB each.
    testing::temporary_directory folder;
    std::string const path = folder.path_of("movie.mrcs");
    std::uint64_t const count = 8 * 512 * 512;
    array values = make_array(make_contiguous_array_descriptor(std::vector<std::uint64_t>{8, 512, 512}, numerical_type::float32));
    auto* const floats = reinterpret_cast<float*>(values.get_data());
    for (std::uint64_t i = 0; i < count; ++i) floats[i] = static_cast<float>(i % 1000);
    write_stack(const_array_ref(values), path, *image_file_write_format_selector::get_shared(),
                numerical_type::float32, image_metadata());
    auto const files = std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
    caching_image_reader_provider held(files, 4);
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            image_reader_provider& provider = t % 2 == 0 ? static_cast<image_reader_provider&>(*files) : held;
            for (std::uint64_t f = 0; f < 8; ++f) {
                // Into float32 (in place) and float64 (converted).
                numerical_type const type = (f + t) % 2 == 0 ? numerical_type::float32 : numerical_type::float64;
                array frame = make_array(make_contiguous_array_descriptor(std::vector<std::uint64_t>{512, 512}, type));
                read(array_ref(frame), image_location(path, f), provider);
                for (std::uint64_t i = 0; i < 512 * 512; i += 4099) {
                    double value;
                    if (type == numerical_type::float32)
                        value = reinterpret_cast<float const*>(frame.get_data())[i];
                    else
                        value = reinterpret_cast<double const*>(frame.get_data())[i];
                    if (value != static_cast<double>(floats[f * 512 * 512 + i])) ++wrong[t];
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    struct stat status{};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    mapped_pass_costs const costs =
        first_pass_costs::get_shared().find(static_cast<std::uint64_t>(status.st_dev), status.st_ino);
    // The first pass was mapped, one after it read by pread, both timed.
    EXPECT_GE(costs.passes, 2u);
    EXPECT_NE(costs.mapping, 0u);
    EXPECT_NE(costs.pread, 0u);
}

}  // namespace
}  // namespace nurvel
