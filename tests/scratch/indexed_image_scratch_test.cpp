/*
 * Tests scratches that keep images of source files in host memory, in a mapped file or in a
 * directory, from refused arguments to the exact bytes on disk. A grouping selects the images,
 * each source gets an entry, load fills whole runs of slots through a reader and flags them, and
 * read copies the regions it holds and returns a plan of those left for the file. The flags lie in
 * the storage beside the values, so scratches over one file share them, and a later opening can
 * take them up. Many tests therefore load, reopen or disturb the storage, and then compare held
 * runs, counted backing reads and values.
 */
#include <nurvel/exceptions.hpp>
#include <nurvel/indexed_image_scratch.hpp>
#include <nurvel/scratch_image_reader_provider.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/executor_test_support.hpp"
#include "scratch/image_scratch_file_stamp.hpp"
#include "scratch/image_scratch_layout.hpp"
#include "scratch/indexed_image_scratch_entry.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_test_support.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using bytes_t = std::vector<unsigned char>;
using extents_t = std::vector<std::uint64_t>;
using testing::make_grouping;
using testing::message_of;
using testing::read_directly;
using testing::recording_provider;
using testing::whole;

constexpr char nothing_to_hold[] =
    "indexed_image_scratch: There is nothing to hold. The locations name no image, or the maximum size has no room "
    "for one.";

// Sets the access time too, and both with zero nanoseconds. The assertion returns from this helper
// only; the calling test goes on after a failure.
void set_modification_time(std::string const& path, std::int64_t seconds) {
    timespec const times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The cast is unchecked, so the scratch must be one whose entries have this type. For a key
// without an entry find gives null and so does this; held_runs uses the result at once and needs a
// key that has an entry.
std::shared_ptr<indexed_image_scratch_entry> entry_of(image_scratch& scratch, std::string const& key) {
    return std::static_pointer_cast<indexed_image_scratch_entry>(scratch.find(key));
}

std::vector<bool> held_runs(image_scratch& scratch, std::string const& key) {
    auto const entry = entry_of(scratch, key);
    std::vector<bool> held;
    // One element stands for a run, not for an image: six images in runs of three give two
    // elements.
    for (std::uint64_t run = 0; run < entry->get_run_count(); ++run) held.push_back(entry->is_held(run));
    return held;
}

// Regions of single images of a stack of (rows, columns) images, image i of
// the file going to image j of a (count, rows, columns) array.
image_transfer_plan make_image_plan(std::uint64_t rows, std::uint64_t columns,
                                    std::vector<std::pair<std::uint64_t, std::uint64_t>> const& images) {
    // The region shape has the two axes of an image while file and array have three, so each
    // region is one image and the leading offset selects which. Adjacent images stay separate
    // regions: four pairs count as four regions.
    image_transfer_plan plan(image_transfer_shape({rows, columns}, 3, 3));
    for (auto const& [file_index, array_index] : images) {
        std::uint64_t const file_offset[] = {file_index, 0, 0};
        std::uint64_t const array_offset[] = {array_index, 0, 0};
        plan.add(file_offset, array_offset);
    }
    return plan;
}

// Gives each test a temporary directory of its own, so the same file names can be used in all of
// them.
class scratch_files : public ::testing::Test {
protected:
    std::string source(std::string const& name, extents_t const& extents, std::uint64_t seed) {
        std::string const path = directory_.path_of(name);
        testing::write_source_stack(path, extents, seed);
        return path;
    }
    std::string path_of(std::string const& name) const { return directory_.path_of(name); }

    // A source of four images of 2x3 and its reader, and a scratch file for
    // a write-back to sync: a descriptor of it.
    int prepare_write_back() {
        // Sets the members that make_written_back_entry uses, so it has to run first. The
        // descriptor returned belongs to the test, which checks it for -1 and closes it.
        written_source_ = source("a.rawtest", {4, 2, 3}, 2);
        written_reader_ = testing::make_raw_file_provider()->acquire(written_source_);
        scratch_path_ = path_of("scratch.file");
        return ::open(scratch_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    // An entry over the source in runs of two images that flags a run once
    // a write-back that syncs the descriptor says it reached the file.
    indexed_image_scratch_entry make_written_back_entry(int descriptor) const {
        // Values and flags lie in ordinary memory and not in the scratch file. What the sync of
        // the descriptor reports is thus the only thing the file contributes, and a test can
        // choose success or failure by the descriptor it passes. Four slots in runs of two need
        // two flags.
        return indexed_image_scratch_entry(
            written_source_, {0, 1, 2, 3},
            make_array(make_contiguous_array_descriptor(extents_t{4, 2, 3}, numerical_type::float32)),
            make_array(make_contiguous_array_descriptor(extents_t{2}, numerical_type::uint64)), 0, 2, false, nullptr,
            std::make_shared<scratch_file_write_back>(scratch_path_, descriptor, true));
    }

    // Declared before the reader and so destroyed after it: the reader of the source is gone by
    // the time the directory is.
    testing::temporary_directory directory_;
    std::string written_source_;
    std::shared_ptr<image_reader> written_reader_;
    std::string scratch_path_;
};

// A storage over memory of the test's own, at a chosen distance from a
// multiple of 64.
class buffer_storage final : public image_scratch_storage {
public:
    // The 128 spare bytes cover the shift to a multiple of 64, at most 64 bytes, and a
    // misalignment of up to 64 after it.
    buffer_storage(std::uint64_t size, std::uint64_t misalignment) : buffer_(size + 128), size_(size) {
        auto const address = reinterpret_cast<std::uintptr_t>(buffer_.data());
        // An address that is already a multiple of 64 moves on by a full 64, any other by 1 to 63.
        // The pointer leads into this object's own buffer, so a copy of the object would still
        // point into the first one.
        data_ = buffer_.data() + (64 - address % 64) + misalignment;
    }
    unsigned char* get_data() override { return data_; }
    unsigned char const* get_data() const override { return data_; }
    std::uint64_t get_size() const override { return size_; }

private:
    std::vector<unsigned char> buffer_;
    unsigned char* data_;
    std::uint64_t size_;
};

// Reads every image through the provider and checks it against the file.
void verify_all(image_reader_provider& provider, std::string const& key, std::uint64_t count) {
    // The key has to be the path of the source, since the expected values are read from it without
    // the provider. Reading through a scratch provider also loads the runs that are missing, so a
    // call can change what a scratch holds.
    for (std::uint64_t i = 0; i < count; ++i) {
        image_location const location(key, i);
        EXPECT_EQ(testing::get_values(read(location, provider, numerical_type::float32)), read_directly(location))
            << key << " image " << i;
    }
}

TEST_F(scratch_files, refuses_storages_and_run_lengths_it_can_not_lay_out) {
    std::string const a = source("a.rawtest", {4, 2, 2}, 1);
    auto const grouping = make_grouping({whole(a)});
    auto provider = testing::make_raw_file_provider();
    struct case_ {
        std::shared_ptr<image_scratch_storage> storage;
        std::uint64_t run_length;
        std::string message;
    };
    // Each row has a run length of 0 as well, which pins the order of the checks: null, alignment,
    // size, and only then the run length. Seven bytes are one short of the identity word.
    case_ const cases[] = {
        {nullptr, 0, "indexed_image_scratch: The storage must not be null."},
        {std::make_shared<buffer_storage>(64, 4), 0,
         "indexed_image_scratch: The storage is not aligned for 64-bit integers."},
        {std::make_shared<buffer_storage>(7, 0), 0, "indexed_image_scratch: The storage has no room for a scratch."},
        {std::make_shared<buffer_storage>(64, 0), 0, "indexed_image_scratch: A run must span at least one index."},
    };
    for (case_ const& c : cases) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] {
                      indexed_image_scratch(grouping, *provider, c.storage, c.run_length,
                                            image_scratch_open_mode::create);
                  }),
                  c.message);
    }

    // 8-aligned but not 16-aligned, for a file of 16-byte elements.
    std::string const complex = path_of("complex.rawtest");
    std::vector<std::byte> const zeros(4 * 16);
    testing::write_raw_test_file(complex, image_descriptor(extents_t{4, 1}, 1, numerical_type::complex_float64), zeros);
    // This check depends on the data type of a file, so the message starts with the key. The same
    // storage would do for elements of up to 8 bytes.
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  indexed_image_scratch(make_grouping({whole(complex)}), *provider,
                                        std::make_shared<buffer_storage>(256, 8), 1, image_scratch_open_mode::create);
              }),
              complex + ": indexed_image_scratch: The storage is not aligned for the data type of the file.");

    // The three ways to create a scratch have to refuse the same arguments with the same words. A
    // size of 8 has room for the identity word but not for a flag and an image.
    for (auto const &factory : std::vector<std::function<void(std::uint64_t, std::uint64_t)>>{
             [&](std::uint64_t run, std::uint64_t size) { create_host_image_scratch(grouping, *provider, run, size); },
             [&](std::uint64_t run, std::uint64_t size) {
                 create_mapped_file_image_scratch(grouping, *provider, path_of("mapped"), run, size);
             },
             [&](std::uint64_t run, std::uint64_t size) {
                 create_directory_image_scratch(grouping, *provider, path_of("folder"), run, size);
             }}) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { factory(0, 1000); }),
                  "indexed_image_scratch: A run must span at least one index.");
        EXPECT_EQ(message_of<std::invalid_argument>([&] { factory(1, 8); }), nothing_to_hold);
    }
    // The refusal comes before the file is made, so a failed call leaves no empty scratch file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(path_of("mapped")));
    EXPECT_EQ(
        message_of<std::invalid_argument>([&] { create_host_image_scratch(make_grouping({}), *provider, 1, 1000); }),
        nothing_to_hold);
}

