/*
 * Checks how a read selector picks a format for a file and opens it. Scripted formats return fixed
 * scores and log each call, so a test can see who was asked, who opened the file and what bytes
 * the probe carried. A format built on callbacks stands in where a test needs one to throw, to
 * block or to return null. The selector owns its formats once they are registered, so the tests
 * keep raw pointers or references to them, or share a log that outlives the selector. The last
 * test races the first use of the shared selector.
 */
#include <nurvel/exceptions.hpp>
#include <nurvel/image_file_format.hpp>
#include <nurvel/image_file_format_selector.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/executor_test_support.hpp"
#include "support/message_of.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

// The score by which a format declines a file. One above it is already a claim and can win.
constexpr int least_score = std::numeric_limits<int>::min();

// What the formats of one test were asked, in order.
struct format_log {
    // Guards the lists below. The formats lock it in each method that logs, and also in their
    // destructor.
    std::mutex mutex;
    std::vector<std::string> scored;
    std::vector<std::string> opened;
    std::vector<std::string> destroyed;
    // The leading bytes of the probe that open was given, one string per call.
    std::vector<std::string> probed_bytes;
};

class named_reader final : public image_reader {
public:
    explicit named_reader(std::string name) : name(std::move(name)) {}
    image_descriptor const& get_descriptor() const override { return descriptor_; }
    image_metadata const& get_metadata() const override { return metadata_; }
    void read(array_ref, image_transfer_plan const&) const override {}

    // Public, so that a test can tell from the reader which format made it.
    std::string name;

private:
    image_descriptor descriptor_{std::vector<std::uint64_t>{1}, 1, numerical_type::uint8};
    image_metadata metadata_;
};

class scripted_read_format final : public image_file_read_format {
public:
    // The log is held by shared pointer because the destructor still writes to it, whenever the
    // selector lets the format go.
    scripted_read_format(std::string name, int score, std::shared_ptr<format_log> log)
        : name_(std::move(name)), score_(score), log_(std::move(log)) {}
    ~scripted_read_format() override {
        std::lock_guard lock(log_->mutex);
        log_->destroyed.push_back(name_);
    }

    std::string get_name() override { return name_; }
    int get_suitability(image_file_probe const&) override {
        std::lock_guard lock(log_->mutex);
        log_->scored.push_back(name_);
        return score_;
    }
    std::shared_ptr<image_reader> open(image_file_probe const& probe) override {
        std::lock_guard lock(log_->mutex);
        log_->opened.push_back(name_);
        auto const bytes = probe.get_leading_bytes();
        log_->probed_bytes.emplace_back(bytes.begin(), bytes.end());
        return std::make_shared<named_reader>(name_);
    }

private:
    std::string name_;
    int score_;
    std::shared_ptr<format_log> log_;
};

// Stands in for whatever a format might do wrong or slowly.
class callback_read_format final : public image_file_read_format {
public:
    // By default the format claims any file with 0 and opens it as null. A test replaces either
    // callback, also after the format was registered.
    std::function<int()> score = [] { return 0; };
    std::function<std::shared_ptr<image_reader>()> open_file = [] { return nullptr; };

    std::string get_name() override { return "CALLBACK"; }
    int get_suitability(image_file_probe const&) override { return score(); }
    std::shared_ptr<image_reader> open(image_file_probe const&) override { return open_file(); }
};

using testing::message_of;

class image_file_read_format_selector_test : public ::testing::Test {
protected:
    void SetUp() override {
        existing_ = folder_.path_of("image.dat");
        // The temporary stream is closed at the end of this statement, so the seven bytes are in
        // the file before a probe reads it.
        std::ofstream(existing_, std::ios::binary) << "leading";
    }

    testing::temporary_directory folder_;
    std::string existing_;
    std::shared_ptr<format_log> log_ = std::make_shared<format_log>();
};

