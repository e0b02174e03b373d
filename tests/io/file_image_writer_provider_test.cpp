/*
 * Follows a path through the writer provider: declared, its file created by the first acquire, its
 * writer shared by later acquires, flushed, and forgotten on close. The fixture registers a
 * counting format in the selector that the provider is given, so a test can read how many opens
 * and flushes its calls caused, and can switch the format to answer null, fail flushes or wait for
 * a second open. One test uses the builtin formats instead, to see when a new file replaces an old
 * one at its path. The last two tests acquire from several threads.
 */
#include <nurvel/exceptions.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/file_image_writer_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/executor_test_support.hpp"
#include "support/message_of.hpp"
#include "support/raw_test_format.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

// Shared by the format and the writers it opens. Atomic because the threaded tests open files from
// more than one thread.
struct write_counters {
    std::atomic<int> opens{0};
    std::atomic<int> flushes{0};
};

// Counts the flushes of a raw test writer; can be told to fail them.
class counting_writer final : public image_writer {
public:
    counting_writer(std::shared_ptr<image_writer> inner, write_counters& counters, bool failing_flush)
        : inner_(std::move(inner)), counters_(counters), failing_flush_(failing_flush) {}
    image_descriptor const& get_descriptor() override { return inner_->get_descriptor(); }
    void write(const_array_ref source, image_transfer_plan const& plan) override { inner_->write(source, plan); }
    // Counts before it fails or forwards, so a failing flush is counted as well; the inner writer
    // is not flushed in that case.
    void flush() override {
        ++counters_.flushes;
        if (failing_flush_) throw image_file_error("flush failed");
        inner_->flush();
    }

private:
    std::shared_ptr<image_writer> inner_;
    // Refers to the counters of the fixture, which must outlive the writer.
    write_counters& counters_;
    bool failing_flush_;
};

// The raw test write format, counting its opens.
class counting_write_format final : public image_file_write_format {
public:
    // The mode is read during an open. fail_flushes is copied into the writer made there, so it
    // has to be set before the acquire that creates the writer, and a later change does not reach
    // writers already open.
    enum class behaviour { create, answer_null, fail_flushes, wait_for_company };

    explicit counting_write_format(write_counters& counters) : counters_(counters) {}

