/*
 * Checks image readers that answer from a scratch and fall back to the file, and the prefetch that
 * fills such a scratch ahead of the reads. Most tests write small stacks of images, build a host
 * scratch over some of them, read through a scratch provider and compare the values with a direct
 * read. A recording provider behind the scratch shows which backing reads were made, which tells
 * loaded runs, served images and direct reads apart. Executors that hold their tasks, run them on
 * threads or work with a provider that fails cover the order and completion of a prefetch.
 */
#include <nurvel/caching_image_reader_provider.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/indexed_image_scratch.hpp>
#include <nurvel/scratch_image_reader_provider.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/executor_test_support.hpp"
#include "scratch/indexed_image_scratch_entry.hpp"
#include "support/scratch_test_support.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;
using offsets_t = std::vector<std::uint64_t>;
using testing::make_grouping;
using testing::message_of;
using testing::read_directly;
using testing::recorded_read;
using testing::recording_provider;
using testing::whole;

// Regions of single images of a stack of (rows, columns) images; file image
// i goes to array image i - first.
image_transfer_plan make_image_plan(std::uint64_t rows, std::uint64_t columns, std::uint64_t first,
                                    std::uint64_t count) {
    image_transfer_plan plan(image_transfer_shape({rows, columns}, 3, 3));
    for (std::uint64_t i = first; i < first + count; ++i) {
        // The rows and columns of the region are the last two axes, so the leading offset picks
        // the image. With first 2 and count 2, file images 2 and 3 go to array images 0 and 1.
        std::uint64_t const file_offset[] = {i, 0, 0};
        std::uint64_t const array_offset[] = {i - first, 0, 0};
        plan.add(file_offset, array_offset);
    }
    return plan;
}

// The tests fill the target with a known value, mostly -1, so that places a read left alone can be
// told from those it wrote.
array make_float_array(extents_t const& extents, float fill) {
    array result = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    // The number of values is the product of the extents, 60 for {10, 3, 2}. The plain fill below
    // relies on the array being contiguous.
    std::uint64_t count = 1;
    for (std::uint64_t const extent : extents) count *= extent;
    std::fill_n(reinterpret_cast<float*>(result.get_data()), count, fill);
    return result;
}

// Images first to first + count - 1 of the file, as a direct read gives them.
std::vector<float> expected_images(std::string const& key, std::uint64_t first, std::uint64_t count) {
    // One image after another in file order, the layout of an array whose first axis counts the
    // images, so the result compares directly with the values of a target.
    std::vector<float> expected;
    for (std::uint64_t i = first; i < first + count; ++i) {
        auto const values = read_directly(image_location(key, i));
        expected.insert(expected.end(), values.begin(), values.end());
    }
    return expected;
}

// One inner list per backing read, holding the leading file offset of its regions. {{0, 1}, {2,
// 3}} means two reads of two images each, in the order they were recorded.
std::vector<offsets_t> offsets_of(std::vector<recorded_read> const& reads) {
    std::vector<offsets_t> offsets;
    for (recorded_read const& read : reads) offsets.push_back(read.first_offsets);
    return offsets;
}

// The key must be one the scratch holds and the scratch must hand out indexed entries: the cast is
// not checked, and a null entry would be dereferenced.
bool all_held(image_scratch& scratch, std::string const& key) {
    auto const entry = std::static_pointer_cast<indexed_image_scratch_entry>(scratch.find(key));
    for (std::uint64_t run = 0; run < entry->get_run_count(); ++run)
        if (!entry->is_held(run)) return false;
    return true;
}

// Holds tasks until the test runs them.
class deferred_executor final : public executor {
public:
    // Nothing runs here. The task waits with its notifier, so a test can look at the state between
    // submission and completion.
    void submit(std::unique_ptr<task> work, std::shared_ptr<completion_notifier> notifier) override {
        jobs.emplace_back(std::move(work), std::move(notifier));
    }
    // Runs the oldest task on the calling thread; there must be one waiting. An exception of the
    // task does not leave this function but goes to the notifier, which gets a null pointer on
    // success.
    void run_next() {
        auto job = std::move(jobs.front());
        // Taken off the list before it runs, so that jobs holds only tasks that have not started.
        jobs.erase(jobs.begin());
        std::exception_ptr error;
        try {
            job.first->run();
        } catch (...) {
            error = std::current_exception();
        }
        job.second->notify_done(error);
    }
    std::vector<std::pair<std::unique_ptr<task>, std::shared_ptr<completion_notifier>>> jobs;
};