TEST_F(image_file_read_format_selector_test, without_formats_tells_a_missing_file_from_an_unreadable_one) {
    image_file_read_format_selector const selector;
    EXPECT_EQ(selector.get_most_suitable_format(image_file_probe(existing_)), nullptr);
    // The file exists, so the fault lies with the formats and the error is an unsupported
    // operation. The missing path below gives an image_file_error with the system's reason
    // instead.
    EXPECT_EQ(message_of<unsupported_operation_error>([&] { selector.open(existing_); }),
              existing_ + ": image_file_read_format_selector::open: No registered format can read the file.");
    std::string const missing = folder_.path_of("missing.mrc");
    EXPECT_EQ(message_of<image_file_error>([&] { selector.open(missing); }),
              missing +
                  ": image_file_read_format_selector::open: No registered format claims the path, and no readable "
                  "file exists there: No such file or directory");
}

TEST_F(image_file_read_format_selector_test, chooses_the_strictly_highest_score_and_the_first_on_ties) {
    struct case_ {
        std::vector<int> scores;
        std::optional<std::size_t> winner;
    };
    // In {5, -3, 5, 7, 7} the first 5 leads, -3 and the second 5 don't beat it, the 7 at index 3
    // does, and the last 7 only ties, so index 3 wins. The rows with least_score show that it
    // can't win even when nothing else is registered, while least_score + 1 can.
    case_ const cases[] = {
        {{0, 0}, 0},
        {{-1024, 0}, 1},
        {{0, -1024}, 0},
        {{least_score}, std::nullopt},
        {{least_score, least_score}, std::nullopt},
        {{least_score + 1}, 0},
        {{least_score, least_score + 1}, 1},
        {{5, -3, 5, 7, 7}, 3},
        {{-1024, -1024, -2}, 2},
        {{std::numeric_limits<int>::max(), 0}, 0},
    };
    for (case_ const& c : cases) {
        // A log for each row, since the formats of the row before have written to theirs.
        auto const log = std::make_shared<format_log>();
        image_file_read_format_selector selector;
        std::vector<image_file_read_format*> formats;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.scores.size(); ++i) {
            // Appended, not "F" + ...: GCC 12 warns falsely on that form.
            names.emplace_back("F");
            names.back() += std::to_string(i);
            auto format = std::make_unique<scripted_read_format>(names.back(), c.scores[i], log);
            // Taken before the move, as the selector owns the format afterwards. The pointer stays
            // valid while the selector of this row lives.
            formats.push_back(format.get());
            EXPECT_TRUE(selector.register_format(std::move(format)));
        }
        std::string const label = ::testing::PrintToString(c.scores);

        image_file_read_format* const chosen = selector.get_most_suitable_format(image_file_probe(existing_));
        EXPECT_EQ(chosen, c.winner ? formats[*c.winner] : nullptr) << label;
        // Each format is asked once, in the order of registration. The search doesn't stop early:
        // in {max, 0} the second format is scored although nothing can beat the first.
        EXPECT_EQ(log->scored, names) << label;
        EXPECT_TRUE(log->opened.empty()) << label;

        if (c.winner) {
            auto const reader = selector.open(existing_);
            ASSERT_NE(reader, nullptr);
            EXPECT_EQ(static_cast<named_reader const&>(*reader).name, names[*c.winner]) << label;
            // The losers are not opened, not even as a fallback.
            EXPECT_EQ(log->opened, std::vector<std::string>{names[*c.winner]}) << label;
        } else {
            EXPECT_EQ(message_of<unsupported_operation_error>([&] { selector.open(existing_); }),
                      existing_ + ": image_file_read_format_selector::open: No registered format can read the file.")
                << label;
            EXPECT_TRUE(log->opened.empty()) << label;
        }
    }
}

TEST_F(image_file_read_format_selector_test, hands_the_scored_probe_to_the_winner) {
    image_file_read_format_selector selector;
    selector.register_format(std::make_unique<scripted_read_format>("A", 0, log_));
    selector.open(existing_);
    // The file is shorter than the probe's limit, so the winner sees its whole content.
    EXPECT_EQ(log_->probed_bytes, std::vector<std::string>{"leading"});
}

TEST_F(image_file_read_format_selector_test, ignores_a_null_format) {
    image_file_read_format_selector selector;
    // The return value tells whether the format was taken. A null one leaves the selector as empty
    // as before.
    EXPECT_FALSE(selector.register_format(nullptr));
    EXPECT_EQ(selector.get_most_suitable_format(image_file_probe(existing_)), nullptr);
    EXPECT_THROW(selector.open(existing_), unsupported_operation_error);
}

