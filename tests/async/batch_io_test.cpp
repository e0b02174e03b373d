/*
 * Tests the asynchronous batch calls (read_batch_async, read_patches_async and write_batch_async)
 * from the plan they build to the values that reach files and arrays. The first tests pass in a
 * loader and saver that do no I/O and record what they were handed; the later ones run
 * executor-based loaders and savers on real files in a temporary folder. Files are filled with
 * counting values, so a number found in an array tells which file and position it came from, and
 * destinations start out holding a marker, so anything written where it shouldn't be, or left
 * unwritten, shows up. An error in a task surfaces through the returned completion, so those tests
 * call get() on it or take the message from it, while arguments that don't fit throw from the call
 * itself.
 */
#include <nurvel/batch_io.hpp>
#include <nurvel/caching_image_reader_provider.hpp>
#include <nurvel/exceptions.hpp>
#include <nurvel/executor_image_loader.hpp>
#include <nurvel/executor_image_saver.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/file_image_writer_provider.hpp>
#include <nurvel/image_io.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/resource.h>

#include "formats/file_test_support.hpp"
#include "support/child_process.hpp"
#include "support/executor_test_support.hpp"
#include "formats/memory_mapping/placing_image_writer.hpp"
#include "formats/mrc/mrc_format_factories.hpp"
#include "support/loader_test_support.hpp"
#include "support/raw_test_format.hpp"
#include "support/sanitizer_detection.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using testing::deferred_executor;
using testing::extents_t;
using testing::message_of;
using testing::to_vector;

// As the index of a location, this means the location names a file as a whole. Index 0 is
// different: it names the first image of a stack, and gives the plan one more file axis.
constexpr std::uint64_t whole = image_location::no_stack_index;
// Negative and fractional, so it can't equal a value stored by write_counting_file, whose values
// here are whole numbers from 0 up.
constexpr float untouched = -1.5f;

// The product of the extents, for example 48 for {3, 4, 4}. A zero extent gives 0, so the fill
// loop below does nothing for an empty batch; an empty list gives 1.
std::uint64_t count_of(extents_t const& extents) {
    std::uint64_t count = 1;
    for (std::uint64_t const extent : extents) count *= extent;
    return count;
}

// The layout is contiguous, so one linear index covers every element whatever the rank, and tests
// can compute positions by hand in row-major order.
array make_float_array(extents_t const& extents, float fill) {
    array result = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    float* const values = reinterpret_cast<float*>(result.get_data());
    for (std::uint64_t i = 0; i < count_of(extents); ++i) values[i] = fill;
    return result;
}

// Reinterprets the bytes without checking the numerical type, so the array must hold float32. The
// pointer is borrowed and is good for as long as the array's memory lives.
float const* values_of(array const& source) { return reinterpret_cast<float const*>(source.get_data()); }

// The formats the file tests run with: the test-only one, and MRC through
// the library's own selectors.
struct format_case {
    char const* name;
    char const* extension;
    std::shared_ptr<image_file_read_format_selector const> read_selector;
    std::shared_ptr<image_file_write_format_selector const> write_selector;
    // Makes a new format at each call, because the flush-counting format takes ownership of the
    // one it wraps, which the shared selectors above could not give up.
    std::function<std::unique_ptr<image_file_write_format>()> make_write_format;
    // True where the format's writers are the library's own. The batch write test derives its
    // expected flush count from this, since a task puts a whole file in place itself for such
    // writers and leaves the others to the provider.
    bool library_writers = false;
};

// The order matters: the test of threads sharing held readers takes the entry at index 1 and needs
// it to be MRC.
std::vector<format_case> get_format_cases() {
    return {
        {"raw test format", ".rawtest", testing::make_raw_test_read_selector(), testing::make_raw_test_write_selector(),
         [] { return std::make_unique<testing::raw_test_file_write_format>(); }},
        {"MRC", ".mrc", image_file_read_format_selector::get_shared(), image_file_write_format_selector::get_shared(),
         [] { return mrc::make_mrc_file_write_format(); }, true},
    };
}

// Each call makes a new provider around the case's selector, so no provider state carries over
// from one loader to the next.
std::shared_ptr<image_reader_provider> make_file_provider(format_case const& format) {
    return std::make_shared<file_image_reader_provider>(format.read_selector);
}

// A row-major float32 file whose value at linear position p is first + p,
// written by the library.
void write_counting_file(format_case const& format, std::string const& path, extents_t const& extents,
                         std::uint64_t core_rank, float first) {
    array values = make_float_array(extents, 0);
    float* const data = reinterpret_cast<float*>(values.get_data());
    // float32 holds whole numbers exactly up to 16,777,216. The largest value written in these
    // tests is a little above 3,000,000, so the tests can compare for equality without a
    // tolerance.
    for (std::uint64_t p = 0; p < count_of(extents); ++p) data[p] = first + static_cast<float>(p);
    // core_rank says how many trailing extents make up one image. With extents {10, 64, 32} and a
    // core rank of 2 the file is a stack of ten 64 by 32 images.
    write(const_array_ref(values), path, *format.write_selector,
          image_descriptor(extents, core_rank, numerical_type::float32), image_metadata());
}

// What the entry points hand to a loader or saver.
struct handed_over {
    int calls = 0;
    // Kept to compare addresses, which shows that the caller's memory was passed on and not a
    // copy.
    std::byte const* data = nullptr;
    // Also compared by address, to tell the shared strict sanitizer from the shared clipping one.
    image_transfer_sanitizer const* sanitizer = nullptr;
    // Counts distinct files, so locations in the same file count once.
    std::uint64_t file_count = 0;
    // Counts one region per element of the array, however many of them share a file.
    std::uint64_t region_count = 0;
    // The number of axes a region has in its file: those of one element, plus one when the
    // location carries a stack index.
    std::uint64_t file_rank = 0;
};