// Gives each test a fresh directory for its source files, which lasts until the test is over.
class scratch_provider_files : public ::testing::Test {
protected:
    // Writes a stack of images that depends on the seed. The path returned doubles as the key
    // under which providers and scratches know the file.
    std::string source(std::string const& name, extents_t const& extents, std::uint64_t seed) {
        std::string const path = directory_.path_of(name);
        testing::write_source_stack(path, extents, seed);
        return path;
    }

    testing::temporary_directory directory_;
};

// The first check passes null for both arguments, and the message has to be the one about the
// provider, which fixes the order of the two checks.
TEST_F(scratch_provider_files, refuses_a_null_backing_provider_before_a_null_scratch) {
    auto const files = testing::make_raw_file_provider();
    std::string const a = source("a.rawtest", {2, 2, 2}, 1);
    std::shared_ptr<image_scratch> const scratch =
        create_host_image_scratch(make_grouping({whole(a)}), *files, 1, 4096);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { scratch_image_reader_provider(nullptr, nullptr); }),
              "scratch_image_reader_provider: The backing provider must not be null.");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { scratch_image_reader_provider(nullptr, scratch); }),
              "scratch_image_reader_provider: The backing provider must not be null.");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { scratch_image_reader_provider(files, nullptr); }),
              "scratch_image_reader_provider: The scratch must not be null.");
}

TEST_F(scratch_provider_files, wraps_the_readers_of_held_keys_and_hands_out_the_others_as_they_are) {
    std::string const a = source("a.rawtest", {3, 2, 2}, 2);
    std::string const b = source("b.rawtest", {3, 2, 2}, 3);
    // The cache hands out the same reader for a key again, which is what makes the comparisons of
    // pointers below meaningful.
    auto const cache = std::make_shared<caching_image_reader_provider>(testing::make_raw_file_provider(), 4);
    std::shared_ptr<image_scratch> const scratch =
        create_host_image_scratch(make_grouping({whole(a)}), *cache, 1, 4096);
    scratch_image_reader_provider provider(cache, scratch);
    auto const wrapped = provider.acquire(a);
    // File a is in the scratch, so its reader is a wrapper, yet descriptor and metadata are the
    // very objects of the reader beneath. File b is not, and its reader comes back unwrapped.
    EXPECT_NE(wrapped, cache->acquire(a));
    EXPECT_EQ(&wrapped->get_descriptor(), &cache->acquire(a)->get_descriptor());
    EXPECT_EQ(&wrapped->get_metadata(), &cache->acquire(a)->get_metadata());
    EXPECT_EQ(provider.acquire(b), cache->acquire(b));
    EXPECT_EQ(provider.get_scratch(), scratch);
    EXPECT_EQ(provider.get_backing_provider(), cache);
}

// The scratch covers images 0 to 4 in runs of two, so the last run has image 4 alone. The first
// read loads the three runs and then takes images 5 to 9 from the file in a single read.
TEST_F(scratch_provider_files, serves_held_images_loads_missing_runs_and_reads_the_rest_directly) {
    std::string const a = source("a.rawtest", {10, 3, 2}, 4);
    auto const backing = std::make_shared<recording_provider>();
    std::vector<image_location> locations;
    for (std::uint64_t i = 0; i < 5; ++i) locations.emplace_back(a, i);
    std::shared_ptr<image_scratch> const scratch =
        create_host_image_scratch(make_grouping(locations), *backing, 2, 4096);
    scratch_image_reader_provider provider(backing, scratch);
    auto const reader = provider.acquire(a);
    auto& record = backing->get_record();

    array target = make_float_array({10, 3, 2}, -1.0f);
    reader->read(array_ref(target), make_image_plan(3, 2, 0, 10));
    EXPECT_EQ(testing::get_values(target), expected_images(a, 0, 10));
    EXPECT_EQ(offsets_of(record.get_reads()), (std::vector<offsets_t>{{0, 1}, {2, 3}, {4}, {5, 6, 7, 8, 9}}));

    // With the record emptied, the second read shows what the scratch saves: only the images it
    // does not cover are read again.
    record.clear();
    target = make_float_array({10, 3, 2}, -1.0f);
    reader->read(array_ref(target), make_image_plan(3, 2, 0, 10));
    EXPECT_EQ(testing::get_values(target), expected_images(a, 0, 10));
    EXPECT_EQ(offsets_of(record.get_reads()), (std::vector<offsets_t>{{5, 6, 7, 8, 9}}));
}