    std::string get_name() override { return inner_.get_name(); }
    int get_suitability(image_file_probe const& probe) override { return inner_.get_suitability(probe); }
    std::shared_ptr<image_writer> open(image_file_probe const& probe, image_descriptor const& descriptor,
                                       image_metadata const& metadata) override {
        // The first open lingers a little, so that racing acquires pile up
        // behind it.
        if (++counters_.opens == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The open has been counted by now, so an answer of null still adds one to opens.
        if (mode == behaviour::answer_null) return nullptr;
        if (mode == behaviour::wait_for_company) wait_for_company();
        return std::make_shared<counting_writer>(inner_.open(probe, descriptor, metadata), counters_,
                                                 mode == behaviour::fail_flushes);
    }

    std::atomic<behaviour> mode{behaviour::create};
    // Whether two opens were under way at once.
    std::atomic<bool> had_company{false};

private:
    // Waits a while for another open to begin.
    void wait_for_company() {
        ++opening_;
        // The deadline turns opens that run one after another into a had_company that stays false,
        // rather than a wait without end.
        auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Checking had_company as well matters: the second open may raise opening_ to 2 and take
        // it back to 1 while this thread sleeps. Looking at opening_ alone, this thread would then
        // wait out the five seconds.
        while (!had_company && opening_ < 2 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Set before opening_ is lowered, so that a thread which finds the number back at 1 finds
        // the flag set.
        if (opening_ >= 2) had_company = true;
        --opening_;
    }

    std::atomic<int> opening_{0};
    testing::raw_test_file_write_format inner_;
    write_counters& counters_;
};

using testing::message_of;

class file_image_writer_provider_test : public ::testing::Test {
protected:
    file_image_writer_provider_test() {
        auto selector = std::make_shared<image_file_write_format_selector>();
        auto format = std::make_unique<counting_write_format>(counters_);
        // Taken before the move, which leaves format null. Tests change the mode through this
        // pointer once the selector has the format.
        format_ = format.get();
        selector->register_format(std::move(format));
        selector_ = std::move(selector);
    }

    std::string path_of(char const* name) const { return folder_.path_of(name); }
    static image_descriptor descriptor_of(std::vector<std::uint64_t> const& extents) {
        return image_descriptor(extents, 2, numerical_type::float32);
    }

    testing::temporary_directory folder_;
    // Declared before selector_ and so destroyed after it, since the format holds a reference to
    // these counters.
    write_counters counters_;
    counting_write_format* format_;
    std::shared_ptr<image_file_write_format_selector const> selector_;
};

TEST_F(file_image_writer_provider_test, refuses_a_null_selector) {
    EXPECT_EQ(message_of<std::invalid_argument>([] { file_image_writer_provider provider(nullptr); }),
              "file_image_writer_provider: The format selector must not be null.");
}

TEST_F(file_image_writer_provider_test, refuses_paths_in_the_wrong_state) {
    file_image_writer_provider provider(selector_);
    std::string const path = path_of("a.rawtest");
    EXPECT_EQ(message_of<std::out_of_range>([&] { provider.acquire(path); }),
              path + ": file_image_writer_provider::acquire: The file is not declared.");
    EXPECT_EQ(message_of<std::out_of_range>([&] { provider.close(path); }),
              path + ": file_image_writer_provider::close: The file is not declared.");

    provider.declare(path, descriptor_of({2, 3}), {});
    auto const writer = provider.acquire(path);
    // The second declaration asks for other extents, 7 by 7, so that the check of the writer's
    // extents below can tell whether the refused call altered the first one.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { provider.declare(path, descriptor_of({7, 7}), {}); }),
              path + ": file_image_writer_provider::declare: The file is already declared.");
    EXPECT_EQ(provider.get_file_count(), 1u);
    EXPECT_EQ(provider.acquire(path), writer);
    auto const extents = writer->get_descriptor().get_extents();
    // The parentheses around the expected vector keep the macro from splitting its argument at the
    // comma between 2 and 3, which braces alone do not prevent.
    EXPECT_EQ(std::vector<std::uint64_t>(extents.begin(), extents.end()), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(counters_.opens, 1);
}

TEST_F(file_image_writer_provider_test, creates_a_file_on_its_first_acquire_and_flushes_it_on_close) {
    file_image_writer_provider provider(selector_);
    EXPECT_EQ(provider.get_file_count(), 0u);
    std::string const path = path_of("a.rawtest");
    provider.declare(path, descriptor_of({2, 3}), {});
    EXPECT_EQ(provider.get_file_count(), 1u);
    // Declaring only records the file; nothing appears on disk until the acquire below.
    EXPECT_FALSE(std::filesystem::exists(path));

    auto const writer = provider.acquire(path);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(provider.acquire(path), writer);
    EXPECT_EQ(counters_.opens, 1);
    EXPECT_EQ(counters_.flushes, 0);

    provider.close(path);
    EXPECT_EQ(counters_.flushes, 1);
    EXPECT_EQ(provider.get_file_count(), 0u);

    // Declared again, the path gets a new file and a new writer.
    provider.declare(path, descriptor_of({4, 4}), {});
    auto const renewed = provider.acquire(path);
    // The first writer is still held, so its address can not have been reused for the new one.
    EXPECT_NE(renewed, writer);
    EXPECT_EQ(counters_.opens, 2);
    EXPECT_EQ(renewed->get_descriptor().get_extents()[0], 4u);
}

TEST_F(file_image_writer_provider_test, forgets_a_file_closed_before_it_was_acquired) {
    file_image_writer_provider provider(selector_);
    std::string const path = path_of("never.rawtest");
    provider.declare(path, descriptor_of({2, 3}), {});
    // A second declared file shows that close removes just the one it names: the count goes from 2
    // to 1.
    provider.declare(path_of("other.rawtest"), descriptor_of({2, 3}), {});
    provider.close(path);
    EXPECT_EQ(provider.get_file_count(), 1u);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(counters_.opens, 0);
    EXPECT_EQ(counters_.flushes, 0);
}

TEST_F(file_image_writer_provider_test, flushes_every_created_writer_and_keeps_every_file) {
    file_image_writer_provider provider(selector_);
    // With no files declared, a flush has nothing to do and must not raise.
    provider.flush();
    provider.declare(path_of("a.rawtest"), descriptor_of({2, 3}), {});
    provider.declare(path_of("b.rawtest"), descriptor_of({2, 3}), {});
    provider.declare(path_of("c.rawtest"), descriptor_of({2, 3}), {});
    // Three files are declared, but none has a writer yet, so this flush reaches no writer.
    provider.flush();
    EXPECT_EQ(counters_.flushes, 0);

    auto const a = provider.acquire(path_of("a.rawtest"));
    auto const b = provider.acquire(path_of("b.rawtest"));
    provider.flush();
    // One flush each for a and b. The third file was never acquired, and the flush must not create
    // it either, as the last check confirms.
    EXPECT_EQ(counters_.flushes, 2);
    EXPECT_EQ(provider.get_file_count(), 3u);
    EXPECT_EQ(provider.acquire(path_of("a.rawtest")), a);
    EXPECT_FALSE(std::filesystem::exists(path_of("c.rawtest")));
}

TEST_F(file_image_writer_provider_test, a_failed_creation_leaves_the_path_declared) {
    file_image_writer_provider provider(selector_);
    std::string const unclaimed = path_of("a.xyz");
    provider.declare(unclaimed, descriptor_of({2, 3}), {});
    // The selector finds no format for the extension, so the counting format's open is not reached
    // and opens stays at 0.
    EXPECT_EQ(message_of<unsupported_operation_error>([&] { provider.acquire(unclaimed); }),
              unclaimed +
                  ": image_file_write_format_selector::open: No registered format can create the file: The library's "
                  "formats create files named .mrc, .mrcs, .map, .tif and .tiff");
    EXPECT_EQ(provider.get_file_count(), 1u);
    // Closing a path whose creation failed must not raise, although there is no writer to flush.
    provider.close(unclaimed);

    // A format that answers no writer is refused rather than handed on, and
    // the next acquire asks again.
    std::string const path = path_of("a.rawtest");
    provider.declare(path, descriptor_of({2, 3}), {});
    format_->mode = counting_write_format::behaviour::answer_null;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { provider.acquire(path); }),
              path + ": file_image_writer_provider::acquire: The format selector handed out no writer.");
    EXPECT_EQ(provider.get_file_count(), 1u);
    // The path is declared but has no writer after the null answer; flush has to pass over it.
    provider.flush();
    EXPECT_EQ(counters_.flushes, 0);