// Each case breaks one rule of the entry's constructor and keeps the others, so the message shows
// which check answered.
TEST_F(scratch_files, an_entry_refuses_what_does_not_match_its_indices) {
    auto const storage = create_host_image_scratch_storage(4096);
    std::span<std::byte> const memory(reinterpret_cast<std::byte*>(storage->get_data()), 4096);
    auto const values = [&](std::uint64_t slots) {
        return array(memory, storage, make_contiguous_array_descriptor(extents_t{slots, 2}, numerical_type::float32));
    };
    auto const flags = [&](std::uint64_t runs, numerical_type type) {
        // The offset counts elements: 256 integers of 8 bytes put the flags at byte 2048, far
        // behind the values, which take 24 bytes at most.
        return array(memory, storage, array_descriptor({runs}, {1}, 256, type));
    };
    struct case_ {
        std::vector<std::uint64_t> indices;
        array values;
        array flags;
        std::uint64_t run_length;
        std::string message;
    };
    std::vector<case_> cases;
    cases.push_back({{0, 1},
                     values(2),
                     flags(1, numerical_type::uint64),
                     0,
                     "indexed_image_scratch_entry: A run must span at least one slot."});
    // A repeated index is refused like a descending one: each image has one slot, and the order of
    // the slots is the order of the indices.
    cases.push_back({{0, 2, 2},
                     values(3),
                     flags(2, numerical_type::uint64),
                     2,
                     "indexed_image_scratch_entry: The indices are not strictly ascending."});
    cases.push_back({{3, 1},
                     values(2),
                     flags(1, numerical_type::uint64),
                     2,
                     "indexed_image_scratch_entry: The indices are not strictly ascending."});
    cases.push_back({{0, 1}, array(), flags(1, numerical_type::uint64), 2, "The array is not initialized."});
    cases.push_back({{0, 1, 2},
                     values(2),
                     flags(2, numerical_type::uint64),
                     2,
                     "indexed_image_scratch_entry: The first extent of the values is not the number of indices."});
    cases.push_back({{0, 1, 2}, values(3), array(), 2, "The array is not initialized."});
    // Three slots in runs of two make two runs, the last of them short, so a single flag is too
    // few.
    cases.push_back({{0, 1, 2},
                     values(3),
                     flags(1, numerical_type::uint64),
                     2,
                     "indexed_image_scratch_entry: The flags are not one 64-bit unsigned integer per run."});
    // The element size would be right here; the signed type alone is the reason for the refusal.
    cases.push_back({{0, 1, 2},
                     values(3),
                     flags(2, numerical_type::int64),
                     2,
                     "indexed_image_scratch_entry: The flags are not one 64-bit unsigned integer per run."});
    // The reference is not const because the arrays of the case are moved into the constructor.
    for (case_& c : cases) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] {
                      indexed_image_scratch_entry("a", c.indices, std::move(c.values), std::move(c.flags), 1,
                                                  c.run_length, false, nullptr);
                  }),
                  c.message);
    }
}

// On a file system that tells a failed write late (NFS, FUSE), a run is
// flagged only once the scratch file has it: one whose write-back failed
// would be served by the next process as whatever the file holds there.
TEST_F(scratch_files, an_entry_flags_a_run_only_once_its_values_are_written_back) {
    int const file = prepare_write_back();
    ASSERT_GE(file, 0);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    struct case_ {
        char const* what;
        int descriptor;  // what the write-back syncs
        bool held;
    };
    // A pipe can't be synced: as a write-back that failed.
    case_ const cases[] = {{"synced", file, true}, {"not synced", pipe_ends[0], false}};
    // The log is captured anew for each case, so the line counted below belongs to that case
    // alone.
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log;
        indexed_image_scratch_entry entry = make_written_back_entry(c.descriptor);
        image_transfer_plan const plan = make_image_plan(2, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}});
        // The plan touches both runs, so one load decides about both flags.
        entry.load(*written_reader_, plan);
        EXPECT_EQ(entry.is_held(0), c.held);
        EXPECT_EQ(entry.is_held(1), c.held);
        array target = make_array(make_contiguous_array_descriptor(extents_t{4, 2, 3}, numerical_type::float32));
        // The values did reach memory in either case, but read goes by the flags: without them all
        // four regions come back as left for the file.
        EXPECT_EQ(entry.read(array_ref(target), plan).get_region_count(), c.held ? 0u : 4u);
        // Said once, naming the scratch file.
        std::vector<std::string> const lines = log.get_lines();
        // Two runs stay without a flag, yet the failure is reported in one line.
        EXPECT_EQ(lines.size(), c.held ? 0u : 1u);
        if (!c.held && !lines.empty()) {
            EXPECT_NE(lines[0].find("warning|"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(scratch_path_ + " could not be written back (Invalid argument)"), std::string::npos)
                << lines[0];
        }
    }
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ::close(file);
}

