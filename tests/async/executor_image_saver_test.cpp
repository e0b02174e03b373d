/*
 * Drives executor_image_saver with recording writer providers and, once, with a provider that
 * writes real files, to pin down what it refuses, how it splits a plan into tasks and how errors
 * reach the completion. Each test pairs make_source with make_plan, whose sizes must agree because
 * region i of the plan reads row i of the array. The executor decides when the work happens: the
 * synchronous one has finished it when save returns, while the deferred one keeps the jobs until
 * run_all, so that they can be counted first.
 */
#include <nurvel/executor_image_saver.hpp>
#include <nurvel/file_image_writer_provider.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loader_test_support.hpp"
#include "support/raw_test_format.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using testing::deferred_executor;
using testing::extents_t;
using testing::message_of;
using testing::recorded_transfer;
using testing::recording_writer_provider;

// One box to write: the file it goes to and where it starts there. The array offset is not kept
// here, since make_plan derives it from the place in the list.
struct region {
    std::string file;
    extents_t file_offset;
};

// Regions of 2 x 2 in files of rank 2, from an array whose first axis counts
// the regions.
image_transaction_plan make_plan(std::vector<region> const& regions) {
    image_transaction_plan plan(image_transfer_shape({2, 2}, 2, 3));
    for (std::uint64_t i = 0; i < regions.size(); ++i) {
        // The region's number is its index on the first axis, so a list of three regions needs a
        // source made with a count of 3.
        extents_t const array_offset{i, 0, 0};
        // add_file is called even for a name that came before; regions of a repeated name still
        // end up in one task, which the test with B, A, B relies on.
        plan.add(plan.add_file(regions[i].file), regions[i].file_offset, array_offset);
    }
    return plan;
}

// The elements get no values, because the tests look only at offsets, files and errors. The type
// is the float32 that the known file is declared with further down.
const_array make_source(std::uint64_t count) {
    array values = make_array(make_contiguous_array_descriptor(extents_t{count, 2, 2}, numerical_type::float32));
    return values.share_const();
}

TEST(executor_image_saver, refuses_a_null_provider_before_a_null_executor) {
    struct case_ {
        bool provider;
        bool executor;
        char const* message;
    };
    // The first row, with both missing, is the one that fixes the order of the checks: the
    // provider's message has to win.
    case_ const cases[] = {
        {false, false, "executor_image_saver: The writer provider must not be null."},
        {false, true, "executor_image_saver: The writer provider must not be null."},
        {true, false, "executor_image_saver: The executor must not be null."},
    };
    for (case_ const& c : cases) {
        std::shared_ptr<image_writer_provider> provider;
        if (c.provider) provider = std::make_shared<recording_writer_provider>(std::map<std::string, extents_t>{});
        std::shared_ptr<executor> executor;
        if (c.executor) executor = std::make_shared<synchronous_executor>();
        EXPECT_EQ(message_of<std::invalid_argument>([&] { executor_image_saver saver(provider, executor); }),
                  c.message);
    }
}

TEST(executor_image_saver, refuses_a_null_sanitizer_and_submits_nothing) {
    // The provider knows A and the region fits into its 4 by 4, so the null sanitizer is the only
    // thing left to refuse.
    auto const provider = std::make_shared<recording_writer_provider>(std::map<std::string, extents_t>{{"A", {4, 4}}});
    auto const executor = std::make_shared<deferred_executor>();
    executor_image_saver const saver(provider, executor);
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { saver.save(make_source(1), make_plan({{"A", {0, 0}}}), nullptr); }),
              "executor_image_saver: The sanitizer must not be null.");
    EXPECT_EQ(executor->get_job_count(), 0u);

    // A plan without files gives no job that could complete it later, so the completion must be
    // ready as soon as save returns. The deferred executor is not run here, which proves that
    // nothing was waited for.
    auto const done = saver.save(make_source(0), make_plan({}), strict_image_transfer_sanitizer::get_shared());
    EXPECT_TRUE(done->is_ready());
    EXPECT_NO_THROW(done->get());
    EXPECT_EQ(executor->get_job_count(), 0u);
}

TEST(executor_image_saver, writes_each_files_regions_in_one_task_and_never_flushes) {
    auto const provider =
        std::make_shared<recording_writer_provider>(std::map<std::string, extents_t>{{"A", {8, 8}}, {"B", {8, 8}}});
    auto const executor = std::make_shared<deferred_executor>();
    executor_image_saver const saver(provider, executor);
    // B comes first and third with A between, so its regions have to be gathered from places that
    // are not next to each other.
    auto const done = saver.save(make_source(3), make_plan({{"B", {1, 1}}, {"A", {0, 0}}, {"B", {2, 2}}}),
                                 strict_image_transfer_sanitizer::get_shared());
    // Three regions in two files make two jobs, counted before one of them has run.
    EXPECT_EQ(executor->get_job_count(), 2u);
    executor->run_all();
    EXPECT_NO_THROW(done->get());
    // Files are taken in the order the plan first names them, not by name: B comes before A.
    EXPECT_EQ(provider->log->get_acquired(), (std::vector<std::string>{"B", "A"}));
    std::vector<recorded_transfer> const writes = provider->log->get_transfers();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].key, "B");
    EXPECT_EQ(writes[0].file_offsets, (std::vector<extents_t>{{1, 1}, {2, 2}}));
    // B holds regions 0 and 2 of the plan, hence rows 0 and 2 of the array; row 1 belongs to A.
    EXPECT_EQ(writes[0].array_offsets, (std::vector<extents_t>{{0, 0, 0}, {2, 0, 0}}));
    EXPECT_EQ(writes[1].key, "A");
    EXPECT_EQ(writes[1].array_offsets, (std::vector<extents_t>{{1, 0, 0}}));
    EXPECT_TRUE(provider->log->get_flushed().empty());
}

