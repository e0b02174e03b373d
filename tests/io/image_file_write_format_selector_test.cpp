/*
 * Checks how a write selector picks the format that creates a file, and what that format is given.
 * Stub formats score a path by its extension, or also by the bytes of the old file there, and
 * return a writer that stores nothing but carries the name of its format. From that name the tests
 * read who was chosen. Further tests mix such a format with the builtin ones, register it while
 * other threads are opening files, and race the first use of the shared selector.
 */
#include <nurvel/exceptions.hpp>
#include <nurvel/image_file_format.hpp>
#include <nurvel/image_file_format_selector.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/executor_test_support.hpp"
#include "support/message_of.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

class recording_writer final : public image_writer {
public:
    // Keeps its own copy of the descriptor, so a test can check that the one given to the selector
    // reached the format intact.
    recording_writer(std::string name, image_descriptor descriptor)
        : name(std::move(name)), descriptor_(std::move(descriptor)) {}
    image_descriptor const& get_descriptor() override { return descriptor_; }
    void write(const_array_ref, image_transfer_plan const&) override {}
    void flush() override {}

    std::string name;

private:
    image_descriptor descriptor_;
};

// Claims one extension with a given score and creates nothing.
class scripted_write_format final : public image_file_write_format {
public:
    scripted_write_format(std::string name, std::string extension, int score)
        : name_(std::move(name)), extension_(std::move(extension)), score_(score) {}

    std::string get_name() override { return name_; }
    int get_suitability(image_file_probe const& probe) override {
        // The probe gives the extension in lower case, so extension_ has to be in lower case too,
        // with its dot.
        return probe.get_extension() == extension_ ? score_ : std::numeric_limits<int>::min();
    }
    std::shared_ptr<image_writer> open(image_file_probe const& probe, image_descriptor const& descriptor,
                                       image_metadata const&) override {
        // The path as the caller spelled it, not the lower-case form used for scoring.
        last_path = probe.get_path();
        return std::make_shared<recording_writer>(name_, descriptor);
    }

    std::string last_path;

private:
    std::string name_;
    std::string extension_;
    int score_;
};

// Runs an open that should be refused and returns the error's text. The descriptor is an ordinary
// 2 by 3 image, so the refusal comes from the path alone.
std::string unsupported_message_of(image_file_write_format_selector const& selector, std::string const& path) {
    std::vector<std::uint64_t> const extents{2, 3};
    return testing::message_of<unsupported_operation_error>(
        [&] { selector.open(path, image_descriptor(extents, 2, numerical_type::float32), image_metadata()); });
}

TEST(image_file_write_format_selector, refuses_a_path_no_format_creates_whether_or_not_a_file_is_there) {
    testing::temporary_directory const folder;
    std::string const existing = folder.path_of("existing.xyz");
    std::ofstream(existing) << "x";
    std::string const missing = folder.path_of("missing.xyz");

    image_file_write_format_selector empty;
    image_file_write_format_selector other_extension;
    // Its one format declines ".xyz", which must end in the same refusal as having no format at
    // all.
    other_extension.register_format(std::make_unique<scripted_write_format>("A", ".abc", 0));
    for (image_file_write_format_selector const* selector : {&empty, &other_extension}) {
        EXPECT_EQ(selector->get_most_suitable_format(image_file_probe(missing)), nullptr);
        // The text is the same for both paths. Unlike reading, creating a file doesn't depend on
        // one being there.
        for (std::string const& path : {existing, missing})
            EXPECT_EQ(unsupported_message_of(*selector, path),
                      path +
                          ": image_file_write_format_selector::open: No registered format can create the file: The "
                          "library's formats create files named .mrc, .mrcs, .map, .tif and .tiff");
    }
    // A refused open must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(image_file_write_format_selector, creates_with_the_first_of_the_best_formats_and_the_given_descriptor) {
    image_file_write_format_selector selector;
    EXPECT_FALSE(selector.register_format(nullptr));
    // WEAK is registered first but loses with -1024 against 0. FIRST and SECOND tie at 0, and the
    // earlier one wins, so the winner is neither the first nor the last format registered.
    auto weak = std::make_unique<scripted_write_format>("WEAK", ".out", -1024);
    auto first = std::make_unique<scripted_write_format>("FIRST", ".out", 0);
    auto second = std::make_unique<scripted_write_format>("SECOND", ".out", 0);
    // Taken before the move below. The selector then owns the format and keeps it alive for the
    // checks on last_path.
    scripted_write_format* const winner = first.get();
    EXPECT_TRUE(selector.register_format(std::move(weak)));
    EXPECT_TRUE(selector.register_format(std::move(first)));
    EXPECT_TRUE(selector.register_format(std::move(second)));

    // No file exists at this path, and ".OUT" matches ".out" because the probe lowers the
    // extension.
    EXPECT_EQ(selector.get_most_suitable_format(image_file_probe("any/where.OUT")), winner);
    std::vector<std::uint64_t> const extents{4, 5, 6};
    auto const writer = selector.open("any/where.OUT", image_descriptor(extents, 2, numerical_type::int16), {});
    ASSERT_NE(writer, nullptr);
    // The cast holds because every format in this selector returns a recording_writer.
    EXPECT_EQ(static_cast<recording_writer&>(*writer).name, "FIRST");
    EXPECT_EQ(winner->last_path, "any/where.OUT");
    auto const descriptor = writer->get_descriptor();
    EXPECT_EQ(std::vector<std::uint64_t>(descriptor.get_extents().begin(), descriptor.get_extents().end()), extents);
    EXPECT_EQ(descriptor.get_core_rank(), 2u);
    EXPECT_EQ(descriptor.get_data_type(), numerical_type::int16);
}