// Two loads of one scratch file sync the same open file, and the system
// tells a failed write-back once per open file: the load whose sync comes
// second finds it told already and succeeds, though the write-back of its
// values may have been the one that failed. No run is flagged after a
// failed sync of the file.
TEST_F(scratch_files, an_entry_flags_no_run_once_a_write_back_of_its_file_has_failed) {
    int const file = prepare_write_back();
    ASSERT_GE(file, 0);
    // A descriptor whose first sync fails and whose next succeeds, as the
    // file's descriptor is once another sync has been told the failure.
    int const synced = ::dup(file);
    // Closing the duplicate leaves a number that names no open file, so the first sync through it
    // fails. The number has to stay free until dup2 gives it to the file again, since dup2
    // silently closes whatever holds it by then.
    ASSERT_GE(synced, 0);
    ::close(synced);
    log_capture log;
    indexed_image_scratch_entry entry = make_written_back_entry(synced);
    // Images 0 and 1 are the first run. Its sync fails, so the run stays without a flag.
    entry.load(*written_reader_, make_image_plan(2, 3, {{0, 0}, {1, 1}}));
    EXPECT_FALSE(entry.is_held(0));
    // From here on a sync through the same number succeeds.
    ASSERT_EQ(::dup2(file, synced), synced);
    // Images 2 and 3 are the second run, which has not been loaded before. It gets no flag
    // although its own sync could succeed, because the entry keeps to the failure seen earlier.
    entry.load(*written_reader_, make_image_plan(2, 3, {{2, 0}, {3, 1}}));
    EXPECT_FALSE(entry.is_held(1));
    // Loading the first run again doesn't help either: the failure is final for this entry.
    entry.load(*written_reader_, make_image_plan(2, 3, {{0, 0}, {1, 1}}));
    EXPECT_FALSE(entry.is_held(0));
    // Three loads went without flags, and the warning appeared once.
    EXPECT_EQ(log.get_lines().size(), 1u);
    ::close(synced);
    ::close(file);
}

TEST_F(scratch_files, serves_a_region_only_when_it_holds_every_image_of_it) {
    std::string const a = source("a.rawtest", {8, 2, 3}, 2);
    auto const provider = std::make_shared<recording_provider>();
    // Images 3, 4 and 6 get slots 0, 1 and 2. Runs of one slot give each image its own flag, so
    // held_runs can be read image by image in this test.
    auto const scratch = create_host_image_scratch(
        make_grouping({image_location(a, 3), image_location(a, 4), image_location(a, 6)}), *provider, 1, 1 << 16);
    auto const entry = scratch->find(a);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(scratch->find(path_of("other")), nullptr);
    auto const reader = provider->acquire(a);

    // A region of the other file rank is neither served nor loaded.
    image_transfer_plan flat(image_transfer_shape({2, 3}, 2, 2));
    flat.add(std::vector<std::uint64_t>{0, 0}, std::vector<std::uint64_t>{0, 0});
    array target = make_array(make_contiguous_array_descriptor(extents_t{3, 2, 3}, numerical_type::float32));
    // Three images of six floats are set to zero, so that any value copied too early shows up
    // further down.
    std::memset(target.get_data(), 0, 3 * 6 * 4);
    entry->load(*reader, flat);
    // The region comes back in the returned plan, which leaves it to the caller to read it from
    // the file.
    EXPECT_EQ(entry->read(array_ref(target), flat).get_region_count(), 1u);
    // Indices without a slot load nothing.
    entry->load(*reader, make_image_plan(2, 3, {{0, 0}, {5, 1}, {7, 2}}));
    EXPECT_EQ(provider->get_record().get_read_count(), 0u);
    EXPECT_EQ(held_runs(*scratch, a), (std::vector<bool>{false, false, false}));

    entry->load(*reader, make_image_plan(2, 3, {{3, 0}, {4, 1}, {6, 2}}));
    // Each run is read on its own, so three runs take three reads, even though images 3 and 4 are
    // neighbours in the file.
    EXPECT_EQ(provider->get_record().get_read_count(), 3u);
    EXPECT_EQ(held_runs(*scratch, a), (std::vector<bool>{true, true, true}));

    // Images 3 to 5 are one region; 5 has no slot, so all of it is left.
    image_transfer_plan spans(image_transfer_shape({3, 2, 3}, 3, 3));
    spans.add(std::vector<std::uint64_t>{3, 0, 0}, std::vector<std::uint64_t>{0, 0, 0});
    // Images 3 and 4 are held at this point, but a region is served whole or not at all. The
    // target has to stay zero, and the region returned still starts at file index 3.
    image_transfer_plan const left = entry->read(array_ref(target), spans);
    ASSERT_EQ(left.get_region_count(), 1u);
    EXPECT_EQ(left.get_file_offset(0)[0], 3u);
    EXPECT_EQ(testing::get_values(target), std::vector<float>(18, 0.0f));

    // Images 3 and 4, and image 6 into the last place of the array.
    image_transfer_plan pair(image_transfer_shape({2, 2, 3}, 3, 3));
    // One region may span several runs as long as each of them is held; here it covers slots 0 and
    // 1.
    pair.add(std::vector<std::uint64_t>{3, 0, 0}, std::vector<std::uint64_t>{0, 0, 0});
    EXPECT_EQ(entry->read(array_ref(target), pair).get_region_count(), 0u);
    EXPECT_EQ(entry->read(array_ref(target), make_image_plan(2, 3, {{6, 2}})).get_region_count(), 0u);
    std::vector<float> expected;
    // The order follows the array, whose places 0, 1 and 2 received images 3, 4 and 6.
    for (std::uint64_t image : {3, 4, 6}) {
        auto const values = read_directly(image_location(a, image));
        expected.insert(expected.end(), values.begin(), values.end());
    }
    EXPECT_EQ(testing::get_values(target), expected);
    // The count is the same as after the load, so the copies above came from the scratch and not
    // from the file.
    EXPECT_EQ(provider->get_record().get_read_count(), 3u);

    // The target is checked even though the entry could serve the whole plan.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { entry->read(array_ref(), pair); }),
              "The array is not initialized.");
}

TEST_F(scratch_files, loads_a_run_once_when_two_threads_ask_for_it_at_once) {
    std::string const a = source("a.rawtest", {6, 4, 4}, 3);
    auto const provider = std::make_shared<recording_provider>();
    // Stretches the read to at least 50 ms, so that the second thread asks for the run while the
    // first is still loading it.
    provider->after_read = [](array_ref, image_transfer_plan const&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    auto const scratch = create_host_image_scratch(make_grouping({whole(a)}), *provider, 3, 1 << 16);
    auto const entry = scratch->find(a);
    auto const reader = provider->acquire(a);
    // The time limit keeps threads that wait for each other from hanging the whole test program.
    testing::run_within(testing::time_limit, [&] {
        // Both threads wait here until the other has arrived, which makes their loads begin at
        // nearly the same moment.
        std::latch start(2);
        auto const load = [&] {
            start.arrive_and_wait();
            // Only image 1 is asked for, but a load fills whole runs: images 0 to 2 arrive in one
            // read, and the run of images 3 to 5 is not touched.
            entry->load(*reader, make_image_plan(4, 4, {{1, 0}}));
        };
        std::thread first(load);
        std::thread second(load);
        first.join();
        second.join();
    });
    // The thread that came second has to find the run held and skip its read; otherwise the count
    // would be 2.
    EXPECT_EQ(provider->get_record().get_read_count(), 1u);
    EXPECT_EQ(held_runs(*scratch, a), (std::vector<bool>{true, false}));
}

// Loads the entry that it reads for, as only a reader stacked over the
// scratch's own readers does.
class looping_reader final : public image_reader {
public:
    looping_reader(std::shared_ptr<image_scratch_entry> entry, std::shared_ptr<image_reader> file)
        : entry_(std::move(entry)), file_(std::move(file)) {}
    image_descriptor const& get_descriptor() const override { return file_->get_descriptor(); }
    image_metadata const& get_metadata() const override { return file_->get_metadata(); }
    // Ignores the destination it should fill and asks the entry to load the same plan again, from
    // inside the load that called it.
    void read(array_ref, image_transfer_plan const& plan) const override { entry_->load(*file_, plan); }

private:
    std::shared_ptr<image_scratch_entry> entry_;
    std::shared_ptr<image_reader> file_;
};

TEST_F(scratch_files, refuses_a_reader_that_loads_through_the_entry_it_fills) {
    std::string const a = source("a.rawtest", {4, 2, 2}, 4);
    auto const files = testing::make_raw_file_provider();
    std::shared_ptr<image_scratch> const scratch =
        create_host_image_scratch(make_grouping({whole(a)}), *files, 2, 4096);
    looping_reader const looping(scratch->find(a), files->acquire(a));
    // A load that waited here for a lock its own thread holds would not end, so the test runs
    // under the time limit.
    testing::run_within(testing::time_limit, [&] {
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { scratch->find(a)->load(looping, make_image_plan(2, 2, {{0, 0}})); }),
                  "indexed_image_scratch_entry::load: The reader reads through the entry that it loads.");
    });
    // A refused load must leave no flag, because the values of the run were not read.
    EXPECT_EQ(held_runs(*scratch, a), (std::vector<bool>{false, false}));
    // The entry's lock was released: the run still loads.
    scratch->find(a)->load(*files->acquire(a), make_image_plan(2, 2, {{0, 0}}));
    EXPECT_EQ(held_runs(*scratch, a), (std::vector<bool>{true, false}));
}

