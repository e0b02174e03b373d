/*
 * Checks that synchronous_executor does everything within submit: it runs the task on the caller's
 * thread, tells the notifier the outcome and then destroys the task. Errors of a task go to the
 * notifier and do not leave submit, whereas a null argument is raised to the caller. The last test
 * joins the executor with counting_completion, which gathers the outcomes of several tasks.
 */
#include <nurvel/executor.hpp>

#include "support/executor_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nurvel {
namespace {

using testing::make_task;
using testing::recording_notifier;

TEST(synchronous_executor, runs_the_task_inside_submit_then_tells_then_destroys) {
    synchronous_executor runner;
    std::vector<std::string> events;
    std::thread::id ran_on;

    // Writes into the same list as the task, so that one vector shows the order of all steps. It
    // keeps a reference, so the list must outlive it.
    class logging_notifier final : public completion_notifier {
    public:
        explicit logging_notifier(std::vector<std::string>& events) : events_(events) {}
        void notify_done(std::exception_ptr error) override { events_.push_back(error ? "failed" : "told"); }

    private:
        std::vector<std::string>& events_;
    };

    // The first function is the task's work and the second runs when the task is destroyed, which
    // has to come after the notifier was told.
    runner.submit(make_task(
                      [&] {
                          ran_on = std::this_thread::get_id();
                          events.push_back("ran");
                      },
                      [&] { events.push_back("destroyed"); }),
                  std::make_shared<logging_notifier>(events));
    EXPECT_EQ(events, (std::vector<std::string>{"ran", "told", "destroyed"}));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(synchronous_executor, hands_any_error_of_the_task_to_the_notifier) {
    synchronous_executor runner;
    auto const notifier = std::make_shared<recording_notifier>();
    // An int is not a std::exception, so this shows that errors of any type are caught and passed
    // on.
    EXPECT_NO_THROW(runner.submit(make_task([] { throw 42; }), notifier));
    EXPECT_NO_THROW(runner.submit(make_task([] { throw std::logic_error("no"); }), notifier));
    EXPECT_NO_THROW(runner.submit(make_task([] {}), notifier));

    std::vector<std::exception_ptr> const errors = notifier->get_errors();
    // The notifier is told once per task, also on success, when the error is a null pointer.
    ASSERT_EQ(errors.size(), 3u);
    ASSERT_TRUE(errors[0]);
    try {
        std::rethrow_exception(errors[0]);
    } catch (int value) {
        EXPECT_EQ(value, 42);
    }
    EXPECT_THROW(std::rethrow_exception(errors[1]), std::logic_error);
    EXPECT_FALSE(errors[2]);
}

TEST(synchronous_executor, refuses_a_null_task_or_notifier_and_runs_nothing) {
    synchronous_executor runner;
    bool ran = false;
    struct case_ {
        bool with_task;
        bool with_notifier;
        char const* message;
    };
    // The first row lacks both and expects the message about the task, so the task is checked
    // before the notifier.
    for (case_ const& c : {case_{false, false, "synchronous_executor: The task must not be null."},
                           case_{false, true, "synchronous_executor: The task must not be null."},
                           case_{true, false, "synchronous_executor: The notifier must not be null."}}) {
        try {
            runner.submit(c.with_task ? make_task([&] { ran = true; }) : nullptr,
                          c.with_notifier ? std::make_shared<recording_notifier>() : nullptr);
            ADD_FAILURE() << "nothing was raised for " << c.message;
        } catch (std::invalid_argument const& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    EXPECT_FALSE(ran);
}

TEST(synchronous_executor, counting_completion_collects_its_tasks) {
    synchronous_executor runner;
    auto const done = std::make_shared<counting_completion>(3);
    runner.submit(make_task([] {}), done);
    runner.submit(make_task([] { throw std::runtime_error("second"); }), done);
    // Two of three tasks are done and one has failed, but an error alone does not make the
    // completion ready; it waits for the full count.
    EXPECT_FALSE(done->is_ready());
    runner.submit(make_task([] { throw std::runtime_error("third"); }), done);
    ASSERT_TRUE(done->is_ready());
    try {
        done->get();
        FAIL() << "get returned normally";
    } catch (std::runtime_error const& error) {
        // The second and third tasks both fail; the error that came first is kept and the later
        // one is dropped.
        EXPECT_STREQ(error.what(), "second");
    }
}

}  // namespace
}  // namespace nurvel
