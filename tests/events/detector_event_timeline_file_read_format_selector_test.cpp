/*
 * Exercises how a selector picks among registered formats and what comes of opening a path through
 * it. The formats score a probe of the path, the highest score wins, and open passes on that
 * format's reader or error. Where no format claims the path, the error type depends on whether the
 * file exists. Formats with fixed scores keep the choice down to scores and registration order,
 * and the registry, the shared selector and the file provider are then tested on top of the same
 * selection.
 */
#include <nurvel/detector_event_timeline_file_read_format.hpp>
#include <nurvel/detector_event_timeline_file_read_format_selector.hpp>
#include <nurvel/exceptions.hpp>
#include <nurvel/file_detector_event_timeline_reader_provider.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_detector_event_timeline_format.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using testing::fixed_score_detector_event_timeline_format;
using testing::in_memory_detector_event_timeline_reader;

// The score that declines a file: a format returning it is not chosen even when it is the only
// one. Any higher score, such as -1024, is a claim.
constexpr int least_score = std::numeric_limits<int>::min();

// The reader's descriptor needs a time extent of at least 1, since zero is refused. Callers pass
// different values to get readers that can be told apart.
std::shared_ptr<detector_event_timeline_reader> make_reader(std::uint64_t time_extent) {
    std::vector<std::uint64_t> const extents = {4, 4};
    std::vector<std::uint64_t> const subdivisions = {1, 1};
    return std::make_shared<in_memory_detector_event_timeline_reader>(
        detector_event_timeline_descriptor(extents, subdivisions, time_extent, 0),
        std::vector<std::vector<std::uint32_t>>{});
}

// Without a reader, the format can still win the selection, but opening through it throws a
// runtime error saying that it opens nothing.
std::unique_ptr<detector_event_timeline_file_read_format> make_format(
    std::string name, int score, std::shared_ptr<detector_event_timeline_reader> reader = nullptr) {
    return std::make_unique<fixed_score_detector_event_timeline_format>(std::move(name), score, std::move(reader));
}

// Opens a new reader of every existing file.
class opening_format final : public detector_event_timeline_file_read_format {
public:
    std::string get_name() override { return "opening"; }
    int get_suitability(image_file_probe const& probe) override { return probe.exists() ? 0 : least_score; }
    std::shared_ptr<detector_event_timeline_reader> open(image_file_probe const&) override { return make_reader(1); }
};

// Gives each test a fresh folder with one existing file, whose text is no event format, and one
// path where nothing was created.
class event_selector_test : public ::testing::Test {
protected:
    event_selector_test() : existing_(folder_.path_of("frames.events")), missing_(folder_.path_of("none.events")) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test probes it.
        std::ofstream(existing_) << "not an event file";
    }

    // Must stay declared before the two paths: members are initialized in declaration order, and
    // both paths are made from the folder.
    nurvel::testing::temporary_directory folder_;
    std::string existing_;
    std::string missing_;
};

TEST_F(event_selector_test, an_empty_selector_tells_a_missing_file_from_an_unreadable_one) {
    detector_event_timeline_file_read_format_selector const selector;
    try {
        selector.open(existing_);
        ADD_FAILURE() << "opened";
    } catch (unsupported_operation_error const& error) {
        EXPECT_EQ(error.what(), existing_ + ": detector_event_timeline_file_read_format_selector::open: No registered "
                                            "format can read the file.");
    }
    // With the same empty selector, only the absence of the file changes the error type. The
    // message ends in the system's text for a missing file.
    try {
        selector.open(missing_);
        ADD_FAILURE() << "opened";
    } catch (image_file_error const& error) {
        EXPECT_EQ(error.what(), missing_ + ": detector_event_timeline_file_read_format_selector::open: No registered "
                                           "format claims the path, and no readable file exists there: No such "
                                           "file or directory");
    }
}