TEST_F(scratch_files, loads_through_the_file_when_its_own_scratch_reader_is_what_the_load_reads) {
    std::string const a = source("a.rawtest", {4, 2, 2}, 4);
    auto const backing = std::make_shared<recording_provider>();
    std::shared_ptr<image_scratch> const scratch =
        create_host_image_scratch(make_grouping({whole(a)}), *backing, 2, 4096);
    // The reader acquired here looks into the same scratch first, so passing it to load asks the
    // entry to fill itself. Unlike the looping reader above, which is refused, this one is
    // recognized and the load reads from the backing file.
    auto const through_scratch = std::make_shared<scratch_image_reader_provider>(backing, scratch);
    testing::run_within(testing::time_limit, [&] {
        // Images 0 and 2 lie in different runs of two, so the load fills all four slots.
        scratch->find(a)->load(*through_scratch->acquire(a), make_image_plan(2, 2, {{0, 0}, {2, 2}}));
    });
    EXPECT_EQ(held_runs(*scratch, a), (std::vector<bool>{true, true}));
    // One read per run. The count has to stay at 2 after all four images are verified, which shows
    // that they came from the slots.
    EXPECT_EQ(backing->get_record().get_read_count(a), 2u);
    verify_all(*through_scratch, a, 4);
    EXPECT_EQ(backing->get_record().get_read_count(a), 2u);
}

TEST_F(scratch_files, created_over_an_earlier_scratch_holds_nothing_of_it) {
    std::string const a = source("a.rawtest", {4, 2, 2}, 5);
    auto const files = testing::make_raw_file_provider();
    auto const grouping = make_grouping({whole(a)});
    // The storage is made exactly as large as the layout: 8 identity bytes, four flags and four
    // images of 16 bytes, 104 in all.
    std::uint64_t const used = plan_image_scratch_layout(grouping, *files, 1, 4096).get_used();
    auto const storage = create_host_image_scratch_storage(used);
    {
        // The storage is shared and outlives this scratch, so what the scratch wrote is there for
        // the ones that follow.
        indexed_image_scratch first(grouping, *files, storage, 1, image_scratch_open_mode::create);
        first.find(a)->load(*files->acquire(a), make_image_plan(2, 2, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
        EXPECT_EQ(held_runs(first, a), (std::vector<bool>(4, true)));
    }
    // The order matters: open has to come first and find the four runs, because create then clears
    // the flags for whoever comes later.
    for (image_scratch_open_mode const mode : {image_scratch_open_mode::open, image_scratch_open_mode::create}) {
        indexed_image_scratch again(grouping, *files, storage, 1, mode);
        bool const open = mode == image_scratch_open_mode::open;
        EXPECT_EQ(held_runs(again, a), (std::vector<bool>(4, open))) << "open " << open;
    }
    std::uint64_t flags[4];
    // Looks at the storage itself, past the identity word. The flags have to be cleared there and
    // not just in the memory of the entry, or a later open would take them up again.
    std::memcpy(flags, storage->get_data() + 8, sizeof flags);
    for (std::uint64_t const flag : flags) EXPECT_EQ(flag, 0u);
}

TEST_F(scratch_files, reopened_in_a_file_serves_what_it_held_and_reloads_only_changed_sources) {
    std::string const a = source("a.rawtest", {6, 3, 3}, 6);
    std::string const b = source("b.rawtest", {5, 3, 3}, 7);
    // A fixed time in the past makes the later change of it certain to be a different one.
    set_modification_time(a, 1600000000);
    set_modification_time(b, 1600000000);
    std::string const path = path_of("scratch.file");
    auto const grouping = make_grouping({whole(a), image_location(b, 0), image_location(b, 2), image_location(b, 4)});
    log_capture log;

    // Each call is one opening: it creates the scratch anew over the same file with a fresh read
    // counter, and lets go of it at the end. The expected numbers are thus the reads of that
    // opening alone.
    auto const open_and_read = [&](std::size_t expected_a_reads, std::size_t expected_b_reads) {
        auto const backing = std::make_shared<recording_provider>();
        std::shared_ptr<image_scratch> const scratch =
            create_mapped_file_image_scratch(grouping, *backing, path, 2, 1 << 16);
        scratch_image_reader_provider provider(backing, scratch);
        verify_all(provider, a, 6);
        for (std::uint64_t const i : {0u, 2u, 4u}) {
            image_location const location(b, i);
            EXPECT_EQ(testing::get_values(read(location, provider, numerical_type::float32)), read_directly(location));
        }
        EXPECT_EQ(backing->get_record().get_read_count(a), expected_a_reads);
        EXPECT_EQ(backing->get_record().get_read_count(b), expected_b_reads);
    };
    // The first opening fills everything: six images of a in runs of two take 3 reads, the three
    // selected images of b take 2. The second finds all of it held. A new time on a then costs a
    // its 3 reads and b none, and the last opening shows that the reloaded runs carry the new
    // stamp.
    open_and_read(3, 2);
    open_and_read(0, 0);
    set_modification_time(a, 1600000100);
    open_and_read(3, 0);
    open_and_read(0, 0);
    // The locations and extents stay the same, so each opening finds its own layout, and there is
    // nothing to warn about.
    EXPECT_TRUE(log.get_lines().empty());
}

TEST_F(scratch_files, reopened_in_a_file_reloads_a_source_rewritten_under_its_old_last_write_time) {
    // A rewrite that leaves the last-write time where it was in whole
    // seconds: within the same second, and put back as cp -p does.
    struct case_ {
        char const* name;
        timespec rewritten;
    };
    // The first row differs from the time written below in its nanoseconds only. In the second the
    // time is equal to the nanosecond, so the stamp has to rest on something besides the
    // last-write time.
    case_ const cases[] = {
        {"within the same second", {1600000000, 700000000}},
        {"old time given back", {1600000000, 250000000}},
    };
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const a = source("a.rawtest", {4, 3, 3}, 20);
        std::string const path = path_of("scratch.file");
        // The scratch file of the case before would hold runs already, so each case starts without
        // one.
        std::filesystem::remove(path);
        auto const grouping = make_grouping({whole(a)});
        timespec const written[2] = {{1600000000, 250000000}, {1600000000, 250000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), written, 0), 0);
        {
            auto const files = testing::make_raw_file_provider();
            auto const scratch = create_mapped_file_image_scratch(grouping, *files, path, 2, 4096);
            scratch_image_reader_provider provider(files, scratch);
            verify_all(provider, a, 4);
            EXPECT_EQ(held_runs(*scratch, a), (std::vector<bool>{true, true}));
        }
        // The new stack has the same extents and another seed, so the layout and its identity stay
        // the same. Only the stamps can tell that the held values are out of date.
        testing::write_source_stack(a, {4, 3, 3}, 21);
        timespec const rewritten[2] = {c.rewritten, c.rewritten};
        ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), rewritten, 0), 0);

        auto const backing = std::make_shared<recording_provider>();
        auto const scratch = create_mapped_file_image_scratch(grouping, *backing, path, 2, 4096);
        // Checked before anything is read, since verify_all would load the runs and flag them
        // again.
        EXPECT_EQ(held_runs(*scratch, a), (std::vector<bool>{false, false}));
        scratch_image_reader_provider provider(backing, scratch);
        verify_all(provider, a, 4);
        // Four images in runs of two: both runs were read again, each once.
        EXPECT_EQ(backing->get_record().get_read_count(a), 2u);
    }
}