// One scratch reader read from several threads at once, each thread its
// images in another order, while the scratch loads the runs it lacks: every
// read gets what a direct read gives, and the scratch ends holding its runs.
TEST_F(scratch_provider_files, reads_of_one_reader_on_several_threads_get_what_direct_reads_give) {
    std::string const a = source("a.rawtest", {12, 3, 2}, 9);
    auto const backing = std::make_shared<recording_provider>();
    // Only 8 of the 12 images belong to the scratch, so the threads mix served images, loading
    // runs and direct reads.
    std::vector<image_location> locations;
    for (std::uint64_t i = 0; i < 8; ++i) locations.emplace_back(a, i);
    std::shared_ptr<image_scratch> const scratch =
        create_host_image_scratch(make_grouping(locations), *backing, 2, 4096);
    scratch_image_reader_provider provider(backing, scratch);
    auto const reader = provider.acquire(a);
    // Worked out before the threads start, which then only read it and need no lock.
    std::vector<std::vector<float>> expected;
    for (std::uint64_t i = 0; i < 12; ++i) expected.push_back(expected_images(a, i, 1));
    // Each thread counts in an element of its own, so the counters need no atomics. They are read
    // only after the threads have been joined.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&, t] {
            for (std::uint64_t round = 0; round < 36; ++round) {
                // The threads start at images 0, 5, 10 and 3 and step by one, so 36 rounds take
                // each of them through the 12 images three times while they are at different
                // places.
                std::uint64_t const image = (t * 5 + round) % 12;
                array target = make_float_array({1, 3, 2}, -1.0f);
                reader->read(array_ref(target), make_image_plan(3, 2, image, 1));
                if (testing::get_values(target) != expected[image]) ++wrong[t];
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
    EXPECT_TRUE(all_held(*scratch, a));
}

// A region is served whole or not at all. This one spans images 4 and 5, of which the scratch
// covers only image 4, so it has to be read from the file as one piece.
TEST_F(scratch_provider_files, reads_a_region_the_scratch_holds_only_part_of_through_the_file) {
    std::string const a = source("a.rawtest", {10, 3, 2}, 5);
    auto const backing = std::make_shared<recording_provider>();
    std::vector<image_location> locations;
    for (std::uint64_t i = 0; i < 5; ++i) locations.emplace_back(a, i);
    std::shared_ptr<image_scratch> const scratch =
        create_host_image_scratch(make_grouping(locations), *backing, 2, 4096);
    scratch_image_reader_provider provider(backing, scratch);
    // The region has three axes here, so the one offset added below stands for both images.
    image_transfer_plan plan(image_transfer_shape({2, 3, 2}, 3, 3));
    plan.add(std::vector<std::uint64_t>{4, 0, 0}, std::vector<std::uint64_t>{0, 0, 0});
    array target = make_float_array({2, 3, 2}, -1.0f);
    provider.acquire(a)->read(array_ref(target), plan);
    EXPECT_EQ(testing::get_values(target), expected_images(a, 4, 2));
    // The run of image 4 was loaded first, yet the region came from the file.
    EXPECT_EQ(offsets_of(backing->get_record().get_reads()), (std::vector<offsets_t>{{4}, {4}}));
}

// A plan is checked as a whole before anything moves. Its first region could be served from memory
// at once, so a check made region by region would already have written image 0 to the target.
TEST_F(scratch_provider_files, moves_no_value_of_a_plan_that_does_not_fit) {
    std::string const a = source("a.rawtest", {4, 2, 2}, 6);
    auto const backing = std::make_shared<recording_provider>();
    std::shared_ptr<image_scratch> const scratch =
        create_host_image_scratch(make_grouping({whole(a)}), *backing, 1, 4096);
    scratch_image_reader_provider provider(backing, scratch);
    auto const reader = provider.acquire(a);
    array held = make_float_array({1, 2, 2}, 0.0f);
    // Loads image 0 into the scratch. The record is then cleared, so that the count at the end
    // covers only the refused plans.
    reader->read(array_ref(held), make_image_plan(2, 2, 0, 1));
    backing->get_record().clear();

    struct case_ {
        char const* what;
        image_transfer_plan plan;
    };
    // Image 0 is held; the second region leaves the file, the array, or has
    // the wrong rank.
    image_transfer_plan beyond_file = make_image_plan(2, 2, 0, 1);
    // The file has images 0 to 3, so image 4 is the first one past its end, while array image 1 is
    // a valid target.
    beyond_file.add(std::vector<std::uint64_t>{4, 0, 0}, std::vector<std::uint64_t>{1, 0, 0});
    image_transfer_plan beyond_array = make_image_plan(2, 2, 0, 1);
    // The target has two images, so array image 2 is just past its end, while file image 1 exists.
    beyond_array.add(std::vector<std::uint64_t>{1, 0, 0}, std::vector<std::uint64_t>{2, 0, 0});
    // The plan addresses an array of two axes, but the target below has three.
    image_transfer_plan other_rank(image_transfer_shape({2, 2}, 3, 2));
    other_rank.add(std::vector<std::uint64_t>{0, 0, 0}, std::vector<std::uint64_t>{0, 0});
    case_ const cases[] = {
        {"beyond the file", beyond_file}, {"beyond the array", beyond_array}, {"array rank", other_rank}};
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.what);
        array target = make_float_array({2, 2, 2}, -1.0f);
        EXPECT_ANY_THROW(reader->read(array_ref(target), c.plan));
        // All 2 * 2 * 2 values still have the fill, so the region that would fit was not moved
        // either.
        EXPECT_EQ(testing::get_values(target), std::vector<float>(8, -1.0f));
    }
    EXPECT_EQ(backing->get_record().get_read_count(), 0u);
    // Holds even for image 0, which the scratch could serve without the file.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { reader->read(array_ref(), make_image_plan(2, 2, 0, 1)); }),
              "The array is not initialized.");
}