TEST(executor_image_saver, keeps_the_error_of_a_failing_file_and_writes_the_others) {
    struct case_ {
        char const* name;
        std::vector<region> regions;
        // A function pointer, because the exception type is a template argument and differs from
        // case to case.
        std::string (*message_from)(completion const&);
        std::string message;
    };
    // The failing file sits between A and B, so B shows that later files are still written. In the
    // second case the regions of C are numbers 1 and 2; the latter starts at column 7, and 7 + 2 =
    // 9 is past the extent of 8. Its message therefore speaks of element 2.
    case_ const cases[] = {
        {"null writer", {{"A", {0, 0}}, {"null", {0, 0}}, {"B", {0, 0}}},
         testing::message_from<std::invalid_argument>,
         "null: executor_image_saver: The provider handed out no writer."},
        {"region past the file", {{"A", {0, 0}}, {"C", {0, 0}}, {"C", {0, 7}}, {"B", {0, 0}}},
         testing::message_from<std::out_of_range>,
         "C: strict_image_transfer_sanitizer: A region reaches past the file: Element 2 of the array is written to "
         "C in a box of 2 by 2, and the file's extents are 8 by 8."},
    };
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const provider = std::make_shared<recording_writer_provider>(
            std::map<std::string, extents_t>{{"A", {8, 8}}, {"B", {8, 8}}, {"C", {8, 8}}},
            std::set<std::string>{"null"});
        executor_image_saver const saver(provider, std::make_shared<synchronous_executor>());
        // With the synchronous executor the log is complete once save returns, so it can be read
        // before the completion is asked.
        auto const done = saver.save(make_source(c.regions.size()), make_plan(c.regions),
                                     strict_image_transfer_sanitizer::get_shared());
        std::vector<std::string> written;
        for (recorded_transfer const& write : provider->log->get_transfers()) written.push_back(write.key);
        // C is missing altogether: its first region fits, yet one bad region keeps the whole file
        // from being written.
        EXPECT_EQ(written, (std::vector<std::string>{"A", "B"}));
        EXPECT_EQ(c.message_from(*done), c.message);
    }
}

TEST(executor_image_saver, a_file_its_writer_provider_does_not_know_fails_alone) {
    testing::temporary_directory const folder;
    auto const provider = std::make_shared<file_image_writer_provider>(testing::make_raw_test_write_selector());
    std::string const known = folder.path_of("known.rawtest");
    std::string const unknown = folder.path_of("unknown.rawtest");
    provider->declare(known, image_descriptor(extents_t{2, 2}, 2, numerical_type::float32), image_metadata());
    executor_image_saver const saver(provider, std::make_shared<synchronous_executor>());
    // The undeclared file goes first, so the known one is written after a failure has already
    // happened.
    auto const done = saver.save(make_source(2), make_plan({{unknown, {0, 0}}, {known, {0, 0}}}),
                                 strict_image_transfer_sanitizer::get_shared());
    // The saver puts the file's path before the provider's own message, which tells the caller
    // which file failed.
    EXPECT_EQ(testing::message_from<std::out_of_range>(*done),
              unknown + ": file_image_writer_provider::acquire: The file is not declared.");
    EXPECT_TRUE(std::filesystem::exists(known));
    EXPECT_FALSE(std::filesystem::exists(unknown));
}

// The saver is gone by the time its tasks run, so a task holds the last
// share of the writer provider; it must drop it, and the source, before the
// completion is told.
TEST(executor_image_saver, tasks_let_go_of_their_shares_before_the_completion_is_told) {
    // One key succeeds and the other gets no writer, since the shares must be dropped on both ways
    // out of a task.
    for (std::string const key : {"A", "null"}) {
        SCOPED_TRACE(key);
        auto const executor = std::make_shared<deferred_executor>();
        std::weak_ptr<void> array_owner;
        std::weak_ptr<image_writer_provider> provider_watch;
        std::shared_ptr<completion> done;
        {
            // This block ends the saver, the source and the test's share of the provider, so that
            // afterwards only the queued job can keep them alive.
            auto provider = std::make_shared<recording_writer_provider>(
                std::map<std::string, extents_t>{{"A", {4, 4}}}, std::set<std::string>{"null"});
            provider_watch = provider;
            executor_image_saver const saver(std::move(provider), executor);
            array source = testing::make_watched_array({1, 2, 2}, array_owner);
            done = saver.save(source.share_const(), make_plan({{key, {0, 0}}}),
                              strict_image_transfer_sanitizer::get_shared());
        }
        ASSERT_EQ(executor->get_job_count(), 1u);
        EXPECT_FALSE(array_owner.expired());
        EXPECT_FALSE(provider_watch.expired());
        int told = 0;
        // The checks sit in the callback because, after run_all, they would also pass if the
        // shares were dropped too late.
        executor->run_all([&](std::exception_ptr const& error) {
            ++told;
            EXPECT_EQ(error != nullptr, key == "null");
            EXPECT_TRUE(array_owner.expired());
            EXPECT_TRUE(provider_watch.expired());
        });
        EXPECT_EQ(told, 1);
        EXPECT_TRUE(done->is_ready());
    }
}

}  // namespace
}  // namespace nurvel
