#include <nurvel/executor_image_loader.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/executor_test_support.hpp"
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

// A batch of fewer files than a pool may have workers gives a file of
// several regions a task for each (up to a bound): the first to run opens
// the file, and the tasks take its regions in plan order between them.
TEST(executor_image_loader, submits_the_tasks_of_each_file_in_file_order_and_shares_its_regions_out_in_plan_order) {
    auto const provider = std::make_shared<recording_reader_provider>(
        std::map<std::string, extents_t>{{"A", {8, 8}}, {"B", {8, 8}}, {"C", {8, 8}}});
    auto const executor = std::make_shared<deferred_executor>();
    executor_image_loader const loader(provider, executor);
    // C is listed first but has no region; B's region comes between A's.
    auto const done = loader.load(make_destination(3),
                                  make_plan({"C", "A", "B"}, {{"A", {0, 0}}, {"B", {1, 1}}, {"A", {2, 2}}}),
                                  strict_image_transfer_sanitizer::get_shared());
    EXPECT_EQ(executor->get_job_count(), 3u);
    EXPECT_TRUE(provider->log->get_acquired().empty());
    EXPECT_FALSE(done->is_ready());

    executor->run_all();
    EXPECT_TRUE(done->is_ready());
    EXPECT_NO_THROW(done->get());
    EXPECT_EQ(provider->log->get_acquired(), (std::vector<std::string>{"A", "B"}));
    std::vector<recorded_transfer> const reads = provider->log->get_transfers();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].key, "A");
    EXPECT_EQ(reads[0].shape, (extents_t{2, 2}));
    EXPECT_EQ(reads[0].file_offsets, (std::vector<extents_t>{{0, 0}}));
    EXPECT_EQ(reads[0].array_offsets, (std::vector<extents_t>{{0, 0, 0}}));
    EXPECT_EQ(reads[1].key, "A");
    EXPECT_EQ(reads[1].file_offsets, (std::vector<extents_t>{{2, 2}}));
    EXPECT_EQ(reads[1].array_offsets, (std::vector<extents_t>{{2, 0, 0}}));
    EXPECT_EQ(reads[2].key, "B");
    EXPECT_EQ(reads[2].file_offsets, (std::vector<extents_t>{{1, 1}}));
    EXPECT_EQ(reads[2].array_offsets, (std::vector<extents_t>{{1, 0, 0}}));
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

// Counts the reads in flight at once; each read waits, within a second, for
// a second one to be in flight with it.
class read_overlap {
public:
    void begin() {
        std::unique_lock lock(mutex_);
        most_ = std::max(most_, ++reading_);
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(1), [&] { return most_ >= 2; });
    }
    void end() {
        std::lock_guard lock(mutex_);
        --reading_;
    }
    std::uint64_t get_most() const {
        std::lock_guard lock(mutex_);
        return most_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t reading_ = 0;
    std::uint64_t most_ = 0;
};

// A stack of 2 x 2 float32 frames whose frame k holds 100 k + 0 to 3; a
// frame of the damaged ones raises "frame k is damaged" where it comes.
class stack_of_frames final : public image_reader {
public:
    stack_of_frames(std::uint64_t frames, std::set<std::uint64_t> damaged, std::shared_ptr<read_overlap> overlap)
        : descriptor_(extents_t{frames, 2, 2}, 2, numerical_type::float32),
          damaged_(std::move(damaged)),
          overlap_(std::move(overlap)) {}
    image_descriptor const& get_descriptor() const override { return descriptor_; }
    image_metadata const& get_metadata() const override { return metadata_; }
    void read(array_ref destination, image_transfer_plan const& plan) const override {
        struct in_flight {
            read_overlap& overlap;
            explicit in_flight(read_overlap& counted) : overlap(counted) { overlap.begin(); }
            ~in_flight() { overlap.end(); }
        } const reading(*overlap_);
        auto* const values = reinterpret_cast<float*>(destination.get_data());
        for (std::uint64_t i = 0; i < plan.get_region_count(); ++i) {
            std::uint64_t const frame = plan.get_file_offset(i)[0];
            if (damaged_.count(frame) != 0) throw std::runtime_error("frame " + std::to_string(frame) + " is damaged");
            std::uint64_t const element = plan.get_array_offset(i)[0];
            for (std::uint64_t v = 0; v < 4; ++v) values[element * 4 + v] = static_cast<float>(100 * frame + v);
        }
    }

private:
    image_descriptor descriptor_;
    image_metadata metadata_;
    std::set<std::uint64_t> damaged_;
    std::shared_ptr<read_overlap> overlap_;
};