TEST_F(scratch_provider_files, prefetches_one_task_per_file_the_scratch_holds) {
    std::string const a = source("a.rawtest", {6, 2, 2}, 7);
    std::string const b = source("b.rawtest", {6, 2, 2}, 8);
    std::string const c = source("c.rawtest", {6, 2, 2}, 9);
    auto const backing = std::make_shared<recording_provider>();
    // Image 5 is the third image of b that is held, so with runs of two it ends up in run 1 by
    // itself.
    auto const held = make_grouping({whole(a), image_location(b, 1), image_location(b, 3), image_location(b, 5)});
    std::shared_ptr<image_scratch> const scratch = create_host_image_scratch(held, *backing, 2, 4096);
    deferred_executor pool;
    auto const done =
        prefetch_scratch_async(*scratch, backing, pool, make_grouping({whole(a), image_location(b, 5), whole(c)}));
    // One task for a and one for b. File c is asked for but not in the scratch, so it gets none.
    ASSERT_EQ(pool.jobs.size(), 2u);
    EXPECT_FALSE(done->is_ready());
    // The first task to finish must not complete the whole prefetch; only the last one does.
    pool.run_next();
    EXPECT_FALSE(done->is_ready());
    pool.run_next();
    EXPECT_TRUE(done->is_ready());
    // Would throw here if one of the tasks had failed, since being ready alone does not tell.
    done->get();
    EXPECT_TRUE(all_held(*scratch, a));
    // b's runs are images 1 and 3, and image 5; only image 5 was asked.
    auto const b_entry = std::static_pointer_cast<indexed_image_scratch_entry>(scratch->find(b));
    EXPECT_FALSE(b_entry->is_held(0));
    EXPECT_TRUE(b_entry->is_held(1));
    // The three runs of a come first, then the one run of b that was asked for. Images 1 and 3 of
    // b were never read.
    EXPECT_EQ(offsets_of(backing->get_record().get_reads()), (std::vector<offsets_t>{{0, 1}, {2, 3}, {4, 5}, {5}}));

    // When the scratch holds none of the files there is nothing to wait for: no task is submitted
    // and the result is ready at once, without run_next.
    deferred_executor idle;
    auto const nothing = prefetch_scratch_async(*scratch, backing, idle, make_grouping({whole(c)}));
    EXPECT_TRUE(idle.jobs.empty());
    EXPECT_TRUE(nothing->is_ready());
}