// Stands in for a real loader: it records its arguments, leaves the array alone and returns a
// completion that waits for nothing, so get() returns at once on the calling thread.
class watching_loader final : public image_loader {
public:
    std::shared_ptr<completion> load(array destination, image_transaction_plan const& plan,
                                     std::shared_ptr<image_transfer_sanitizer const> sanitizer) const override {
        // The right-hand side reads the old call count before the assignment replaces the record,
        // so calls adds up while the other fields describe the latest call.
        seen = {seen.calls + 1,           destination.get_data(),  sanitizer.get(),
                plan.get_file_count(),    plan.get_region_count(), plan.get_shape().get_file_rank()};
        return std::make_shared<counting_completion>(0);
    }
    // Mutable because load is const. Nothing guards it, so the loader has to be called from one
    // thread, as the tests here do.
    mutable handed_over seen;
};

// The counterpart for saving, with the same rules: no I/O, a ready completion, and a record that
// belongs to one thread.
class watching_saver final : public image_saver {
public:
    std::shared_ptr<completion> save(const_array source, image_transaction_plan const& plan,
                                     std::shared_ptr<image_transfer_sanitizer const> sanitizer) const override {
        seen = {seen.calls + 1,        source.get_data(),       sanitizer.get(),
                plan.get_file_count(), plan.get_region_count(), plan.get_shape().get_file_rank()};
        return std::make_shared<counting_completion>(0);
    }
    mutable handed_over seen;
};

// Runs all three entry points against the recording loader and saver and checks that the array's
// memory, the sanitizer and the shape of the plan arrive as expected.
TEST(batch_io, entry_points_hand_their_plan_array_and_sanitizer_on) {
    std::vector<image_location> const locations{{"a", 4}, {"b", 0}, {"a", 1}};
    index_table centres(2);
    centres.add(extents_t{3, 3});
    centres.add(extents_t{9, 9});
    // The raw pointers serve as identities. The checks below hold because get_shared hands out the
    // same object here and inside the entry points.
    image_transfer_sanitizer const* const strict = strict_image_transfer_sanitizer::get_shared().get();
    image_transfer_sanitizer const* const clipping = clipping_image_transfer_sanitizer::get_shared().get();

    watching_loader loader;
    array batch = make_float_array({3, 4, 4}, 0);
    // Taken before the move, since the array is given away in the next call and can't be asked for
    // its address afterwards.
    std::byte const* const batch_data = batch.get_data();
    read_batch_async(loader, std::move(batch), locations)->get();
    EXPECT_EQ(loader.seen.calls, 1);
    EXPECT_EQ(loader.seen.data, batch_data);
    EXPECT_EQ(loader.seen.sanitizer, strict);
    // File "a" is named twice, so the three locations make two files but still three regions.
    EXPECT_EQ(loader.seen.file_count, 2u);
    EXPECT_EQ(loader.seen.region_count, 3u);
    // The locations carry a stack index, so a region has the index axis plus the two axes of a 4
    // by 4 element.
    EXPECT_EQ(loader.seen.file_rank, 3u);

    array patches = make_float_array({2, 5, 5}, 0);
    std::byte const* const patch_data = patches.get_data();
    read_patches_async(loader, std::move(patches), image_location("f", whole), centres)->get();
    EXPECT_EQ(loader.seen.calls, 2);
    EXPECT_EQ(loader.seen.data, patch_data);
    // Patches may reach over the edges of an image, so they go out with the clipping sanitizer,
    // where whole elements use the strict one.
    EXPECT_EQ(loader.seen.sanitizer, clipping);
    EXPECT_EQ(loader.seen.file_count, 1u);
    EXPECT_EQ(loader.seen.region_count, 2u);
    // This location has no stack index, so the file rank is that of the 5 by 5 patch alone.
    EXPECT_EQ(loader.seen.file_rank, 2u);

    watching_saver saver;
    array source = make_float_array({3, 4, 4}, 0);
    // share_const passes a second handle on the same memory, so source stays usable for the
    // address check below.
    write_batch_async(saver, source.share_const(), locations)->get();
    EXPECT_EQ(saver.seen.calls, 1);
    EXPECT_EQ(saver.seen.data, source.get_data());
    EXPECT_EQ(saver.seen.sanitizer, strict);
    EXPECT_EQ(saver.seen.region_count, 3u);
}

// No completion is waited on here: message_of has to catch the exception from the call itself,
// which shows that the arguments are checked before any work is handed out.
TEST(batch_io, arguments_that_do_not_fit_are_refused_on_the_callers_thread_before_the_loader_is_called) {
    watching_loader loader;
    watching_saver saver;
    std::vector<image_location> const three{{"a", whole}, {"b", whole}, {"c", whole}};
    index_table centres(1);
    centres.add(extents_t{4});

    // The leading extent is the batch size, and here it is 4 against three locations.
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  read_batch_async(loader, make_float_array({4, 2}, 0), three);
              }),
              "make_batch_plan: The leading extent of the array is not the number of locations: The array's extents "
              "are 4 by 2, and there are 3 locations.");
    // A default-constructed array has no extents at all, so there is no leading one to compare
    // with the number of locations.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { read_batch_async(loader, array(), three); }),
              "make_batch_plan: The array has no extents, where its leading one is the batch size and the rest are the "
              "shape of one element.");
    // An array of {1, 5, 5} holds patches of rank 2, while the table above was made for centres of
    // rank 1. The single centre does match the leading extent, so the rank is all that is wrong.
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  read_patches_async(loader, make_float_array({1, 5, 5}, 0), image_location("f", whole), centres);
              }),
              "make_patch_plan: The centres do not have the rank of one patch, which is one less than that of the "
              "array.");
    // The batch size fits here. What is refused is the mix, because regions with and without a
    // stack index have different file ranks and can't share one plan.
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  write_batch_async(saver, make_float_array({3, 2}, 0).share_const(),
                                    std::vector<image_location>{{"a", whole}, {"b", 1}, {"c", whole}});
              }),
              "make_batch_plan: The batch mixes locations carrying an index in a stack with locations carrying none.");
    // All the refusals came before the loader or saver was reached, so neither may have seen a
    // call.
    EXPECT_EQ(loader.seen.calls, 0);
    EXPECT_EQ(saver.seen.calls, 0);
}

