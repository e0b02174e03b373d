#include "async/job_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/executor_test_support.hpp"

namespace nurvel {
namespace {

using testing::make_task;
using testing::recording_notifier;

// A job whose task, when run, records its number.
job make_job(std::vector<int>& record, int number, std::shared_ptr<completion_notifier> const& notifier) {
    return job{make_task([&record, number] { record.push_back(number); }), notifier};
}

TEST(job_queue, gives_jobs_back_in_order_across_blocks_as_they_fill_and_empty) {
    // Runs of pushes and pops of many lengths, so that the queue empties at
    // every place in a block and fills across several.
    job_queue queue;
    auto const notifier = std::make_shared<recording_notifier>();
    std::vector<int> taken;
    int pushed = 0;
    int popped = 0;
    for (int const run : {1, 63, 64, 65, 2, 127, 128, 129, 300, 7}) {
        for (int i = 0; i < run; ++i) {
            queue.push(make_job(taken, pushed++, notifier));
            EXPECT_FALSE(queue.seems_empty());
        }
        // Not all at once: some stay behind for the next run.
        for (int i = 0; i < run - run / 3; ++i) {
            job next;
            ASSERT_TRUE(queue.try_pop(next));
            next.work->run();
            ++popped;
        }
    }
    for (job next; queue.try_pop(next); next = job{}) {
        next.work->run();
        ++popped;
    }
    EXPECT_EQ(popped, pushed);
    EXPECT_TRUE(queue.seems_empty());
    job none;
    EXPECT_FALSE(queue.try_pop(none));
    EXPECT_EQ(none.work, nullptr);
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(pushed));
    for (int i = 0; i < pushed; ++i) ASSERT_EQ(taken[i], i);
}

TEST(job_queue, destroyed_with_jobs_in_destroys_them_notifier_share_first) {
    std::vector<bool> released_first;
    {
        job_queue queue;
        for (int i = 0; i < 200; ++i) {
            auto notifier = std::make_shared<recording_notifier>();
            std::weak_ptr<recording_notifier> const watched = notifier;
            queue.push(job{make_task([] {}, [&released_first, watched] { released_first.push_back(watched.expired()); }),
                           std::move(notifier)});
        }
        job next;
        ASSERT_TRUE(queue.try_pop(next));
    }
    // The one taken is destroyed last, with its job.
    ASSERT_EQ(released_first.size(), 200u);
    for (bool const released : released_first) EXPECT_TRUE(released);
}

}  // namespace
}  // namespace nurvel
