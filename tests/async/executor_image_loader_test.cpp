#include <nurvel/executor_image_loader.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loader_test_support.hpp"

namespace nurvel {
namespace {

using testing::deferred_executor;
using testing::extents_t;
using testing::message_of;
using testing::recorded_transfer;
using testing::recording_reader_provider;

// A plan of 2 x 2 regions in files of rank 2, into an array of rank 3 whose
// first axis counts the regions.
struct region {
    std::string file;
    extents_t file_offset;
};

image_transaction_plan make_plan(std::vector<std::string> const& files, std::vector<region> const& regions) {
    image_transaction_plan plan(image_transfer_shape({2, 2}, 2, 3));
    for (std::string const& file : files) plan.add_file(file);
    for (std::uint64_t i = 0; i < regions.size(); ++i) {
        extents_t const array_offset{i, 0, 0};
        plan.add(plan.add_file(regions[i].file), regions[i].file_offset, array_offset);
    }
    return plan;
}

array make_destination(std::uint64_t count) {
    return make_array(make_contiguous_array_descriptor(extents_t{count, 2, 2}, numerical_type::float32));
}

TEST(executor_image_loader, refuses_a_null_provider_before_a_null_executor) {
    struct case_ {
        bool provider;
        bool executor;
        char const* message;
    };
    case_ const cases[] = {
        {false, false, "executor_image_loader: The reader provider must not be null."},
        {false, true, "executor_image_loader: The reader provider must not be null."},
        {true, false, "executor_image_loader: The executor must not be null."},
    };
    for (case_ const& c : cases) {
        std::shared_ptr<image_reader_provider> provider;
        if (c.provider) provider = std::make_shared<recording_reader_provider>(std::map<std::string, extents_t>{});
        std::shared_ptr<executor> executor;
        if (c.executor) executor = std::make_shared<synchronous_executor>();
        EXPECT_EQ(message_of<std::invalid_argument>([&] { executor_image_loader loader(provider, executor); }),
                  c.message);
    }
}

TEST(executor_image_loader, refuses_a_null_sanitizer_and_submits_nothing) {
    auto const provider = std::make_shared<recording_reader_provider>(std::map<std::string, extents_t>{{"A", {4, 4}}});
    auto const executor = std::make_shared<deferred_executor>();
    executor_image_loader const loader(provider, executor);
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { loader.load(make_destination(1), make_plan({}, {{"A", {0, 0}}}), nullptr); }),
              "executor_image_loader: The sanitizer must not be null.");
    EXPECT_EQ(executor->get_job_count(), 0u);
}

TEST(executor_image_loader, a_plan_without_regions_gives_a_ready_completion_and_no_task) {
    for (std::vector<std::string> const& files : {std::vector<std::string>{}, std::vector<std::string>{"A", "B"}}) {
        auto const provider = std::make_shared<recording_reader_provider>(std::map<std::string, extents_t>{});
        auto const executor = std::make_shared<deferred_executor>();
        executor_image_loader const loader(provider, executor);
        auto const done =
            loader.load(make_destination(0), make_plan(files, {}), strict_image_transfer_sanitizer::get_shared());
        ASSERT_NE(done, nullptr);
        EXPECT_TRUE(done->is_ready());
        EXPECT_NO_THROW(done->get());
        EXPECT_EQ(executor->get_job_count(), 0u);
        EXPECT_TRUE(provider->log->get_acquired().empty());
    }
}