// An empty batch is valid, not an error, and it must complete without the executor being given a
// job.
TEST(batch_io, a_call_with_nothing_to_do_returns_a_ready_completion) {
    auto const executor = std::make_shared<deferred_executor>();
    executor_image_loader const loader(
        std::make_shared<file_image_reader_provider>(testing::make_raw_test_read_selector()), executor);
    executor_image_saver const saver(
        std::make_shared<file_image_writer_provider>(testing::make_raw_test_write_selector()), executor);
    // The table states its rank even when empty, so it can still be matched against the 5 by 5
    // patches.
    index_table const no_centres(2);

    // The leading extent of 0 agrees with the empty list of locations or centres, so the arguments
    // pass the same checks as a filled batch. The files behind them don't exist and needn't.
    std::shared_ptr<completion> const done[] = {
        read_batch_async(loader, make_float_array({0, 64, 32}, 0), {}),
        read_patches_async(loader, make_float_array({0, 5, 5}, 0), image_location("never-opened", whole), no_centres),
        write_batch_async(saver, make_float_array({0, 64, 32}, 0).share_const(), {}),
    };
    for (auto const& completion : done) {
        // Checked before get(), which might otherwise wait and hide a completion that wasn't ready
        // on return.
        EXPECT_TRUE(completion->is_ready());
        EXPECT_NO_THROW(completion->get());
    }
    EXPECT_EQ(executor->get_job_count(), 0u);
}

// A batch of whole files or stack images takes each file's leading part and
// refuses a file smaller than one element.
TEST(batch_io, a_batch_read_fills_each_element_from_the_leading_part_of_its_file) {
    for (format_case const& format : get_format_cases()) {
        SCOPED_TRACE(format.name);
        testing::temporary_directory const folder;
        std::string const exact = folder.path_of(std::string("exact") + format.extension);
        std::string const large = folder.path_of(std::string("large") + format.extension);
        std::string const small = folder.path_of(std::string("small") + format.extension);
        std::string const stack = folder.path_of(std::string("stack") + format.extension);
        // The starting values lie far enough apart that the files' ranges don't overlap: the
        // longest file, the stack, holds 20,480 values. A value taken from the wrong file
        // therefore can't pass for a right one.
        write_counting_file(format, exact, {64, 32}, 2, 0);
        write_counting_file(format, large, {128, 64}, 2, 1e6f);
        write_counting_file(format, small, {32, 32}, 2, 2e6f);
        write_counting_file(format, stack, {10, 64, 32}, 2, 3e6f);
        // The error names the file, the element, the stack image and the
        // box, beside what the file holds.
        std::string const past_file = ": strict_image_transfer_sanitizer: A region reaches past the file: Element 0 "
                                      "of the array is read from ";

        struct case_ {
            char const* name;
            std::vector<image_location> locations;
            // Empty where the read has to succeed; otherwise the complete expected message.
            std::string error;
            // A region that does not fit fails its whole file before any read.
            std::string failing;
        };
        case_ const cases[] = {
            {"whole files", {{exact, whole}, {large, whole}}, "", ""},
            {"a file smaller than one element",
             {{small, whole}, {exact, whole}},
             small + past_file + small + " in a box of 64 by 32, and the file's extents are 32 by 32.",
             small},
            {"stack images", {{stack, 9}, {stack, 3}}, "", ""},
            {"an index past the stack",
             {{stack, 10}, {stack, 0}},
             stack + past_file + "11@" + stack + " (index 10) in a box of 64 by 32, and the file's extents are 10 by "
                                                 "64 by 32.",
             stack},
        };
        for (case_ const& c : cases) {
            SCOPED_TRACE(c.name);
            executor_image_loader const loader(
                make_file_provider(format),
                std::make_shared<synchronous_executor>());
            array destination = make_float_array({2, 64, 32}, untouched);
            // share() keeps a handle on the same memory here, so the elements can be inspected
            // after the loader has finished with its own.
            auto const done = read_batch_async(loader, destination.share(), c.locations);
            if (c.error.empty()) {
                EXPECT_NO_THROW(done->get());
            } else {
                // The bad region is found while a task works on the file, so the error comes out
                // of the completion rather than from read_batch_async.
                EXPECT_EQ(testing::message_from<std::out_of_range>(*done), c.error);
            }
            for (std::uint64_t i = 0; i < 2; ++i) {
                image_location const& location = c.locations[i];
                // Decided by file and not by location: in the last case index 0 is valid, but it
                // shares its file with index 10, so its element must stay untouched as well.
                bool const fails = location.get_key() == c.failing;
                // The large file is 64 values wide, so the element takes the first 32 of each row.
                // Row 1 of the element starts at 1e6 + 64, not at 1e6 + 32.
                std::uint64_t const row_length = location.get_key() == large ? 64 : 32;
                float const first = location.get_key() == large ? 1e6f : location.get_key() == stack ? 3e6f : 0;
                // The values that come before the requested image. Index 9 skips 9 * 64 * 32 =
                // 18,432 values.
                std::uint64_t const layer = location.has_index_in_stack() ? location.get_index_in_stack() * 64 * 32 : 0;
                for (std::uint64_t y = 0; y < 64; ++y)
                    for (std::uint64_t x = 0; x < 32; ++x) {
                        float const expected =
                            fails ? untouched : first + static_cast<float>(layer + y * row_length + x);
                        // Element i starts at i * 64 rows of 32 values, because the destination is
                        // contiguous.
                        ASSERT_EQ(values_of(destination)[(i * 64 + y) * 32 + x], expected) << i << " " << y << " " << x;
                    }
            }
        }
    }
}