// Counts the finds a prefetch asks.
class counting_scratch final : public image_scratch {
public:
    // Answers as a scratch that holds nothing. What counts is whether it was asked at all.
    std::shared_ptr<image_scratch_entry> find(std::string const&) override {
        ++finds;
        return nullptr;
    }
    int finds = 0;
};

// No file named a is needed, because the call has to fail before it looks at the scratch or opens
// anything.
TEST_F(scratch_provider_files, refuses_a_null_provider_before_asking_the_scratch) {
    counting_scratch scratch;
    synchronous_executor runner;
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { prefetch_scratch_async(scratch, nullptr, runner, make_grouping({whole("a")})); }),
              "prefetch_scratch_async: The reader provider must not be null.");
    EXPECT_EQ(scratch.finds, 0);
}

// Fails to open one key.
class failing_provider final : public image_reader_provider {
public:
    failing_provider(std::shared_ptr<image_reader_provider> inner, std::string failing)
        : inner_(std::move(inner)), failing_(std::move(failing)) {}
    // The failure comes while the reader is being acquired, before a read could start. Other keys
    // pass straight on to the inner provider.
    std::shared_ptr<image_reader> acquire(std::string const& key) override {
        if (key == failing_) throw std::runtime_error("cannot open " + key);
        return inner_->acquire(key);
    }

private:
    std::shared_ptr<image_reader_provider> inner_;
    std::string failing_;
};

TEST_F(scratch_provider_files, keeps_what_other_files_loaded_when_one_file_fails) {
    std::string const a = source("a.rawtest", {4, 2, 2}, 10);
    std::string const b = source("b.rawtest", {4, 2, 2}, 11);
    auto const files = testing::make_raw_file_provider();
    auto const grouping = make_grouping({whole(a), whole(b)});
    std::shared_ptr<image_scratch> const scratch = create_host_image_scratch(grouping, *files, 2, 4096);
    thread_pool_executor pool(2);
    auto const done = prefetch_scratch_async(*scratch, std::make_shared<failing_provider>(files, a), pool, grouping);
    // The error of a must not be reported before the task of b has ended too; otherwise the check
    // that follows would race with the loading of b. The time limit bounds the wait.
    testing::run_within(testing::time_limit,
                        [&] { EXPECT_EQ(message_of<std::runtime_error>([&] { done->get(); }), "cannot open " + a); });
    EXPECT_TRUE(all_held(*scratch, b));
    // The failed load leaves the run of a marked as not held, so no reader takes its memory for
    // images.
    EXPECT_FALSE(std::static_pointer_cast<indexed_image_scratch_entry>(scratch->find(a))->is_held(0));
}

// Loading an entry through a reader that is served by the same entry would lead back to the run
// being loaded. The prefetch therefore has to get past the scratch provider to the one behind it.
TEST_F(scratch_provider_files, prefetches_through_the_provider_behind_a_reader_of_the_same_scratch) {
    std::string const a = source("a.rawtest", {6, 2, 2}, 12);
    auto const backing = std::make_shared<recording_provider>();
    auto const grouping = make_grouping({whole(a)});
    std::shared_ptr<image_scratch> const scratch = create_host_image_scratch(grouping, *backing, 2, 4096);
    auto const through_scratch = std::make_shared<scratch_image_reader_provider>(backing, scratch);
    thread_pool_executor pool(2);
    testing::run_within(testing::time_limit,
                        [&] { prefetch_scratch_async(*scratch, through_scratch, pool, grouping)->get(); });
    EXPECT_TRUE(all_held(*scratch, a));
    // Six images in runs of two make three reads, so no run was loaded twice on the way.
    EXPECT_EQ(backing->get_record().get_read_count(), 3u);

    // The usual stack, a caching provider over the scratch provider, hides
    // the scratch from the prefetch: its readers see that their own entry
    // is loading and read the file.
    backing->get_record().clear();
    std::shared_ptr<image_scratch> const other = create_host_image_scratch(grouping, *backing, 2, 4096);
    // A new scratch is used, since the first one is already full and would leave nothing to load.
    auto const hidden = std::make_shared<caching_image_reader_provider>(
        std::make_shared<scratch_image_reader_provider>(backing, other), 2);
    testing::run_within(testing::time_limit, [&] { prefetch_scratch_async(*other, hidden, pool, grouping)->get(); });
    EXPECT_TRUE(all_held(*other, a));
    EXPECT_EQ(backing->get_record().get_read_count(), 3u);
    // And serve what was prefetched without the file.
    EXPECT_EQ(testing::get_values(read(whole(a), *hidden, numerical_type::float32)), read_directly(whole(a)));
    // Still the three reads of the prefetch, so the images came from the scratch.
    EXPECT_EQ(backing->get_record().get_read_count(), 3u);
}