TEST_F(image_file_read_format_selector_test, passes_errors_of_the_formats_through_and_stays_usable) {
    image_file_read_format_selector selector;
    auto format = std::make_unique<callback_read_format>();
    // Lets the test swap the callbacks after the selector has taken ownership.
    callback_read_format& scripted = *format;
    selector.register_format(std::move(format));

    // A lock that an exception left held would block the next call, hence the time limit.
    testing::run_within(testing::time_limit, [&] {
        scripted.score = []() -> int { throw std::domain_error("scoring failed"); };
        EXPECT_EQ(message_of<std::domain_error>([&] { selector.open(existing_); }), "scoring failed");
        image_file_probe const probe(existing_);
        EXPECT_EQ(message_of<std::domain_error>([&] { selector.get_most_suitable_format(probe); }),
                  "scoring failed");

        // The lock was given back: scoring again works.
        scripted.score = [] { return 0; };
        // The score is 0 again by now, so open gets past the scoring and reaches this callback.
        scripted.open_file = []() -> std::shared_ptr<image_reader> { throw image_file_format_error("broken"); };
        EXPECT_EQ(message_of<image_file_format_error>([&] { selector.open(existing_); }), "broken");

        // What the winner answers is returned as it is, null included.
        scripted.open_file = [] { return std::shared_ptr<image_reader>(); };
        EXPECT_EQ(selector.open(existing_), nullptr);
    });
}

TEST_F(image_file_read_format_selector_test, opens_outside_its_lock) {
    image_file_read_format_selector selector;
    auto format = std::make_unique<callback_read_format>();
    // Both opens must be inside the format at once, which they can't be if
    // the selector held its lock while opening.
    std::latch both_opening(2);
    // The first thread to arrive waits here for the second. If opens ran one after the other, the
    // second would never come and the time limit would end the test.
    format->open_file = [&] {
        both_opening.arrive_and_wait();
        return std::make_shared<named_reader>("A");
    };
    selector.register_format(std::move(format));

    testing::run_within(testing::time_limit, [&] {
        std::thread other([&] { selector.open(existing_); });
        selector.open(existing_);
        // Joined inside the limited call, because the thread uses the selector and the latch by
        // reference.
        other.join();
    });
}

TEST_F(image_file_read_format_selector_test, destroys_its_formats_in_registration_order) {
    {
        // The inner scope ends the selector before the log is compared. The log belongs to the
        // fixture and outlives it.
        image_file_read_format_selector selector;
        for (char const* name : {"A", "B", "C"})
            selector.register_format(std::make_unique<scripted_read_format>(name, 0, log_));
    }
    EXPECT_EQ(log_->destroyed, (std::vector<std::string>{"A", "B", "C"}));
}

// The only test of this program that calls get_shared, so that the race is
// on its first use.
TEST(image_file_read_format_selector, get_shared_raced_on_first_use_builds_one_selector) {
    constexpr int thread_count = 8;
    // Sized before the threads start, so each writes only its own element and needs no lock. The
    // elements are read after the joins.
    std::vector<image_file_read_format_selector const*> seen(thread_count);
    std::vector<std::shared_ptr<image_file_read_format_selector const> const*> handles(thread_count);
    std::latch start(thread_count);
    testing::run_within(testing::time_limit, [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < thread_count; ++i)
            threads.emplace_back([&, i] {
                // Holds the threads back until all eight have arrived, so that their first calls
                // overlap as closely as possible.
                start.arrive_and_wait();
                // Bound by reference on purpose: a copy of the shared pointer would have a
                // different address in each thread, and the comparison of the handles would fail.
                auto const& shared = image_file_read_format_selector::get_shared();
                handles[i] = &shared;
                seen[i] = shared.get();
            });
        for (auto& thread : threads) thread.join();
    });
    ASSERT_NE(seen[0], nullptr);
    for (int i = 1; i < thread_count; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(handles[i], handles[0]);
    }
    // A later call, after the race, must still return the same handle.
    EXPECT_EQ(&image_file_read_format_selector::get_shared(), handles[0]);
}

}  // namespace
}  // namespace nurvel