// Many small files on many workers through a cache too small to hold them,
// into an array with padding between its rows: every file present lands
// whole in its element, missing files leave theirs, and no value outside the
// elements changes.
TEST(batch_io, a_thousand_files_on_eight_workers_behind_a_thrashing_cache) {
    for (format_case const& format : get_format_cases()) {
        SCOPED_TRACE(format.name);
        constexpr std::uint64_t files = 1000;
        constexpr std::uint64_t rows = 4;
        constexpr std::uint64_t columns = 6;
        // Each row occupies 8 values in memory and 6 of them belong to the image, so the last two
        // must keep their marker.
        constexpr std::uint64_t padded = 8;
        testing::temporary_directory const folder;
        std::vector<image_location> locations;
        std::set<std::string> missing;
        for (std::uint64_t i = 0; i < files; ++i) {
            std::string const path = folder.path_of(std::to_string(i) + format.extension);
            locations.emplace_back(path, whole);
            // Leaves out files 7, 27, 47 and so on, one in every twenty, which makes 50 of the
            // 1000. They are still listed as locations.
            if (i % 20 == 7) {
                missing.insert(path);
            } else {
                // A file holds 24 values and the starting values are 64 apart, so the ranges of
                // two files don't overlap.
                write_counting_file(format, path, {rows, columns}, 2, static_cast<float>(i * 64));
            }
        }
        ASSERT_EQ(missing.size(), files / 20);

        // A capacity of 4 is below both the eight workers and the thousand files, so readers are
        // pushed out while other tasks are still at work.
        auto const cache = std::make_shared<caching_image_reader_provider>(
            make_file_provider(format), 4);
        executor_image_loader const loader(cache, std::make_shared<thread_pool_executor>(8));
        std::string const suffix =
            ": image_file_read_format_selector::open: No registered format claims the path, and no readable file exists "
            "there: No such file or directory";

        // The second round goes through the same cache, after its evictions and the failed opens,
        // but into new memory, so values left from the first round can't hide a miss.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            auto memory = std::make_shared<std::vector<float>>(files * rows * padded, untouched);
            // The strides count elements, not bytes: 32 from one file to the next, 8 from row to
            // row and 1 along a row.
            array_descriptor const layout({files, rows, columns},
                                          {static_cast<std::int64_t>(rows * padded), static_cast<std::int64_t>(padded), 1},
                                          0, numerical_type::float32);
            // The vector's shared_ptr goes in along with the bytes, so the array has an owner for
            // memory that it did not allocate.
            array destination(std::as_writable_bytes(std::span<float>(*memory)), memory, layout);

            testing::run_within(testing::time_limit, [&] {
                auto const done = read_batch_async(loader, destination.share(), locations);
                std::string const message = testing::message_from<image_file_error>(*done);
                // Keeps the subtractions below from wrapping around on a message that is too
                // short. A failure here leaves the lambda, not the test, so the checks after it
                // still run.
                ASSERT_GT(message.size(), suffix.size());
                EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix);
                // Which of the 50 missing files gets reported depends on the order the workers run
                // in, so the path before the suffix is looked up in the set instead of being
                // compared with one name.
                EXPECT_EQ(missing.count(message.substr(0, message.size() - suffix.size())), 1u) << message;
            });
            // Checked once the batch is done: the cache must be back within its capacity even
            // though more workers than that were using it.
            EXPECT_LE(cache->get_reader_count(), 4u);

            for (std::uint64_t i = 0; i < files; ++i) {
                bool const present = missing.count(locations[i].get_key()) == 0;
                for (std::uint64_t y = 0; y < rows; ++y)
                    for (std::uint64_t x = 0; x < padded; ++x) {
                        // For file 2, row 1, column 3 the value is 128 + 6 + 3 = 137, expected at
                        // position (2 * 4 + 1) * 8 + 3 = 75. Padding columns and missing files
                        // expect the marker.
                        float const expected = present && x < columns ? static_cast<float>(i * 64 + y * columns + x)
                                                                      : untouched;
                        ASSERT_EQ((*memory)[(i * rows + y) * padded + x], expected) << i << " " << y << " " << x;
                    }
            }
        }
    }
}

// A reader held by a cache and read on many threads at once maps its file
// on the first read that needs the mapping (values converted from a file of
// more than 1 MiB), and every thread reads through that one mapping; small
// files are read through each thread's own buffer.
TEST(batch_io, threads_reading_held_readers_at_once_read_the_values_of_their_files) {
    format_case const format = get_format_cases()[1];
    testing::temporary_directory const folder;
    // 640 * 512 float32 values are 1,310,720 bytes, just over the 1,048,576 of one MiB, so this
    // file takes the mapped path. Making it smaller would stop the test from covering that path.
    extents_t const large = {640, 512};
    // 1,024 bytes, well below the limit, so these reads go through the buffer of each thread.
    extents_t const small = {16, 16};
    std::string const large_path = folder.path_of("large.mrc");
    std::string const small_path = folder.path_of("small.mrc");
    write_counting_file(format, large_path, large, 2, 3);
    write_counting_file(format, small_path, small, 2, 5);
    // The capacity of 4 exceeds the two files in use, so both readers can stay held and be shared
    // by all the threads.
    caching_image_reader_provider cache(make_file_provider(format), 4);
    constexpr int threads = 8;
    // One string per thread, each written by its own thread and read after the join, so no lock is
    // needed. The threads record failures here and the main thread reports them.
    std::vector<std::string> failures(threads);
    testing::run_within(testing::time_limit, [&] {
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t)
            running.emplace_back([&, t] {
                for (int round = 0; round < 4; ++round) {
                    // In any round half of the threads read the large file and half the small one,
                    // and each thread switches between them from round to round.
                    bool const is_large = (t + round) % 2 == 0;
                    extents_t const& extents = is_large ? large : small;
                    // A float64 destination for a float32 file makes the read convert its values,
                    // which is one of the conditions for mapping the file.
                    array values = make_array(make_contiguous_array_descriptor(extents, numerical_type::float64));
                    read(array_ref(values), image_location(is_large ? large_path : small_path, whole), cache);
                    auto const* const data = reinterpret_cast<double const*>(values.get_data());
                    float const first = is_large ? 3 : 5;
                    // Samples every 97th value to keep the loop short. 97 has no factor in common
                    // with the row length of 512, so the samples move across the columns instead
                    // of staying in a few.
                    for (std::uint64_t p = 0; p < count_of(extents); p += 97)
                        if (data[p] != static_cast<double>(first + static_cast<float>(p)))
                            failures[t] = "value " + std::to_string(p) + " of " + (is_large ? "large" : "small");
                }
            });
        // The join belongs inside the time limit, so a deadlock between readers counts as a
        // failure instead of hanging the run.
        for (auto& thread : running) thread.join();
    });
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], "") << t;
}