    format_->mode = counting_write_format::behaviour::create;
    EXPECT_NE(provider.acquire(path), nullptr);
    // One open answered null and one made the writer. The path with the unclaimed extension added
    // none.
    EXPECT_EQ(counters_.opens, 2);
}

TEST_F(file_image_writer_provider_test, a_failed_flush_on_close_reaches_the_caller_and_the_file_is_gone) {
    file_image_writer_provider provider(selector_);
    std::string const path = path_of("a.rawtest");
    provider.declare(path, descriptor_of({2, 3}), {});
    // Has to come before the acquire, because the writer is told at its creation whether its
    // flushes fail.
    format_->mode = counting_write_format::behaviour::fail_flushes;
    provider.acquire(path);
    EXPECT_EQ(message_of<image_file_error>([&] { provider.close(path); }), "flush failed");
    // The file is dropped even though the flush threw, so a caller can not retry the close.
    EXPECT_EQ(provider.get_file_count(), 0u);
}

TEST_F(file_image_writer_provider_test, destruction_releases_writers_without_flushing_them) {
    std::shared_ptr<image_writer> kept;
    {
        file_image_writer_provider provider(selector_);
        provider.declare(path_of("a.rawtest"), descriptor_of({2, 3}), {});
        // This share outlives the provider, which ends with the block.
        kept = provider.acquire(path_of("a.rawtest"));
    }
    EXPECT_EQ(counters_.flushes, 0);
    std::vector<float> const values(6, 1.5f);
    std::vector<std::uint64_t> const extents{2, 3};
    array_descriptor const layout = make_contiguous_array_descriptor(extents, numerical_type::float32);
    image_transfer_plan plan(image_transfer_shape(extents, 2, 2));
    std::vector<std::uint64_t> const origin{0, 0};
    plan.add(origin, origin);
    // The writer must still take a write after its provider is gone; an exception here would fail
    // the test.
    kept->write(const_array_ref(std::as_bytes(std::span(values)), layout), plan);
}