TEST(executor_image_loader, submits_one_task_per_file_in_file_order_with_its_regions_in_plan_order) {
    auto const provider = std::make_shared<recording_reader_provider>(
        std::map<std::string, extents_t>{{"A", {8, 8}}, {"B", {8, 8}}, {"C", {8, 8}}});
    auto const executor = std::make_shared<deferred_executor>();
    executor_image_loader const loader(provider, executor);
    // C is listed first but has no region; B's region comes between A's.
    auto const done = loader.load(make_destination(3),
                                  make_plan({"C", "A", "B"}, {{"A", {0, 0}}, {"B", {1, 1}}, {"A", {2, 2}}}),
                                  strict_image_transfer_sanitizer::get_shared());
    EXPECT_EQ(executor->get_job_count(), 2u);
    EXPECT_TRUE(provider->log->get_acquired().empty());
    EXPECT_FALSE(done->is_ready());

    executor->run_all();
    EXPECT_TRUE(done->is_ready());
    EXPECT_NO_THROW(done->get());
    EXPECT_EQ(provider->log->get_acquired(), (std::vector<std::string>{"A", "B"}));
    std::vector<recorded_transfer> const reads = provider->log->get_transfers();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].key, "A");
    EXPECT_EQ(reads[0].shape, (extents_t{2, 2}));
    EXPECT_EQ(reads[0].file_offsets, (std::vector<extents_t>{{0, 0}, {2, 2}}));
    EXPECT_EQ(reads[0].array_offsets, (std::vector<extents_t>{{0, 0, 0}, {2, 0, 0}}));
    EXPECT_EQ(reads[1].key, "B");
    EXPECT_EQ(reads[1].file_offsets, (std::vector<extents_t>{{1, 1}}));
    EXPECT_EQ(reads[1].array_offsets, (std::vector<extents_t>{{1, 0, 0}}));
}

TEST(executor_image_loader, a_file_whose_regions_are_all_clipped_away_is_acquired_counted_and_not_read) {
    auto const provider =
        std::make_shared<recording_reader_provider>(std::map<std::string, extents_t>{{"A", {8, 8}}, {"B", {3, 3}}});
    auto const executor = std::make_shared<deferred_executor>();
    executor_image_loader const loader(provider, executor);
    auto const done = loader.load(make_destination(2), make_plan({}, {{"A", {0, 0}}, {"B", {3, 0}}}),
                                  clipping_image_transfer_sanitizer::get_shared());
    EXPECT_EQ(executor->get_job_count(), 2u);
    executor->run_all();
    EXPECT_NO_THROW(done->get());
    EXPECT_EQ(provider->log->get_acquired(), (std::vector<std::string>{"A", "B"}));
    std::vector<recorded_transfer> const reads = provider->log->get_transfers();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].key, "A");
}

// On the synchronous executor every file has been tried when load returns;
// the failing file's error waits in the completion, the other files are read.
TEST(executor_image_loader, keeps_the_error_of_a_failing_file_and_reads_the_others) {
    struct case_ {
        char const* name;
        std::shared_ptr<image_transfer_sanitizer const> sanitizer;
        std::vector<region> regions;
        std::string (*message_from)(completion const&);
        std::string message;
    };
    case_ const cases[] = {
        {"missing file",
         strict_image_transfer_sanitizer::get_shared(),
         {{"A", {0, 0}}, {"missing", {0, 0}}, {"B", {0, 0}}},
         testing::message_from<std::runtime_error>,
         "missing: no such file"},
        {"null reader",
         strict_image_transfer_sanitizer::get_shared(),
         {{"A", {0, 0}}, {"null", {0, 0}}, {"B", {0, 0}}},
         testing::message_from<std::invalid_argument>,
         "null: executor_image_loader: The provider handed out no reader."},
        // The second region of C does not fit: nothing of C is read, and
        // the error names the file and that region's element.
        {"region past the file",
         strict_image_transfer_sanitizer::get_shared(),
         {{"A", {0, 0}}, {"C", {0, 0}}, {"C", {7, 0}}, {"B", {0, 0}}},
         testing::message_from<std::out_of_range>,
         "C: strict_image_transfer_sanitizer: A region reaches past the file: Element 2 of the array is read from C "
         "in a box of 2 by 2, and the file's extents are 8 by 8."},
    };
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const provider = std::make_shared<recording_reader_provider>(
            std::map<std::string, extents_t>{{"A", {8, 8}}, {"B", {8, 8}}, {"C", {8, 8}}},
            std::set<std::string>{"null"});
        executor_image_loader const loader(provider, std::make_shared<synchronous_executor>());
        auto const done = loader.load(make_destination(c.regions.size()), make_plan({}, c.regions), c.sanitizer);
        EXPECT_TRUE(done->is_ready());
        std::vector<std::string> read_keys;
        for (recorded_transfer const& read : provider->log->get_transfers()) read_keys.push_back(read.key);
        EXPECT_EQ(read_keys, (std::vector<std::string>{"A", "B"}));
        // The provider's error passes as it is, and stays for a second get.
        EXPECT_EQ(c.message_from(*done), c.message);
        EXPECT_EQ(c.message_from(*done), c.message);
    }
}