// The file position that patch position k reaches around the centre (read
// as signed), when it lies inside the file's extent.
bool reaches(std::uint64_t centre, std::uint64_t half, std::uint64_t k, std::uint64_t extent,
             std::uint64_t& position) {
    std::int64_t p;
    // Subtracting first and adding k afterwards matches the order of the definition, centre - half
    // + k. A centre near the lowest signed value overflows here, and such a position is outside
    // any file.
    if (__builtin_sub_overflow(static_cast<std::int64_t>(centre), static_cast<std::int64_t>(half), &p)) return false;
    // Overflows for a centre near the highest signed value: with the largest one and a half of 2,
    // k = 2 still fits and k = 3 does not.
    if (__builtin_add_overflow(p, static_cast<std::int64_t>(k), &p)) return false;
    // The sign is tested first, because a negative position cast to unsigned would become a huge
    // number. For example, the centre -1 with half 2 gives -3 at k = 0 and reaches position 0 at k
    // = 3.
    if (p < 0 || static_cast<std::uint64_t>(p) >= extent) return false;
    // Set on success alone; the caller's variable is left as it was whenever false is returned.
    position = static_cast<std::uint64_t>(p);
    return true;
}

// Patches that reach over the file's edges, or miss it, keep only what the
// file holds; the rest of each patch keeps its values.
TEST(batch_io, patches_at_the_edges_are_clipped_to_the_file) {
    for (format_case const& format : get_format_cases()) {
        SCOPED_TRACE(format.name);
        constexpr std::uint64_t int64_most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // Unsigned arithmetic wraps by definition, so minus(1) is the largest 64-bit value, which
        // reads as -1 when taken as signed.
        constexpr auto minus = [](std::uint64_t value) { return std::uint64_t{0} - value; };
        // Several centres sit on either side of the last one that still touches a 100-row file.
        // With a half of 2, -2 reaches row 0 with its last row while -3 misses, and 101 reaches
        // row 99 with its first row while 102 misses. The ones near int64_most test the arithmetic
        // at the limits of signed 64 bits.
        std::vector<extents_t> const centres{
            {50, 50},         {1, 0},         {0, 99},           {99, 99},          {minus(1), minus(1)},
            {minus(2), 50},   {minus(3), 50}, {101, 50},         {102, 50},         {int64_most + 1, 50},
            {int64_most, 50}, {50, minus(2)}, {minus(1), 100},   {int64_most + 3, int64_most},
            // Far enough below that c - h and h - c both wrap in signed 64 bits.
            {int64_most + 3, int64_most + 3}};
        constexpr std::uint64_t side = 5;
        // A patch of side 5 covers centre - 2 to centre + 2.
        constexpr std::uint64_t half = side / 2;

        struct case_ {
            char const* name;
            extents_t file_extents;
            std::uint64_t index;
        };
        case_ const cases[] = {
            {"a single image", {100, 100}, whole},
            {"one image of a stack", {3, 100, 100}, 1},
        };
        for (case_ const& c : cases) {
            SCOPED_TRACE(c.name);
            testing::temporary_directory const folder;
            std::string const path = folder.path_of(std::string("image") + format.extension);
            write_counting_file(format, path, c.file_extents, 2, 0);
            // The values before image 1 of the stack are 100 * 100 = 10,000; a single image has
            // none before it.
            std::uint64_t const layer = c.index == whole ? 0 : c.index * 100 * 100;

            index_table table(2);
            for (extents_t const& centre : centres) table.add(centre);
            executor_image_loader const loader(
                make_file_provider(format),
                std::make_shared<thread_pool_executor>(2));
            // Filled with the marker because clipping must leave the parts outside the file alone,
            // not set them to zero.
            array destination = make_float_array({centres.size(), side, side}, untouched);
            testing::run_within(testing::time_limit, [&] {
                read_patches_async(loader, destination.share(), image_location(path, c.index), table)->get();
            });

            float const* const values = values_of(destination);
            for (std::uint64_t i = 0; i < centres.size(); ++i)
                for (std::uint64_t ky = 0; ky < side; ++ky)
                    for (std::uint64_t kx = 0; kx < side; ++kx) {
                        std::uint64_t y;
                        std::uint64_t x;
                        // y and x have no value until reaches succeeds for both, so the line below
                        // uses them only when inside is true.
                        bool const inside =
                            reaches(centres[i][0], half, ky, 100, y) && reaches(centres[i][1], half, kx, 100, x);
                        float const expected = inside ? static_cast<float>(layer + y * 100 + x) : untouched;
                        ASSERT_EQ(values[(i * side + ky) * side + kx], expected) << i << " " << ky << " " << kx;
                    }
            // The centre (1, 0) reads 4 rows and 3 columns of the file into rows
            // 1 to 4 and columns 2 to 4 of its patch.
            float const* const corner = values + side * side;
            // These four checks are worked out by hand and don't go through reaches. Around the
            // centre (1, 0), patch row k is file row k - 1 and patch column k is file column k -
            // 2, so (1, 2) is the image's first value.
            EXPECT_EQ(corner[1 * side + 2], static_cast<float>(layer));
            // Patch position (4, 4) is file position (3, 2), which holds 302 in the single image
            // and 10,302 in image 1 of the stack.
            EXPECT_EQ(corner[4 * side + 4], static_cast<float>(layer + 3 * 100 + 2));
            // Patch row 0 would be file row -1, so it keeps the marker although its column is
            // inside.
            EXPECT_EQ(corner[0 * side + 2], untouched);
            // Here the row is inside, but patch column 1 would be file column -1.
            EXPECT_EQ(corner[1 * side + 1], untouched);
        }
    }
}

// A write format that counts the flushes of the writers it makes, around
// another format. Around one of the library's writers, the counting writer
// is one of them too, as the saver sees it.
struct not_placing {};