// Readers and prefetch compete for the same runs. Whoever comes first loads a run and the others
// must wait for it or use it, without reading the file themselves.
TEST_F(scratch_provider_files, loads_each_run_once_for_many_threads_and_a_prefetch_at_once) {
    constexpr std::uint64_t image_count = 40;
    constexpr std::uint64_t run_length = 3;
    std::string const a = source("a.rawtest", {image_count, 8, 8}, 13);
    // Read directly and not through the recording provider, so these reads do not count at the
    // end.
    std::vector<float> const all = expected_images(a, 0, image_count);
    auto const backing = std::make_shared<recording_provider>();
    auto const grouping = make_grouping({whole(a)});
    std::shared_ptr<image_scratch> const scratch = create_host_image_scratch(grouping, *backing, run_length, 1 << 20);
    scratch_image_reader_provider provider(backing, scratch);
    auto const reader = provider.acquire(a);

    testing::run_within(testing::time_limit, [&] {
        thread_pool_executor pool(4);
        auto const prefetch = prefetch_scratch_async(*scratch, backing, pool, grouping);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                // Seeded with the thread's number, so each thread asks for the same regions in
                // every run of the test; only the interleaving differs.
                std::mt19937 random(t);
                for (int round = 0; round < 50; ++round) {
                    std::uint64_t const count = 1 + random() % 7;
                    // Keeps the last image within the stack: a count of 7 allows a first image of
                    // up to 33, which ends at image 39. Such a request touches three runs.
                    std::uint64_t const first = random() % (image_count - count + 1);
                    array target = make_float_array({count, 8, 8}, -1.0f);
                    // Even rounds ask for the images as separate regions and odd rounds as one
                    // region, which crosses the borders between runs.
                    if (round % 2 == 0) {
                        reader->read(array_ref(target), make_image_plan(8, 8, first, count));
                    } else {
                        // One region over all the images.
                        image_transfer_plan plan(image_transfer_shape({count, 8, 8}, 3, 3));
                        plan.add(std::vector<std::uint64_t>{first, 0, 0}, std::vector<std::uint64_t>{0, 0, 0});
                        reader->read(array_ref(target), plan);
                    }
                    std::vector<float> const values = testing::get_values(target);
                    // An image has 8 * 8 = 64 values, so the images asked for begin at first * 64
                    // in the list of all values.
                    if (!std::equal(values.begin(), values.end(),
                                    all.begin() + static_cast<std::ptrdiff_t>(first * 64)))
                        ++wrong;
                }
            });
        }
        // The threads are joined before the counter is read, and the prefetch is waited for before
        // the pool goes away at the end of the block.
        for (std::thread& thread : threads) thread.join();
        prefetch->get();
        EXPECT_EQ(wrong.load(), 0);
    });

    // One backing read per run, each of a run's images, and no other read.
    std::set<offsets_t> runs;
    for (recorded_read const& read : backing->get_record().get_reads()) runs.insert(read.first_offsets);
    // Rounded up, because the last run is short: (40 + 2) / 3 gives 14, of which the last holds
    // image 39 alone.
    std::uint64_t const run_count = (image_count + run_length - 1) / run_length;
    // As many reads as runs, and as many different reads as runs, together rule out both a run
    // loaded twice and a run left out.
    EXPECT_EQ(backing->get_record().get_read_count(), run_count);
    EXPECT_EQ(runs.size(), run_count);
    EXPECT_TRUE(all_held(*scratch, a));
}

}  // namespace
}  // namespace nurvel