// An executor whose queue is full after one job.
class one_job_executor final : public executor {
public:
    void submit(std::unique_ptr<task> work, std::shared_ptr<completion_notifier> notifier) override {
        if (inner.get_job_count() == 1) throw std::length_error("the queue is full");
        inner.submit(std::move(work), std::move(notifier));
    }
    deferred_executor inner;
};

TEST(executor_image_loader, an_error_of_submit_leaves_load_and_the_tasks_submitted_before_it_still_run) {
    auto const provider =
        std::make_shared<recording_reader_provider>(std::map<std::string, extents_t>{{"A", {8, 8}}, {"B", {8, 8}}});
    auto const executor = std::make_shared<one_job_executor>();
    executor_image_loader const loader(provider, executor);
    EXPECT_EQ(message_of<std::length_error>([&] {
                  loader.load(make_destination(2), make_plan({}, {{"A", {0, 0}}, {"B", {0, 0}}}),
                              strict_image_transfer_sanitizer::get_shared());
              }),
              "the queue is full");
    ASSERT_EQ(executor->inner.get_job_count(), 1u);
    executor->inner.run_all();
    ASSERT_EQ(provider->log->get_transfers().size(), 1u);
    EXPECT_EQ(provider->log->get_transfers()[0].key, "A");
}

// When the completion is told, the task holds no share any more: a caller
// who returns from get and drops its last handles destroys the array, the
// provider and the sanitizer itself, never a worker behind its back.
TEST(executor_image_loader, tasks_let_go_of_their_shares_before_the_completion_is_told) {
    for (std::string const key : {"A", "missing"}) {
        SCOPED_TRACE(key);
        auto const executor = std::make_shared<deferred_executor>();
        std::weak_ptr<void> array_owner;
        std::weak_ptr<image_reader_provider> provider_watch;
        std::weak_ptr<image_transfer_sanitizer const> sanitizer_watch;
        std::shared_ptr<completion> done;
        {
            auto provider =
                std::make_shared<recording_reader_provider>(std::map<std::string, extents_t>{{"A", {4, 4}}});
            provider_watch = provider;
            std::shared_ptr<image_transfer_sanitizer const> sanitizer =
                std::make_shared<clipping_image_transfer_sanitizer const>();
            sanitizer_watch = sanitizer;
            executor_image_loader const loader(std::move(provider), executor);
            done = loader.load(testing::make_watched_array({1, 2, 2}, array_owner), make_plan({}, {{key, {0, 0}}}),
                               std::move(sanitizer));
        }
        ASSERT_EQ(executor->get_job_count(), 1u);
        EXPECT_FALSE(array_owner.expired());
        EXPECT_FALSE(provider_watch.expired());
        int told = 0;
        executor->run_all([&](std::exception_ptr const& error) {
            ++told;
            EXPECT_EQ(error != nullptr, key == "missing");
            EXPECT_TRUE(array_owner.expired());
            EXPECT_TRUE(provider_watch.expired());
            EXPECT_TRUE(sanitizer_watch.expired());
        });
        EXPECT_EQ(told, 1);
        EXPECT_TRUE(done->is_ready());
    }
}

}  // namespace
}  // namespace nurvel