// Claims files of an extension whose old file at the path begins with a
// mark, above the builtin formats; records the leading bytes it was shown.
class old_bytes_write_format final : public image_file_write_format {
public:
    std::string get_name() override { return "MARKED"; }
    int get_suitability(image_file_probe const& probe) override {
        auto const bytes = probe.get_leading_bytes();
        // Noted before the decision, so it also counts the bytes of files that the format
        // declines.
        seen_bytes = bytes.size();
        // The size is tested first, since begin() + 6 would run past the end of a shorter file.
        bool const marked = bytes.size() >= 6 && std::string(bytes.begin(), bytes.begin() + 6) == "MARKED";
        // The score has to be above that of the builtin MRC format, not equal to it: on a tie the
        // format registered first would win, and the test wants the same choice in either order.
        return probe.get_extension() == ".mrc" && marked ? 1 : std::numeric_limits<int>::min();
    }
    std::shared_ptr<image_writer> open(image_file_probe const&, image_descriptor const& descriptor,
                                       image_metadata const&) override {
        return std::make_shared<recording_writer>("MARKED", descriptor);
    }

    std::uint64_t seen_bytes = 0;
};

// The builtin formats choose by the extension alone, so their selector reads
// none of the old file's bytes; a format of the caller's beside them is
// shown those bytes, whichever was registered first.
TEST(image_file_write_format_selector, a_format_that_scores_the_old_files_bytes_is_shown_them_beside_the_builtin_ones) {
    testing::temporary_directory const folder;
    std::string const marked = folder.path_of("marked.mrc");
    // That makes 5006 bytes, more than the 4096 a probe reads, so a full set of leading bytes is
    // exactly max_leading_bytes.
    std::ofstream(marked) << "MARKED" << std::string(5000, 'x');
    std::string const plain = folder.path_of("plain.mrc");
    std::vector<std::uint64_t> const extents{2, 3};
    image_descriptor const descriptor(extents, 2, numerical_type::float32);
    for (bool const builtin_first : {true, false}) {
        SCOPED_TRACE(builtin_first ? "builtin formats first" : "the caller's format first");
        // Written anew on each turn, because the builtin writer took this path on the turn before.
        std::ofstream(plain) << std::string(5000, 'y');
        image_file_write_format_selector selector;
        auto format = std::make_unique<old_bytes_write_format>();
        // The selector owns the format after the registration, and this pointer is the way to read
        // seen_bytes later.
        old_bytes_write_format* const caller_format = format.get();
        if (builtin_first) selector.register_builtin_formats();
        selector.register_format(std::move(format));
        if (!builtin_first) selector.register_builtin_formats();

        auto const chosen = selector.open(marked, descriptor, image_metadata());
        // The cast gives null both for a null writer and for a writer of another type, so the next
        // line rules out both.
        auto const* const recorded = dynamic_cast<recording_writer const*>(chosen.get());
        ASSERT_NE(recorded, nullptr);
        EXPECT_EQ(recorded->name, "MARKED");
        EXPECT_EQ(caller_format->seen_bytes, image_file_probe::max_leading_bytes);
        // The builtin MRC writer takes the path whose old file is unmarked.
        auto const builtin = selector.open(plain, descriptor, image_metadata());
        EXPECT_EQ(dynamic_cast<recording_writer const*>(builtin.get()), nullptr);
        EXPECT_EQ(caller_format->seen_bytes, image_file_probe::max_leading_bytes);
    }
}