TEST_F(scratch_files, in_a_file_the_caller_names_refuses_a_link_and_leaves_what_it_leads_to_alone) {
    // A link to the source itself, and one to a scratch file elsewhere.
    std::string const a = source("a.rawtest", {4, 2, 2}, 22);
    // The bytes are kept to show afterwards that nothing was written through the link.
    bytes_t const source_bytes = testing::read_file_bytes(a);
    testing::temporary_directory elsewhere;
    std::string const target = elsewhere.path_of("scratch.file");
    auto const grouping = make_grouping({whole(a)});
    auto const files = testing::make_raw_file_provider();
    // The scratch itself is dropped at once; what stays is a valid scratch file of this very
    // layout. A link to it is still refused, so the refusal doesn't depend on the content.
    create_mapped_file_image_scratch(grouping, *files, target, 1, 4096);
    bytes_t const scratch_bytes = testing::read_file_bytes(target);
    for (std::string const& linked : {a, target}) {
        std::string const link = path_of("scratch.link");
        // Removes the link of the previous round and not the file it leads to; in the first round
        // there is nothing to remove.
        std::filesystem::remove(link);
        std::filesystem::create_symlink(linked, link);
        EXPECT_EQ(message_of<image_file_error>(
                      [&] { create_mapped_file_image_scratch(grouping, *files, link, 1, 4096); }),
                  link + ": create_mapped_file_image_scratch_storage: The path names something other than a regular "
                         "file.");
        // The link is also not replaced by a regular file.
        EXPECT_TRUE(std::filesystem::is_symlink(link));
    }
    EXPECT_EQ(testing::read_file_bytes(a), source_bytes);
    EXPECT_EQ(testing::read_file_bytes(target), scratch_bytes);
    verify_all(*files, a, 4);
}

TEST_F(scratch_files, warns_once_when_it_overwrites_a_file_that_held_other_images) {
    std::string const a = source("a.rawtest", {4, 2, 2}, 8);
    std::string const b = source("b.rawtest", {4, 2, 2}, 9);
    auto const files = testing::make_raw_file_provider();
    std::string const path = path_of("scratch.file");
    {
        log_capture log;
        auto const scratch = create_mapped_file_image_scratch(make_grouping({whole(a)}), *files, path, 1, 4096);
        // Loading an image puts more than zeros into the values and flags of the file, for the
        // next scratch to come upon.
        scratch->find(a)->load(*files->acquire(a), make_image_plan(2, 2, {{0, 0}}));
        EXPECT_TRUE(log.get_lines().empty());
    }
    {
        log_capture log;
        // Both sources have the same extents and so need the same size. The key is the only
        // difference, and it is part of the identity.
        auto const scratch = create_mapped_file_image_scratch(make_grouping({whole(b)}), *files, path, 1, 4096);
        std::vector<std::string> const lines = log.get_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, 8), "warning|");
        // The message is what follows the last '|' of the line, which takes for granted that the
        // path contains no '|'.
        EXPECT_EQ(
            lines[0].substr(lines[0].rfind('|') + 1),
            "The scratch file " + path + " holds something other than the images it is asked for, and is overwritten.");
        // The flag that was set for an image of a must not count for b, whose flags lie at the
        // same bytes.
        EXPECT_EQ(held_runs(*scratch, b), (std::vector<bool>(4, false)));
    }
    // An all-zero file held nothing: nothing to warn of.
    std::string const zeros = path_of("zeros.file");
    // The file is larger than the 104 bytes the scratch needs, so its size alone doesn't count as
    // content.
    testing::write_file_bytes(zeros, bytes_t(200, 0));
    log_capture log;
    create_mapped_file_image_scratch(make_grouping({whole(b)}), *files, zeros, 1, 4096);
    EXPECT_TRUE(log.get_lines().empty());
}

TEST_F(scratch_files, reopening_a_file_cut_short_holds_none_of_its_runs) {
    std::string const a = source("a.rawtest", {4, 4, 4}, 10);
    auto const files = testing::make_raw_file_provider();
    auto const grouping = make_grouping({whole(a)});
    std::string const path = path_of("scratch.file");
    {
        auto const scratch = create_mapped_file_image_scratch(grouping, *files, path, 1, 4096);
        scratch->find(a)->load(*files->acquire(a), make_image_plan(4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
    }
    // The identity word and every flag survive, the values of two images
    // do not.
    std::uintmax_t const full = std::filesystem::file_size(path);
    // The full file has 8 + 32 + 256 = 296 bytes, and 168 remain: the identity, the four flags and
    // the values of images 0 and 1.
    std::filesystem::resize_file(path, full - 2 * 64);
    auto const backing = std::make_shared<recording_provider>();
    std::shared_ptr<image_scratch> const scratch = create_mapped_file_image_scratch(grouping, *backing, path, 1, 4096);
    // None of the runs counts, not even those of images 0 and 1, whose values are still there. A
    // surviving flag says nothing about values that were cut off, which would come back as zeros
    // when the file grows again.
    EXPECT_EQ(held_runs(*scratch, a), (std::vector<bool>(4, false)));
    scratch_image_reader_provider provider(backing, scratch);
    verify_all(provider, a, 4);
    // All four runs were read anew, one read each.
    EXPECT_EQ(backing->get_record().get_read_count(), 4u);
}

TEST_F(scratch_files, in_a_directory_that_can_not_make_room_holds_what_fits_in_the_room_left) {
    std::string const a = source("a.rawtest", {8, 16, 16}, 12);
    std::string const folder = path_of("scratch");
    std::filesystem::create_directory(folder);
    // The name has the extension of the scratch files in this folder, so it counts toward the size
    // the folder may reach. Being immutable, it can't be deleted to make room.
    std::string const stuck = folder + "/0000000000000001.nurvel-scratch";
    testing::write_file_bytes(stuck, bytes_t(5000, 1));
    testing::immutable_file guard(stuck);
    if (!guard.is_set()) GTEST_SKIP() << "files can't be made immutable here";

    // Whole, the file takes 8 + 4 * 8 + 8 * 1024 bytes; in the 5000 left,
    // four images fit.
    auto const backing = std::make_shared<recording_provider>();
    // Five images would need 8 + 3 * 8 + 5120 = 5152 bytes, too many for the 5000 left. Four need
    // 8 + 2 * 8 + 4096 = 4120, which is the size checked below.
    std::shared_ptr<image_scratch> const scratch =
        create_directory_image_scratch(make_grouping({whole(a)}), *backing, folder, 2, 10000);
    EXPECT_EQ(entry_of(*scratch, a)->get_run_count(), 2u);
    scratch_image_reader_provider provider(backing, scratch);
    // All eight images can be read, though only four have slots: the others come from the source.
    verify_all(provider, a, 8);
    std::uint64_t total = 0;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".nurvel-scratch" && entry.path() != stuck) total += entry.file_size();
    EXPECT_EQ(total, 4120u);

    // In 5000 bytes, which the file that cannot go fills, nothing fits.
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { create_directory_image_scratch(make_grouping({whole(a)}), *backing, folder, 2, 5000); }),
              nothing_to_hold);
}