TEST_F(event_selector_test, chooses_the_strictly_highest_score_and_the_first_on_ties) {
    auto const first = make_reader(1);
    auto const second = make_reader(2);
    auto const third = make_reader(3);
    // The scores are given in registration order. The winner is an index into names and readers,
    // or -1 where every format declines.
    struct choice {
        std::vector<int> scores;
        int winner;
    };
    // In {-1024, 0, 0} the second format beats the first, and the third only equals it, so index 1
    // stays the winner. In {least_score, -1024} a low claim still beats a refusal.
    std::vector<choice> const choices = {
        {{0, 0}, 0},
        {{0, -1024}, 0},
        {{least_score, -1024}, 1},
        {{least_score, -1024, 0}, 2},
        {{-1024, 0, 0}, 1},
        {{least_score}, -1},
        {{least_score, least_score}, -1},
    };
    std::vector<std::shared_ptr<detector_event_timeline_reader>> const readers = {first, second, third};
    std::vector<std::string> const names = {"first", "second", "third"};
    for (auto const& [scores, winner] : choices) {
        detector_event_timeline_file_read_format_selector selector;
        for (std::size_t i = 0; i < scores.size(); ++i)
            EXPECT_TRUE(selector.register_format(make_format(names[i], scores[i], readers[i])));
        image_file_probe const probe(existing_);
        auto* const chosen = selector.get_most_suitable_format(probe);
        if (winner < 0) {
            EXPECT_EQ(chosen, nullptr);
            EXPECT_THROW(selector.open(existing_), unsupported_operation_error);
            continue;
        }
        // ASSERT rather than EXPECT, because the next line dereferences the pointer.
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->get_name(), names[winner]);
        // Compares pointers: open must return the very reader that the winning format was given,
        // not an equal one.
        EXPECT_EQ(selector.open(existing_), readers[winner]);
    }
}

TEST_F(event_selector_test, ignores_a_null_format_and_passes_errors_of_open_through) {
    detector_event_timeline_file_read_format_selector selector;
    EXPECT_FALSE(selector.register_format(nullptr));
    // The null format left nothing behind, so the selector still behaves as an empty one.
    EXPECT_THROW(selector.open(existing_), unsupported_operation_error);
    // No reader is passed, so this format wins with score 0 and then throws from open. Its message
    // must arrive unchanged, without the selector's own text.
    selector.register_format(make_format("broken", 0));
    try {
        selector.open(existing_);
        ADD_FAILURE() << "opened";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(error.what(), existing_ + ": broken opens nothing.");
    }
}

TEST_F(event_selector_test, the_registry_hands_out_its_factories_in_order_and_ignores_null) {
    detector_event_timeline_file_read_format_registry registry;
    // A null factory that was kept would be called by register_all below, so it has to be dropped
    // here.
    registry.add(nullptr);
    registry.add([] { return make_format("A", -1024); });
    registry.add([] { return make_format("B", 0); });
    detector_event_timeline_file_read_format_selector selector;
    selector.register_format(make_format("held", -1024));
    registry.register_all(selector);
    // Registering the same factories again must not change the choice: B's 0 still beats the -1024
    // of both "held" and A.
    registry.register_all(selector);
    image_file_probe const probe(existing_);
    EXPECT_EQ(selector.get_most_suitable_format(probe)->get_name(), "B");
}

TEST_F(event_selector_test, the_shared_selector_is_one_and_holds_one_eer_format) {
    auto const& shared = detector_event_timeline_file_read_format_selector::get_shared();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared, detector_event_timeline_file_read_format_selector::get_shared());
    // A file of no known format is refused as unreadable, a missing one as
    // missing: the EER format claims neither.
    EXPECT_THROW(shared->open(existing_), unsupported_operation_error);
    EXPECT_THROW(shared->open(missing_), image_file_error);

    detector_event_timeline_file_read_format_selector builtin;
    builtin.register_builtin_formats();
    // The second call checks that repeated registration does no harm; afterwards neither path is
    // claimed.
    builtin.register_builtin_formats();
    EXPECT_EQ(builtin.get_most_suitable_format(image_file_probe(existing_)), nullptr);
    EXPECT_EQ(builtin.get_most_suitable_format(image_file_probe(missing_)), nullptr);
}

TEST_F(event_selector_test, the_file_provider_opens_anew_on_every_call) {
    try {
        file_detector_event_timeline_reader_provider{nullptr};
        ADD_FAILURE() << "accepted";
    } catch (std::invalid_argument const& error) {
        EXPECT_STREQ(error.what(), "file_detector_event_timeline_reader_provider: The format selector must not be null.");
    }

    // This format makes a new reader on each open. One with a fixed reader would return the same
    // pointer twice and could not show that the provider opens anew.
    auto selector = std::make_shared<detector_event_timeline_file_read_format_selector>();
    selector->register_format(std::make_unique<opening_format>());
    file_detector_event_timeline_reader_provider provider(selector);
    auto const first = provider.acquire(existing_);
    auto const second = provider.acquire(existing_);
    // Both readers are still held here, so different addresses prove different objects rather than
    // reused memory.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->get_descriptor().get_time_extent(), 1u);
    // The format scores a missing path with least_score, so no format claims it and the selector's
    // error for a missing file comes through the provider.
    EXPECT_THROW(provider.acquire(missing_), image_file_error);
}

}  // namespace
}  // namespace nurvel