// Hands out one stack, counting the acquires.
class stack_provider final : public image_reader_provider {
public:
    explicit stack_provider(std::shared_ptr<stack_of_frames> stack) : stack_(std::move(stack)) {}
    std::shared_ptr<image_reader> acquire(std::string const&) override {
        ++acquires;
        return std::exchange(stack_, nullptr);
    }
    std::atomic<int> acquires{0};

private:
    std::shared_ptr<stack_of_frames> stack_;
};

// Frame k of the stack "S" into element k, each frame a region.
image_transaction_plan make_stack_plan(std::uint64_t frames) {
    image_transaction_plan plan(image_transfer_shape({1, 2, 2}, 3, 3));
    std::uint64_t const file = plan.add_file("S");
    for (std::uint64_t k = 0; k < frames; ++k) {
        extents_t const offset{k, 0, 0};
        plan.add(file, offset, offset);
    }
    return plan;
}

// One movie on a pool: the regions of the one file are read on several
// workers at once through the one reader acquired, into the values one task
// reads; the file's first damaged frame in plan order is the error, naming
// its element and box, whatever the order in which the workers meet the
// damaged frames; the completion is ready once the reader is let go.
TEST(executor_image_loader, the_regions_of_one_file_are_read_on_several_workers_as_one_task_reads_them) {
    struct case_ {
        char const* name;
        std::set<std::uint64_t> damaged;
        std::string message;
    };
    case_ const cases[] = {
        {"sound", {}, ""},
        {"damaged", {5, 9},
         "S: frame 5 is damaged: Element 5 of the array is read from 6@S (index 5) in a box of 1 by 2 by 2, and the "
         "file's extents are 12 by 2 by 2."},
    };
    std::uint64_t const frames = 12;
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.name);
        testing::run_within(std::chrono::seconds(20), [&] {
            auto const overlap = std::make_shared<read_overlap>();
            auto stack = std::make_shared<stack_of_frames>(frames, c.damaged, overlap);
            std::weak_ptr<stack_of_frames> const watch = stack;
            auto const provider = std::make_shared<stack_provider>(std::move(stack));
            array destination =
                make_array(make_contiguous_array_descriptor(extents_t{frames, 2, 2}, numerical_type::float32));
            {
                executor_image_loader const loader(provider, std::make_shared<thread_pool_executor>(4));
                auto const done =
                    loader.load(destination.share(), make_stack_plan(frames), strict_image_transfer_sanitizer::get_shared());
                if (c.message.empty()) {
                    EXPECT_NO_THROW(done->get());
                } else {
                    EXPECT_EQ(testing::message_from<std::runtime_error>(*done), c.message);
                }
                EXPECT_TRUE(watch.expired());
            }
            EXPECT_EQ(provider->acquires.load(), 1);
            EXPECT_GE(overlap->get_most(), 2u);
            if (!c.message.empty()) return;
            auto const* const values = reinterpret_cast<float const*>(destination.get_data());
            for (std::uint64_t k = 0; k < frames; ++k)
                for (std::uint64_t v = 0; v < 4; ++v) EXPECT_EQ(values[k * 4 + v], static_cast<float>(100 * k + v));
        });
    }
}

}  // namespace
}  // namespace nurvel