// With the builtin formats, whose files take the path's place only when the
// provider has flushed or closed them (or, unclosed, when it is destroyed).
TEST(file_image_writer_provider_files, replace_the_file_at_the_path_when_flushed_closed_or_released) {
    testing::temporary_directory const folder;
    auto writing = std::make_shared<image_file_write_format_selector>();
    writing->register_builtin_formats();
    auto reading = std::make_shared<image_file_read_format_selector>();
    reading->register_builtin_formats();
    std::vector<std::uint64_t> const extents{3, 8, 8};
    std::vector<float> values(3 * 8 * 8);
    // The half keeps every value away from zero, the first being 0.5, so written pages can not be
    // confused with missing pages that read as zeros.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) + 0.5f;
    // Stands for an older file at the path. Its bytes must stay as they are until the ending of
    // the case puts the new file there.
    std::vector<std::byte> const old_bytes(100, std::byte{0x44});

    enum class ending { flush_then_close, close, destroy };
    struct case_t {
        char const* extension;
        ending end;
        std::uint64_t pages_written;
        // The pages the file then reads back with; the missing ones of an
        // MRC file read as zeros.
        std::uint64_t pages_read;
    };
    case_t const cases[] = {
        {".mrcs", ending::flush_then_close, 3, 3}, {".tif", ending::flush_then_close, 3, 3},
        {".mrcs", ending::close, 2, 3},            {".tif", ending::close, 2, 2},
        {".mrcs", ending::destroy, 3, 3},          {".tif", ending::destroy, 3, 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + " " + std::to_string(static_cast<int>(c.end)) + " " +
                     std::to_string(c.pages_written));
        std::string const path = folder.path_of(std::string("file") + c.extension);
        {
            // The stream is a temporary, closed at the end of the statement, so the bytes are in
            // the file before the provider is made.
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(old_bytes.data()), 100);
        }
        // Opens the path anew at each call, so it sees whichever file holds the path at that
        // moment.
        auto const read_back = [&] {
            std::ifstream stream(path, std::ios::binary);
            std::vector<char> const bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
            return std::vector<std::byte>(reinterpret_cast<std::byte const*>(bytes.data()),
                                          reinterpret_cast<std::byte const*>(bytes.data()) + bytes.size());
        };
        {
            file_image_writer_provider provider(writing);
            provider.declare(path, image_descriptor(extents, 2, numerical_type::float32), {});
            std::shared_ptr<image_writer> writer = provider.acquire(path);
            std::vector<std::uint64_t> const shape{c.pages_written, 8, 8};
            image_transfer_plan plan(image_transfer_shape(shape, 3, 3));
            std::vector<std::uint64_t> const origin{0, 0, 0};
            plan.add(origin, origin);
            // Describes all three pages in memory; the plan decides how many of them are written,
            // two in the close cases.
            array_descriptor const layout = make_contiguous_array_descriptor(extents, numerical_type::float32);
            writer->write(const_array_ref(std::as_bytes(std::span(values)), layout), plan);
            // Gives up the caller's share. The old file must still stand, as the provider keeps
            // the writer, and the destroy case then depends on the provider alone to release it.
            writer.reset();
            EXPECT_EQ(read_back(), old_bytes);
            if (c.end == ending::flush_then_close) {
                provider.flush();
                // The flush by itself has to put the new file in place, before any close.
                EXPECT_NE(read_back(), old_bytes);
            }
            // In the destroy case the provider's destructor, at the end of this block, is what
            // finishes the file.
            if (c.end != ending::destroy) provider.close(path);
        }
        // The provider here is a temporary, gone after this statement; the reader has to work
        // without it.
        auto const reader = file_image_reader_provider(reading).acquire(path);
        auto const read_extents = reader->get_descriptor().get_extents();
        EXPECT_EQ(read_extents[0], c.pages_read);
        std::vector<float> read(c.pages_read * 64);
        image_transfer_plan whole(image_transfer_shape({c.pages_read, 8, 8}, 3, 3));
        whole.add(std::vector<std::uint64_t>{0, 0, 0}, std::vector<std::uint64_t>{0, 0, 0});
        array_descriptor const read_layout =
            make_contiguous_array_descriptor(std::vector<std::uint64_t>{c.pages_read, 8, 8}, numerical_type::float32);
        reader->read(array_ref(std::as_writable_bytes(std::span(read)), read_layout), whole);
        // Each page has 64 values. With two pages written, 128 values are expected from the TIFF
        // file, and 192 from the MRC file, the last 64 of them zero.
        std::vector<float> expected(values.begin(), values.begin() + c.pages_written * 64);
        expected.resize(c.pages_read * 64, 0.0f);
        EXPECT_EQ(read, expected);
        // The file at the path must be the only entry in the folder, so no working file was left
        // beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.get_path()),
                                std::filesystem::directory_iterator()),
                  1);
        // Without this, the file of one case would be counted in the next, whose extension
        // differs.
        std::filesystem::remove(path);
    }
}