// The base class is chosen at compile time, because a dynamic_cast looks at a writer's type and
// not at its state. The format below therefore picks the instantiation that matches the writer it
// wraps.
template <bool placing>
class flush_counting_writer final : public image_writer,
                                    public std::conditional_t<placing, placing_image_writer, not_placing> {
public:
    flush_counting_writer(std::shared_ptr<image_writer> inner, std::shared_ptr<std::atomic<int>> flushes)
        : inner_(std::move(inner)), flushes_(std::move(flushes)) {}
    image_descriptor const& get_descriptor() override { return inner_->get_descriptor(); }
    void write(const_array_ref source, image_transfer_plan const& plan) override { inner_->write(source, plan); }
    void flush() override {
        // Counted before the call is forwarded, so a flush that throws is still counted. The
        // counter is atomic because pool threads can flush several files at once.
        ++*flushes_;
        inner_->flush();
    }

private:
    std::shared_ptr<image_writer> inner_;
    std::shared_ptr<std::atomic<int>> flushes_;
};

class flush_counting_write_format final : public image_file_write_format {
public:
    flush_counting_write_format(std::unique_ptr<image_file_write_format> inner,
                                std::shared_ptr<std::atomic<int>> flushes)
        : inner_(std::move(inner)), flushes_(std::move(flushes)) {}
    std::string get_name() override { return inner_->get_name(); }
    // Forwarded unchanged, so the selector judges a path as it would for the wrapped format.
    int get_suitability(image_file_probe const& probe) override { return inner_->get_suitability(probe); }
    std::shared_ptr<image_writer> open(image_file_probe const& probe, image_descriptor const& descriptor,
                                       image_metadata const& metadata) override {
        std::shared_ptr<image_writer> inner = inner_->open(probe, descriptor, metadata);
        // The wrapper has to keep the answer to this cast: if a writer of the library's own lost
        // that base by being wrapped, the saver would treat it as a foreign one and leave its file
        // to the provider.
        if (dynamic_cast<placing_image_writer*>(inner.get()) != nullptr)
            return std::make_shared<flush_counting_writer<true>>(std::move(inner), flushes_);
        return std::make_shared<flush_counting_writer<false>>(std::move(inner), flushes_);
    }

private:
    std::unique_ptr<image_file_write_format> inner_;
    // Shared with the test and with each writer made here, so the count can be read after the
    // writers are gone.
    std::shared_ptr<std::atomic<int>> flushes_;
};

// The saver writes but leaves flushing to the writer provider: nothing is
// flushed until the provider closes each file, and the files then read back
// exactly.
// A whole file is put in place by the task that wrote it, where its writer
// is the library's own; images of a stack, and other writers, wait for the
// provider.
TEST(batch_io, a_batch_write_puts_whole_files_in_place_and_leaves_stack_images_to_the_writer_provider) {
    for (format_case const& format : get_format_cases()) {
        SCOPED_TRACE(format.name);
        constexpr std::uint64_t rows = 6;
        constexpr std::uint64_t columns = 5;
        struct case_ {
            char const* name;
            // How many files the batch is spread over; both cases come to 24 locations.
            std::uint64_t file_count;
            // Zero stands for files that are not stacks, which get no leading extent and no index.
            std::uint64_t stack_size;
        };
        case_ const cases[] = {
            {"whole files", 24, 0},
            {"images of two stacks", 2, 12},
        };
        for (case_ const& c : cases) {
            SCOPED_TRACE(c.name);
            testing::temporary_directory const folder;
            auto const flushes = std::make_shared<std::atomic<int>>(0);
            // A selector of its own, so the counting format isn't registered with the shared one
            // that other tests use.
            auto selector = std::make_shared<image_file_write_format_selector>();
            selector->register_format(std::make_unique<flush_counting_write_format>(format.make_write_format(), flushes));
            auto const writers = std::make_shared<file_image_writer_provider>(std::move(selector));

            std::vector<std::string> paths;
            std::vector<image_location> locations;
            for (std::uint64_t f = 0; f < c.file_count; ++f) {
                paths.push_back(folder.path_of(std::to_string(f) + format.extension));
                extents_t extents{rows, columns};
                if (c.stack_size != 0) extents.insert(extents.begin(), c.stack_size);
                // Each file's extents are declared before the batch is saved, since a location
                // alone doesn't tell how large the finished file or stack will be.
                writers->declare(paths.back(), image_descriptor(extents, 2, numerical_type::float32), image_metadata());
            }
            // Stack images interleaved over the files, in no particular order.
            for (std::uint64_t s = 0; s < std::max<std::uint64_t>(c.stack_size, 1); ++s)
                for (std::uint64_t f = 0; f < c.file_count; ++f)
                    locations.emplace_back(paths[f], c.stack_size == 0 ? whole : (s * 5) % c.stack_size);
            // 24 in both cases, either 24 files of one image or 2 stacks of 12. As 5 and 12 share
            // no factor, (s * 5) % 12 visits each index once, in the order 0, 5, 10, 3, 8, 1, 6,
            // 11, 4, 9, 2, 7, so no image is skipped or written twice.
            std::uint64_t const count = locations.size();

            array source = make_float_array({count, rows, columns}, 0);
            float* const values = reinterpret_cast<float*>(source.get_data());
            // Quarter steps are exact in float32, and every value is different, so images that end
            // up swapped or shifted can't compare equal.
            for (std::uint64_t p = 0; p < count * rows * columns; ++p) values[p] = static_cast<float>(p) * 0.25f - 7.0f;

            testing::run_within(testing::time_limit, [&] {
                // The saver may be local to the lambda because get() waits for the batch before it
                // goes out of scope.
                executor_image_saver const saver(writers, std::make_shared<thread_pool_executor>(4));
                write_batch_async(saver, source.share_const(), locations)->get();
            });
            bool const whole_files = c.stack_size == 0;
            // One flush per file, 24 in all, for whole files with the library's writers. Stacks
            // expect none, since a single task can't tell that the other images are done, and
            // neither do the test format's writers.
            int const task_flushes = whole_files && format.library_writers ? static_cast<int>(c.file_count) : 0;
            EXPECT_EQ(flushes->load(), task_flushes);
            for (std::string const& path : paths)
                if (whole_files) {
                    // Checked before the provider closes anything, so the file must be in place
                    // through the batch alone. No claim is made here about the stacks.
                    EXPECT_TRUE(std::filesystem::exists(path)) << path;
                }
            // Files put in place by their task remain declared with the provider until they are
            // closed.
            EXPECT_EQ(writers->get_file_count(), c.file_count);
            for (std::string const& path : paths) writers->close(path);
            // Closing flushes each file once more, even one that its task has flushed: 48 in total
            // for whole MRC files, 24 for whole files of the test format and 2 for the stacks.
            EXPECT_EQ(flushes->load(), task_flushes + static_cast<int>(c.file_count));

            executor_image_loader const loader(
                make_file_provider(format),
                std::make_shared<synchronous_executor>());
            array back = make_float_array({count, rows, columns}, untouched);
            read_batch_async(loader, back.share(), locations)->get();
            // Both arrays are contiguous float32 of the same shape, so comparing bytes covers all
            // values and there is no padding to trip over.
            EXPECT_EQ(std::memcmp(back.get_data(), source.get_data(), count * rows * columns * sizeof(float)), 0);
        }
    }
}