// Keys that are no paths: the stamp of their files can't be read.
class aliasing_provider final : public image_reader_provider {
public:
    explicit aliasing_provider(std::string folder) : folder_(std::move(folder)) {}
    std::shared_ptr<image_reader> acquire(std::string const& key) override {
        // Drops everything up to the first colon: "alias:a.rawtest" opens a.rawtest in the folder.
        // A key without a colon is used whole, because npos + 1 is 0.
        return files_->acquire(folder_ + "/" + key.substr(key.find(':') + 1));
    }

private:
    std::string folder_;
    std::shared_ptr<image_reader_provider> files_ = testing::make_raw_file_provider();
};

TEST_F(scratch_files, never_holds_a_run_after_reopening_when_the_file_stamp_can_not_be_read) {
    source("a.rawtest", {2, 2, 2}, 11);
    aliasing_provider provider(directory_.get_path().string());
    auto const grouping = make_grouping({whole("alias:a.rawtest")});
    std::string const path = path_of("scratch.file");
    // Both rounds expect the same. The second opens the file that the first has filled and yet
    // finds no run held.
    for (int opening = 0; opening < 2; ++opening) {
        auto const scratch = create_mapped_file_image_scratch(grouping, provider, path, 1, 4096);
        EXPECT_EQ(held_runs(*scratch, "alias:a.rawtest"), (std::vector<bool>{false, false}));
        scratch->find("alias:a.rawtest")
            ->load(*provider.acquire("alias:a.rawtest"), make_image_plan(2, 2, {{0, 0}, {1, 1}}));
        // Within one opening a loaded run is held even without a stamp; only a later opening can't
        // rely on it.
        EXPECT_EQ(held_runs(*scratch, "alias:a.rawtest"), (std::vector<bool>{true, true}));
    }
    // The flags name no stamp: held by no later opening.
    bytes_t const bytes = testing::read_file_bytes(path);
    // Two images in runs of one have their flags at bytes 8 and 16. The stamp is in the upper 48
    // bits, so these are zero, while the lower 16 may count changes.
    for (std::size_t offset : {8u, 16u}) {
        std::uint64_t flag;
        std::memcpy(&flag, bytes.data() + offset, 8);
        EXPECT_EQ(flag >> 16, 0u) << offset;
    }
}

// Reads the first half of a plan's regions, then fails: a load cut off
// part way, as by a process that dies in it.
class failing_midway_reader final : public image_reader {
public:
    explicit failing_midway_reader(std::shared_ptr<image_reader> file) : file_(std::move(file)) {}
    image_descriptor const& get_descriptor() const override { return file_->get_descriptor(); }
    image_metadata const& get_metadata() const override { return file_->get_metadata(); }
    void read(array_ref destination, image_transfer_plan const& plan) const override {
        image_transfer_plan half(plan.get_shape());
        // The division rounds down: of four regions two are read, of a single one none.
        for (std::uint64_t i = 0; i < plan.get_region_count() / 2; ++i)
            half.add(plan.get_file_offset(i), plan.get_array_offset(i));
        // The first half really reaches the destination before the exception, so the run is left
        // with new values in front and earlier ones behind.
        file_->read(destination, half);
        throw std::runtime_error("cut off");
    }

private:
    std::shared_ptr<image_reader> file_;
};

// Serves every key from one file.
class one_file_provider final : public image_reader_provider {
public:
    explicit one_file_provider(std::string path) : path_(std::move(path)) {}
    // The key is ignored, so a scratch files the values of this path under the name, and the
    // stamp, of another source.
    std::shared_ptr<image_reader> acquire(std::string const&) override { return files_->acquire(path_); }

private:
    std::string path_;
    std::shared_ptr<image_reader_provider> files_ = testing::make_raw_file_provider();
};

// Another scratch over the same file stands for another process that maps
// it: its loads rewrite the runs that the first one reads, between the
// moment the read finds them held and the moment it looks again.
class scratch_rewritten_while_read : public scratch_files {
protected:
    // Also used as the run length, so the whole stack is a single run with a single flag.
    static constexpr std::uint64_t images = 4;

    void SetUp() override {
        a_ = source("a.rawtest", {images, 8, 8}, 30);
        grouping_ = make_grouping({whole(a_)});
        first_ = create_mapped_file_image_scratch(grouping_, *files_, path_, images, 1 << 16);
        entry_ = entry_of(*first_, a_);
        // The run has to be held before a test starts: the copy hook is reached only when a read
        // finds something to copy.
        entry_->load(*files_->acquire(a_), everything());
        ASSERT_EQ(held_runs(*first_, a_), (std::vector<bool>{true}));
    }

    static image_transfer_plan everything() {
        return make_image_plan(8, 8, {{0, 0}, {1, 1}, {2, 2}, {3, 3}});
    }

    // Reads the whole stack through the first scratch, calling the hooks at
    // the first copy; what the destination held just after it is kept.
    std::vector<float> read_with(std::function<void()> const& before, std::function<void()> const& after) {
        // The hooks run inside the read, around the copy out of the slots. The first lets a test
        // rewrite the run after it was found held, the second lets it act before the entry looks
        // at the flag again.
        array target = make_array(make_contiguous_array_descriptor(extents_t{images, 8, 8}, numerical_type::float32));
        int copies = 0;
        entry_->set_copy_hook([&](indexed_image_scratch_entry::copy_point point) {
            bool const first = copies == 0;
            if (point == indexed_image_scratch_entry::copy_point::before) {
                if (first) before();
            } else {
                // Taken before the second hook runs and before the entry can reject the copy, so
                // copied_ shows the raw copy, whatever the final result is.
                if (first) copied_ = testing::get_values(target);
                if (first) after();
                ++copies;
            }
        });
        // The provider falls back to the file for regions the entry gives back, which is how a
        // rejected copy is replaced by good values.
        scratch_image_reader_provider provider(files_, first_);
        provider.acquire(a_)->read(array_ref(target), everything());
        // The hook refers to local variables of this function, so it has to be removed before they
        // go out of scope.
        entry_->set_copy_hook(nullptr);
        return testing::get_values(target);
    }

    // Whether the copy held values of both the given stack and another.
    bool is_mixed(std::vector<float> const& stack) const {
        std::size_t same = 0;
        // Counts the values equal to the given stack. A copy is mixed if some are equal and some
        // are not; none or all of them equal means that the rewrite did not fall into the copy.
        for (std::size_t i = 0; i < copied_.size(); ++i) same += copied_[i] == stack[i] ? 1 : 0;
        return same != 0 && same != copied_.size();
    }