TEST_F(file_image_writer_provider_test, racing_first_acquires_of_one_path_create_one_writer) {
    constexpr int thread_count = 8;
    file_image_writer_provider provider(selector_);
    std::string const path = path_of("raced.rawtest");
    provider.declare(path, descriptor_of({8, 8}), {});

    // Sized beforehand, so each thread stores into its own element and the vector needs no lock.
    std::vector<std::shared_ptr<image_writer>> writers(thread_count);
    std::latch start(thread_count);
    testing::run_within(testing::time_limit, [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < thread_count; ++i)
            threads.emplace_back([&, i] {
                // Holds the threads until all eight have arrived. Together with the delay in the
                // first open, this makes it likely that the others ask while the file is being
                // created.
                start.arrive_and_wait();
                writers[i] = provider.acquire(path);
            });
        for (auto& thread : threads) thread.join();
    });
    EXPECT_EQ(counters_.opens, 1);
    // Checked first, because eight null pointers would also be equal to each other.
    ASSERT_NE(writers[0], nullptr);
    for (auto const& writer : writers) EXPECT_EQ(writer, writers[0]);
}

// Creating a file costs tens of system calls; the workers of a batch create
// theirs at the same time rather than one after another under one lock.
TEST_F(file_image_writer_provider_test, first_acquires_of_two_paths_create_their_files_at_the_same_time) {
    format_->mode = counting_write_format::behaviour::wait_for_company;
    file_image_writer_provider provider(selector_);
    std::string const paths[] = {path_of("a.rawtest"), path_of("b.rawtest")};
    // Both paths are declared before the second thread starts, so only the acquires run at the
    // same time.
    for (auto const& path : paths) provider.declare(path, descriptor_of({8, 8}), {});
    testing::run_within(testing::time_limit, [&] {
        std::thread other([&] { (void)provider.acquire(paths[1]); });
        (void)provider.acquire(paths[0]);
        other.join();
    });
    // If the provider held one lock while creating files, the first open would wait its five
    // seconds alone and this would stay false.
    EXPECT_TRUE(format_->had_company);
    EXPECT_EQ(counters_.opens, 2);
}

}  // namespace
}  // namespace nurvel