// A batch of many files fails in one of them: its error, of the type it was
// raised with, names that file and, where the task knows them, the element of
// the array, the stack image and the box, beside what the file holds.
TEST(batch_io, a_failing_task_names_its_file_element_and_box_and_keeps_the_error_type) {
    using file_test::raised;
    using file_test::raised_by;
    testing::temporary_directory const folder;
    std::vector<std::string> stacks;
    for (int s = 0; s < 20; ++s) {
        // Twenty stacks of 25 images give 500 images, exactly one for each particle asked for
        // below.
        stacks.push_back(folder.path_of("stack" + std::to_string(s) + ".mrcs"));
        write_stack(make_float_array({25, 8, 8}, static_cast<float>(s)), stacks.back(),
                    *image_file_write_format_selector::get_shared(), numerical_type::float32, image_metadata());
    }
    std::string const image = folder.path_of("image.mrc");
    write_single(make_float_array({8, 8}, 0), image, *image_file_write_format_selector::get_shared(),
                 numerical_type::float32, image_metadata());
    // The completion is held until its error is read: the error lives in
    // it, and a worker may let go of its own share at any time.
    auto const run_on_pool = [](auto start) {
        raised result;
        testing::run_within(testing::time_limit, [&] {
            std::shared_ptr<completion> const done = start();
            // raised_by turns the exception into its type name and message, which lets a test
            // compare both at once.
            result = raised_by([&] { done->get(); });
        });
        return result;
    };
    executor_image_loader const loader(
        std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared()),
                                       std::make_shared<thread_pool_executor>(4));

    // 500 particles, 25 of each stack; particle 317 asks for image 26 of
    // stack 17, which holds 25.
    std::vector<image_location> particles;
    // Particle p is image p / 20 of stack p % 20. Particle 317 belongs to stack 17, where it would
    // be image 15, and asks for index 25 instead; the valid indices end at 24.
    for (std::uint64_t p = 0; p < 500; ++p) particles.emplace_back(stacks[p % 20], p == 317 ? 25 : p / 20);
    std::string const past_file = ": strict_image_transfer_sanitizer: A region reaches past the file: ";
    // The message gives the image both ways: 26@ counts from one, and the index 25 in brackets
    // counts from zero. The only bad region is in stack 17, so the reported error doesn't depend
    // on the order of the workers.
    EXPECT_EQ(run_on_pool([&] { return read_batch_async(loader, make_float_array({500, 8, 8}, 0), particles); }),
              (raised{"out_of_range", stacks[17] + past_file + "Element 317 of the array is read from 26@" + stacks[17] +
                                          " (index 25) in a box of 8 by 8, and the file's extents are 25 by 8 by 8."}));
    // A box larger than the images (one file: the first error of several
    // files on a pool is any of theirs).
    std::vector<image_location> const first{{stacks[0], 0}};
    // The index is fine this time; the 16 by 16 element is larger than the 8 by 8 images of the
    // stack.
    EXPECT_EQ(run_on_pool([&] { return read_batch_async(loader, make_float_array({1, 16, 16}, 0), first); }),
              (raised{"out_of_range", stacks[0] + past_file + "Element 0 of the array is read from 1@" + stacks[0] +
                                          " (index 0) in a box of 16 by 16, and the file's extents are 25 by 8 by 8."}));
    // A patch of a stack image in a file that holds one image: the file has
    // a rank too few.
    index_table centres(2);
    centres.add(std::vector<std::uint64_t>{4, 4});
    // Index 0 is still an index, so the regions have file rank 3 while the file has 2 extents. The
    // type is invalid_argument because the ranks disagree, which clipping can't settle.
    EXPECT_EQ(run_on_pool([&] {
                  return read_patches_async(loader, make_float_array({1, 4, 4}, 0), image_location(image, 0), centres);
              }),
              (raised{"invalid_argument",
                      image +
                          ": clipping_image_transfer_sanitizer: The file extents do not have the file rank of the "
                          "regions: The file has 2 extents, and the regions' file rank is 3: Element 0 of the "
                          "array is read from 1@" +
                          image + " (index 0) in a box of 4 by 4, and the file's extents are 8 by 8."}));
    // An error that names its file already is left as it was.
    std::string const missing = folder.path_of("missing.mrcs");
    // Just one of the two files is missing, so there is a single possible error even though two
    // tasks run.
    std::vector<image_location> const with_missing{{stacks[0], 0}, {missing, 0}};
    raised const missing_error =
        run_on_pool([&] { return read_batch_async(loader, make_float_array({2, 8, 8}, 0), with_missing); });
    EXPECT_EQ(missing_error.type, "image_file_error");
    // rfind with position 0 tests for a prefix. The path must be followed directly by the name of
    // the failing call, so a path added a second time would break the match. What comes after is
    // left unchecked.
    EXPECT_EQ(missing_error.message.rfind(missing + ": image_file_read_format_selector::open: ", 0), 0u)
        << missing_error.message;

    // Writing: a stack declared with 25 images; element 1 goes to a 26th.
    auto const writers = std::make_shared<file_image_writer_provider>(image_file_write_format_selector::get_shared());
    std::string const written = folder.path_of("written.mrcs");
    // The declared extents play the part that the extents of an existing file play when reading:
    // they are the bounds that a region is checked against.
    writers->declare(written, image_descriptor(extents_t{25, 8, 8}, 2, numerical_type::float32), image_metadata());
    executor_image_saver const saver(writers, std::make_shared<thread_pool_executor>(4));
    // Index 24 would be the last to fit in the 25 declared images.
    std::vector<image_location> const past_written{{written, 0}, {written, 25}};
    EXPECT_EQ(run_on_pool([&] {
                  return write_batch_async(saver, make_float_array({2, 8, 8}, 0).share_const(), past_written);
              }),
              (raised{"out_of_range", written + past_file + "Element 1 of the array is written to 26@" + written +
                                          " (index 25) in a box of 8 by 8, and the file's extents are 25 by 8 by 8."}));
    // A failed batch doesn't end the declaration, so the file is closed here, while its folder
    // still exists.
    writers->close(written);
}