    std::string a_;
    // Can be set here because the base class, which owns the directory, is constructed first.
    std::string const path_ = path_of("scratch.file");
    std::shared_ptr<image_reader_provider> const files_ = testing::make_raw_file_provider();
    image_location_grouping grouping_ = make_grouping({});
    std::shared_ptr<image_scratch> first_;
    std::shared_ptr<indexed_image_scratch_entry> entry_;
    std::vector<float> copied_;
};

TEST_F(scratch_rewritten_while_read, keeps_no_copy_of_a_run_that_a_load_of_a_newer_source_cut_off_part_way) {
    // Read before the file is replaced, to recognize the earlier values in the copy later.
    std::vector<float> const old_values = read_directly(whole(a_));
    // The source is replaced; a scratch opened now stamps its runs anew, and
    // withdraws those of the replaced file.
    std::string const next = path_of("next.rawtest");
    testing::write_source_stack(next, {images, 8, 8}, 31);
    // The rename puts a different file at the path in one step. The reader below is acquired after
    // it and so reads the new stack.
    std::filesystem::rename(next, a_);
    failing_midway_reader const cut_off(files_->acquire(a_));

    std::vector<float> const values = read_with(
        [&] {
            // The key and extents are unchanged, so this scratch has the same layout and may map
            // the file while the first one is using it.
            std::shared_ptr<image_scratch> const second =
                create_mapped_file_image_scratch(grouping_, *files_, path_, images, 1 << 16);
            EXPECT_THROW(second->find(a_)->load(cut_off, everything()), std::runtime_error);
        },
        [] {});
    // Makes sure the case was reached at all; without a mixed copy the check of the values would
    // pass for the wrong reason.
    EXPECT_TRUE(is_mixed(old_values)) << "the copy was not made while the run was half rewritten";
    // The result is the new stack throughout, with none of the mixed copy left in it.
    EXPECT_EQ(values, read_directly(whole(a_)));
    // The first scratch no longer loads the file it was opened for, which
    // has changed: it read the stack from the file.
    EXPECT_EQ(held_runs(*first_, a_), (std::vector<bool>{false}));
}

TEST_F(scratch_rewritten_while_read, keeps_no_copy_made_across_two_loads_that_leave_the_flag_naming_its_stamp_again) {
    std::vector<float> const values_of_a = read_directly(whole(a_));
    // A scratch that takes the run over under the same stamp, with other
    // values, and is cut off half way; then the first scratch loads the run
    // whole again. The flag names the same stamp before and after.
    std::string const b = source("b.rawtest", {images, 8, 8}, 32);
    // b has the extents of a, so a scratch over its values gets the same layout. The key is still
    // a, and so is the stamp.
    one_file_provider other_values(b);
    // The size has to match the file in use, because one of another size would be refused.
    std::uint64_t const used = plan_image_scratch_layout(grouping_, *files_, images, 1 << 16).get_used();
    std::vector<float> const values = read_with(
        [&] {
            // The create mode clears the flags, so the run isn't held any longer and the load
            // below really rewrites it. The cut-off load then leaves images 0 and 1 with values of
            // b and images 2 and 3 with those of a.
            indexed_image_scratch cleared(grouping_, other_values, create_mapped_file_image_scratch_storage(path_, used),
                                          images, image_scratch_open_mode::create);
            failing_midway_reader const cut_off(other_values.acquire(a_));
            EXPECT_THROW(cleared.find(a_)->load(cut_off, everything()), std::runtime_error);
        },
        [&] { entry_->load(*files_->acquire(a_), everything()); });
    EXPECT_TRUE(is_mixed(values_of_a)) << "the copy was not made while the run was half rewritten";
    // The stamp alone would look unchanged to the read. The lower 16 bits of the flag, which count
    // its changes, are what tells it that the run was rewritten in between.
    EXPECT_EQ(values, values_of_a);
    EXPECT_EQ(held_runs(*first_, a_), (std::vector<bool>{true}));
}

TEST_F(scratch_files, a_scratch_file_in_use_serves_its_own_layout_and_refuses_another) {
    std::string const a = source("a.rawtest", {4, 2, 2}, 33);
    std::string const b = source("b.rawtest", {4, 2, 2}, 34);
    auto const files = testing::make_raw_file_provider();
    std::string const path = path_of("scratch.file");
    std::shared_ptr<image_scratch> const first = create_mapped_file_image_scratch(make_grouping({whole(a)}), *files, path, 1, 4096);
    // Two of four runs are loaded, so a shared layout shows as a pattern that an empty or a full
    // scratch would not give.
    first->find(a)->load(*files->acquire(a), make_image_plan(2, 2, {{0, 0}, {1, 1}}));

    // The same layout shares the runs held.
    auto const again = create_mapped_file_image_scratch(make_grouping({whole(a)}), *files, path, 1, 4096);
    EXPECT_EQ(held_runs(*again, a), (std::vector<bool>{true, true, false, false}));
    // Another layout, of the same size or not, would write where the runs
    // of this one lie.
    std::string const in_use =
        path + ": create_mapped_file_image_scratch_storage: The file is in use by a scratch of another layout.";
    // The first grouping needs the same size under another key; the second takes one image of a
    // and is smaller. Neither may be laid over the runs in use.
    for (auto const& locations : {std::vector<image_location>{whole(b)}, std::vector<image_location>{image_location(a, 1)}})
        EXPECT_EQ(message_of<image_file_error>(
                      [&] { create_mapped_file_image_scratch(make_grouping(locations), *files, path, 1, 4096); }),
                  in_use);
    // The storage refuses a different size by itself, before any layout is involved: the file has
    // 104 bytes, not 24.
    EXPECT_EQ(message_of<image_file_error>([&] { create_mapped_file_image_scratch_storage(path, 24); }), in_use);
    // The refused openings have left the flags as they were.
    EXPECT_EQ(held_runs(*first, a), (std::vector<bool>{true, true, false, false}));
    verify_all(*std::make_shared<scratch_image_reader_provider>(files, first), a, 4);
}