// Opens on several threads while a format that scores the old files' bytes
// is registered: every open that begins once the registration has returned
// shows it the bytes, and so chooses it, whether or not the open before read
// them. The MRC format refuses the 64-bit floats before it creates anything,
// so that every old file keeps its mark.
TEST(image_file_write_format_selector, an_open_after_a_format_that_scores_bytes_was_registered_shows_it_the_bytes) {
    testing::temporary_directory const folder;
    constexpr int thread_count = 4;
    constexpr int opens_per_thread = 40;
    std::vector<std::string> paths;
    for (int t = 0; t < thread_count; ++t) {
        // A path for each thread, so that no two threads open the same file.
        paths.push_back(folder.path_of("marked" + std::to_string(t) + ".mrc"));
        std::ofstream(paths.back()) << "MARKED" << std::string(100, 'x');
    }
    std::vector<std::uint64_t> const extents{2, 3};
    image_descriptor const descriptor(extents, 2, numerical_type::float64);
    image_file_write_format_selector selector;
    selector.register_builtin_formats();
    // Shows that the builtin formats alone refuse this descriptor. A writer returned later can
    // therefore only come from the marked format. It also lets one open finish before any format
    // that scores bytes is there.
    EXPECT_THROW(selector.open(paths[0], descriptor, image_metadata()), unsupported_operation_error);
    auto format = std::make_unique<old_bytes_write_format>();
    std::atomic<bool> registered{false};
    std::atomic<int> missed{0};
    // Four opening threads and the one that registers make five arrivals.
    std::latch start(thread_count + 1);
    testing::run_within(testing::time_limit, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < opens_per_thread; ++i) {
                    // Read before the open starts. If it is true, the registration had already
                    // returned and this open must choose the new format. Read after the open, it
                    // would also count opens that merely overlapped the registration.
                    bool const after = registered.load();
                    bool chose_marked = false;
                    try {
                        // A refusal throws before the assignment, so chose_marked stays false.
                        chose_marked = selector.open(paths[t], descriptor, image_metadata()) != nullptr;
                    } catch (unsupported_operation_error const&) {
                    }
                    // An open that began before the flag was set may go either way and is not
                    // counted.
                    if (after && !chose_marked) ++missed;
                }
            });
        start.arrive_and_wait();
        selector.register_format(std::move(format));
        // Set only once register_format has returned. Set any earlier, it would demand the new
        // format of opens that could rightly miss it.
        registered = true;
        for (auto& thread : threads) thread.join();
    });
    EXPECT_EQ(missed.load(), 0);
    // The threads may have finished all their opens before the registration, and then missed is 0
    // without a single counted open. This one surely comes after it.
    EXPECT_NE(selector.open(paths[0], descriptor, image_metadata()), nullptr);
}

// The only test of this program that calls get_shared.
TEST(image_file_write_format_selector, get_shared_raced_on_first_use_builds_one_selector) {
    constexpr int thread_count = 8;
    // One element for each thread, made beforehand, so the threads write without a lock. The joins
    // come before the comparison.
    std::vector<image_file_write_format_selector const*> seen(thread_count);
    std::latch start(thread_count);
    testing::run_within(testing::time_limit, [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < thread_count; ++i)
            threads.emplace_back([&, i] {
                // Releases the eight threads together, so that several can be inside the first
                // call at once.
                start.arrive_and_wait();
                seen[i] = image_file_write_format_selector::get_shared().get();
            });
        for (auto& thread : threads) thread.join();
    });
    ASSERT_NE(seen[0], nullptr);
    // A second selector built in the race would show as a different address in at least one
    // element.
    for (int i = 1; i < thread_count; ++i) EXPECT_EQ(seen[i], seen[0]);
}

}  // namespace
}  // namespace nurvel