// A provider of the caller's own that only hands on what the library's
// provider acquires, as one that logs, counts or redirects does.
class forwarding_writer_provider final : public image_writer_provider {
public:
    explicit forwarding_writer_provider(std::shared_ptr<file_image_writer_provider> provider)
        : provider_(std::move(provider)) {}
    // Returns the very writer that the library's provider made, unwrapped, so the saver can still
    // recognise its type although it doesn't know this provider.
    std::shared_ptr<image_writer> acquire(std::string const& key) override { return provider_->acquire(key); }

private:
    std::shared_ptr<file_image_writer_provider> provider_;
};

// Each writer of a provider kept its new file (and its folder) open until the
// provider closed it, so that a batch failed with "Too many open files" at a
// few hundred files; a file written whole gives them back as its task ends,
// whichever provider handed its writer out.
TEST(batch_io, a_batch_of_more_files_than_the_process_may_hold_open_is_written) {
    // A forked child of a process ThreadSanitizer watches may not start
    // threads.
    if (testing::built_with_thread_sanitizer) GTEST_SKIP() << "the child's pool can't run under ThreadSanitizer";
    struct provider_case {
        char const* name;
        bool forwarding;
        // Both counts used below are above the limit of 1024 open files set in the child.
        std::uint64_t count;
    };
    constexpr std::uint64_t side = 4;
    for (provider_case const provider : {provider_case{"the library's provider", false, 5000},
                                         provider_case{"a provider that forwards to it", true, 2000}}) {
        SCOPED_TRACE(provider.name);
        std::uint64_t const count = provider.count;
        // Made outside the child, so the parent owns the folder and it is removed however the
        // child ends.
        testing::temporary_directory const folder;
        testing::expect_child_passes(
            [&] {
                // Lowers the hard limit along with the soft one. An ordinary process can't raise a
                // hard limit again, which is why this happens in a child and not in the test
                // process.
                rlimit const limit{1024, 1024};
                // A system that refuses the limit leads to a skip, since the test would prove
                // nothing without it.
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return testing::child_skipped;
                for (char const* const extension : {".mrc", ".tif"}) {
                    auto const writers =
                        std::make_shared<file_image_writer_provider>(image_file_write_format_selector::get_shared());
                    std::vector<image_location> locations;
                    for (std::uint64_t f = 0; f < count; ++f) {
                        std::string const path = folder.path_of(std::to_string(f) + extension);
                        // Half of them replace a file.
                        if (f % 2 == 0) std::ofstream(path) << "old";
                        // All the files are declared before the first is written, so declaring
                        // alone must not keep a file open either.
                        writers->declare(path, image_descriptor(extents_t{side, side}, 2, numerical_type::float32),
                                         image_metadata());
                        locations.emplace_back(path, whole);
                    }
                    array source = make_float_array({count, side, side}, 0);
                    float* const values = reinterpret_cast<float*>(source.get_data());
                    // At most 5000 * 16 = 80,000 different values, all exact in float32.
                    for (std::uint64_t p = 0; p < count * side * side; ++p) values[p] = static_cast<float>(p);
                    // Either way the files belong to writers; the forwarding provider only stands
                    // between it and the saver.
                    std::shared_ptr<image_writer_provider> const handing_out =
                        provider.forwarding ? std::make_shared<forwarding_writer_provider>(writers)
                                            : std::static_pointer_cast<image_writer_provider>(writers);
                    executor_image_saver const saver(handing_out, std::make_shared<thread_pool_executor>(4));
                    try {
                        write_batch_async(saver, source.share_const(), locations)->get();
                    } catch (image_file_error const& error) {
                        // Test assertions made in a child wouldn't reach the parent, so the reason
                        // goes to stderr and the result is carried by the return value: 2 for a
                        // failed write, 1 for values that differ.
                        std::fprintf(stderr, "the %s batch failed: %s\n", extension, error.what());
                        return 2;
                    }
                    // Flushing and closing go to the library's provider directly, since the
                    // forwarding one offers nothing but acquire.
                    writers->flush();
                    for (image_location const& location : locations) writers->close(location.get_key());

                    executor_image_loader const loader(
                        std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared()),
                        std::make_shared<synchronous_executor>());
                    array back = make_float_array({count, side, side}, untouched);
                    // The limit still applies here, so reading back the batch must not hold all of
                    // its files open either.
                    read_batch_async(loader, back.share(), locations)->get();
                    if (std::memcmp(back.get_data(), source.get_data(), count * side * side * sizeof(float)) != 0) {
                        std::fprintf(stderr, "the %s files read back differ\n", extension);
                        return 1;
                    }
                }
                // Reached when both extensions have been written and read back; a failure in the
                // first returns before the second is tried.
                return testing::child_passed;
            },
            "the limit on open files can't be set here");
    }
}

}  // namespace
}  // namespace nurvel