// A source replaced between the plan of a scratch and its opening gives the
// opening another layout than the one the file was opened for: while another
// scratch maps the file, that one is refused rather than laid over its runs.
TEST_F(scratch_files, a_scratch_file_in_use_is_not_laid_out_anew_for_a_source_replaced_as_it_opens) {
    std::string const a = source("a.rawtest", {4, 2, 2}, 41);
    std::string const b = source("b.rawtest", {4, 2, 2}, 42);
    std::string const c = source("c.rawtest", {4, 2, 2}, 43);
    auto const files = testing::make_raw_file_provider();
    std::string const path = path_of("scratch.file");
    auto const grouping = make_grouping({whole(a), whole(b), whole(c)});
    std::shared_ptr<image_scratch> first = create_mapped_file_image_scratch(grouping, *files, path, 1, 4096);
    // b is left out. What matters are the entries around it, above all c, which lies behind b in
    // the file and would be overwritten if b grew.
    for (std::string const& key : {a, c})
        first->find(key)->load(*files->acquire(key), make_image_plan(2, 2, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
    // The first eight bytes are the identity of the layout in use; an opening that laid out the
    // file anew would change them.
    bytes_t const identity_word = [&] {
        bytes_t const bytes = testing::read_file_bytes(path);
        return bytes_t(bytes.begin(), bytes.begin() + 8);
    }();

    {
        // Once the opening has the reader of a, b grows by four images.
        set_image_scratch_stamp_hook([&](std::string const& key) {
            // The plan saw four images in b and the opening now sees eight. The values of b would
            // then reach from byte 168 to 296, over the flags and values of c, which lie from 200
            // to 296.
            if (key == a) testing::write_source_stack(b, {8, 2, 2}, 44);
        });
        // Removes the hook at the end of the block however it is left. The hook refers to local
        // variables and would otherwise also be called by the later openings.
        struct hook_reset {
            ~hook_reset() { set_image_scratch_stamp_hook({}); }
        } const reset;
        // The message comes from the scratch and not from its storage: the file was opened for the
        // planned layout, which matched, and the difference was noticed only afterwards.
        EXPECT_EQ(message_of<image_file_error>(
                      [&] { create_mapped_file_image_scratch(grouping, *files, path, 1, 4096); }),
                  path + ": indexed_image_scratch: The file is in use by a scratch of another layout.");
    }
    bytes_t const bytes = testing::read_file_bytes(path);
    EXPECT_EQ(bytes_t(bytes.begin(), bytes.begin() + 8), identity_word);
    EXPECT_EQ(held_runs(*first, a), (std::vector<bool>{true, true, true, true}));
    // c would be the first to lose its runs to a longer b, so its flags and values are checked
    // along with those of a.
    EXPECT_EQ(held_runs(*first, c), (std::vector<bool>{true, true, true, true}));
    verify_all(*std::make_shared<scratch_image_reader_provider>(files, first), a, 4);
    verify_all(*std::make_shared<scratch_image_reader_provider>(files, first), c, 4);

    // Alone on the file, a scratch lays it out for the sources as they are.
    first.reset();
    // The first scratch no longer maps the file, so it may be laid out anew. That overwrites
    // another layout and is worth one warning.
    log_capture log;
    auto const again = create_mapped_file_image_scratch(grouping, *files, path, 1, 4096);
    EXPECT_EQ(log.get_lines().size(), 1u);
    // b now has eight runs of one image, and none is held in the new layout.
    EXPECT_EQ(held_runs(*again, b), std::vector<bool>(8, false));
    verify_all(*std::make_shared<scratch_image_reader_provider>(files, again), b, 8);
}

// Runs in a directory of its own, so that keys are short relative paths.
class working_directory {
public:
    // The earlier directory is stored before the change, for the destructor to return to. The
    // current directory belongs to the whole process, so no other thread should rely on relative
    // paths meanwhile.
    explicit working_directory(std::filesystem::path const& path) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~working_directory() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

TEST_F(scratch_files, writes_the_scratch_file_format_byte_for_byte) {
    // Keys are part of the identity, so the changing name of a temporary directory would give a
    // different one in each run.
    working_directory const here(directory_.get_path());
    std::vector<std::uint16_t> a_values(12);
    for (std::uint16_t i = 0; i < 12; ++i) a_values[i] = static_cast<std::uint16_t>(i + 1);
    testing::write_raw_test_file("a.rawtest", image_descriptor(extents_t{3, 2, 2}, 2, numerical_type::uint16),
                                 std::as_bytes(std::span<std::uint16_t const>(a_values)));
    std::vector<std::uint8_t> b_values(9);
    for (std::uint8_t i = 0; i < 9; ++i) b_values[i] = static_cast<std::uint8_t>(0xa0 + i);
    testing::write_raw_test_file("b.rawtest", image_descriptor(extents_t{3, 3}, 1, numerical_type::uint8),
                                 std::as_bytes(std::span<std::uint8_t const>(b_values)));
    set_modification_time("a.rawtest", 1700000000);
    set_modification_time("b.rawtest", 1700000001);

    auto const files = testing::make_raw_file_provider();
    // The indices of a are given as 2, 0, but its slots are in ascending order: image 0 first,
    // then image 2.
    auto const grouping =
        make_grouping({image_location("a.rawtest", 2), image_location("a.rawtest", 0), whole("b.rawtest")});
    {
        std::shared_ptr<image_scratch> const scratch =
            create_mapped_file_image_scratch(grouping, *files, "golden.scratch", 2, 4096);
        scratch_image_reader_provider provider(files, scratch);
        // Reading loads the runs. Image 0 brings in image 2 as well, since both slots share a run,
        // and so the flag of a goes through only one load.
        for (std::uint64_t const i : {0u, 2u}) read(image_location("a.rawtest", i), provider, numerical_type::uint16);
        read(whole("b.rawtest"), provider, numerical_type::uint8);
    }
    // The run flags hold the stamps of the files' states, which name their
    // inodes and status-change times and so differ from run to run, in all
    // but their lower 16 bits, which count the flag's changes: two for one
    // load, taken over and then given the stamp.
    std::uint64_t const a_stamp = get_image_scratch_file_stamp("a.rawtest");
    std::uint64_t const b_stamp = get_image_scratch_file_stamp("b.rawtest");
    ASSERT_NE(a_stamp, 0u);
    ASSERT_NE(b_stamp, 0u);
    // With equal stamps, a flag written for the wrong file would go unnoticed in the comparison.
    ASSERT_NE(a_stamp, b_stamp);
    bytes_t const golden = {
        // identity
        0x6e, 0x2e, 0x7f, 0x80, 0xa3, 0x0c, 0x11, 0x1b,
        // a.rawtest: one run flag at 8, of its stamp (below)
        0, 0, 0, 0, 0, 0, 0, 0,
        // a.rawtest: images 0 and 2 at 16, uint16 little-endian
        0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x09, 0x00, 0x0a, 0x00, 0x0b, 0x00, 0x0c, 0x00,
        // b.rawtest: two run flags at 32, each of its stamp
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        // b.rawtest: images 0 to 2 at 48
        0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
    bytes_t expected = golden;
    // The lower 16 bits of the stamp give way to the count of changes: a stamp that ends in 0xabcd
    // is stored with 0x0002 in their place.
    std::uint64_t const a_flag = (a_stamp & ~std::uint64_t{0xffff}) | 2;
    std::uint64_t const b_flag = (b_stamp & ~std::uint64_t{0xffff}) | 2;
    std::memcpy(expected.data() + 8, &a_flag, 8);
    std::memcpy(expected.data() + 32, &b_flag, 8);
    std::memcpy(expected.data() + 40, &b_flag, 8);
    // Compares the length too. The file ends right after the last value, 48 + 9 = 57 bytes, with
    // no padding.
    EXPECT_EQ(testing::read_file_bytes("golden.scratch"), expected);

    // The identity is FNV-1a-64 of the stated inputs, least significant byte first.
    bytes_t input;
    // The cast keeps the lowest 8 bits of the shifted value, so the least significant byte comes
    // first on any machine.
    auto const word = [&](std::uint64_t value) {
        for (int i = 0; i < 8; ++i) input.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    auto const text = [&](std::string const& value) {
        word(value.size());
        input.insert(input.end(), value.begin(), value.end());
    };
    // The run length opens the input, ahead of the files.
    word(2);
    text("a.rawtest");
    // After the first word come the rank 3, the extents 3, 2, 2, the slot count 2 and the indices
    // 0 and 2. For b they are the rank 2, the extents 3, 3, the slot count 3 and the indices 0, 1,
    // 2.
    for (std::uint64_t const value : {4, 3, 3, 2, 2, 2, 0, 2}) word(value);
    text("b.rawtest");
    for (std::uint64_t const value : {2, 2, 3, 3, 3, 0, 1, 2}) word(value);
    std::uint64_t identity = 0xcbf29ce484222325ULL;
    for (unsigned char const byte : input) identity = (identity ^ byte) * 0x100000001b3ULL;
    std::uint64_t stored;
    std::memcpy(&stored, golden.data(), 8);
    // The file was already compared with the literal bytes; this ties those bytes to the formula,
    // so neither can change alone.
    EXPECT_EQ(stored, identity);
}

}  // namespace
}  // namespace nurvel
