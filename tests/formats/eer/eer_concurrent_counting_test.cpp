// One EER movie read on several threads at once counts every fraction as
// one thread counts it: the loader on a pool, the frames of the movie's
// fractions shared out among its workers, and bands of rows of a few
// fractions read through one reader from several threads. A load whose
// tasks run on the thread that submits them, alone or nested in a read of
// another load, ends as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/batch_io.hpp>
#include <nurvel/caching_image_reader_provider.hpp>
#include <nurvel/counting_detector_event_renderer.hpp>
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_fractionation.hpp>
#include <nurvel/detector_event_image_reader_provider.hpp>
#include <nurvel/detector_event_timeline_file_read_format_selector.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/executor_image_loader.hpp>
#include <nurvel/file_detector_event_timeline_reader_provider.hpp>
#include <nurvel/image_io.hpp>
#include <nurvel/index_table.hpp>
#include <nurvel/image_reader.hpp>

#include "events/detector_event_counter.hpp"
#include "events/detector_event_frame_counting.hpp"
#include "formats/eer/eer_detector_event_timeline_reader.hpp"
#include "formats/eer/eer_test_writer.hpp"
#include "formats/file_test_support.hpp"
#include "support/executor_test_support.hpp"

namespace nurvel {
namespace {

class eer_concurrent_counting_test : public file_test::temporary_folder_test {};

// Readers of a movie as two fractions, counted unbinned.
std::shared_ptr<detector_event_image_reader_provider> make_two_fractions_provider() {
    return std::make_shared<detector_event_image_reader_provider>(
        std::make_shared<file_detector_event_timeline_reader_provider>(
            detector_event_timeline_file_read_format_selector::get_shared()),
        detector_event_fractionation(2),
        std::make_shared<counting_detector_event_renderer const>(detector_event_binning(1)));
}

std::vector<std::uint32_t> counts_of(array const& image, std::uint64_t first, std::uint64_t count) {
    auto const* const values = reinterpret_cast<std::uint32_t const*>(image.get_data());
    return {values + first, values + first + count};
}

// Fractions of many frames on more workers than fractions: the frames of
// each are counted by several threads, band of rows by band of rows where
// the file's strips are bands of rows, and otherwise run of frames by run
// of frames with their counts added up.
struct sharing_case {
    std::uint64_t binning;
    std::uint64_t fractions;
    std::uint64_t workers;
    // The fractions loaded, from the first: 0 for all.
    std::uint64_t loaded = 0;
};

// How the movie's frames lay out their rows: strips of so many rows, and
// those of the frames from later_frame on, where they differ.
struct strip_layout_case {
    char const* name;
    std::uint32_t rows_per_strip;
    std::uint32_t later_rows_per_strip;
    std::uint64_t later_frame;
};

TEST_F(eer_concurrent_counting_test, fractions_read_on_several_threads_count_as_on_one) {
    eer_test::movie const m = eer_test::make_movie(48, 32, eer_test::widths_65001, 64, 0.3, 7, {2});
    auto const events = std::make_shared<file_detector_event_timeline_reader_provider>(
        detector_event_timeline_file_read_format_selector::get_shared());
    // Strips of 4 rows are 8 bands of rows; frames of one strip are counted
    // by runs of frames; strips of 3 rows from frame 37 on cross the bands of
    // 4 that the first frame's strips make (a band's counts then are not
    // the file's, and the fraction is counted again as one count).
    for (strip_layout_case const layout :
         {strip_layout_case{"strips of 4 rows", 4, 4, 0}, strip_layout_case{"one strip a frame", 32, 32, 0},
          strip_layout_case{"strips of 3 rows after 4", 4, 3, 37}}) {
        SCOPED_TRACE(layout.name);
        std::vector<eer_test::page> pages = eer_test::make_pages(m, layout.rows_per_strip, 65001);
        std::vector<eer_test::page> const later = eer_test::make_pages(m, layout.later_rows_per_strip, 65001);
        std::copy(later.begin() + static_cast<std::ptrdiff_t>(layout.later_frame), later.end(),
                  pages.begin() + static_cast<std::ptrdiff_t>(layout.later_frame));
        std::string const path = path_of(std::string(layout.name) + ".eer");
        file_test::write_file(path, eer_test::build_tiff(pages));
        // The last loads the first fraction alone: one region, one task of the
        // loader's.
        for (sharing_case const c : {sharing_case{1, 6, 4}, sharing_case{2, 6, 4}, sharing_case{1, 2, 8},
                                     sharing_case{2, 2, 8}, sharing_case{1, 2, 8, 1}}) {
            SCOPED_TRACE(::testing::Message() << "binning " << c.binning << ", " << c.fractions << " fractions on "
                                            << c.workers << " workers, " << c.loaded << " loaded");
            std::uint64_t const binning = c.binning;
            auto const renderer =
                std::make_shared<counting_detector_event_renderer const>(detector_event_binning(binning));
            std::uint64_t const fractions = c.fractions;
            auto const provider = std::make_shared<detector_event_image_reader_provider>(
                events, detector_event_fractionation(fractions), renderer);
            array const expected = read(path, *provider, numerical_type::uint32);
            std::uint64_t const rows = m.height / binning;
            std::uint64_t const columns = m.width / binning;
            std::uint64_t const pixels = rows * columns;

            testing::run_within(std::chrono::seconds(30), [&] {
                // The movie by the loader on a pool.
                std::uint64_t const loaded = c.loaded != 0 ? c.loaded : fractions;
                array movie = make_array(make_contiguous_array_descriptor(
                    std::vector<std::uint64_t>{loaded, rows, columns}, numerical_type::uint32));
                std::vector<image_location> locations;
                for (std::uint64_t f = 0; f < loaded; ++f) locations.emplace_back(path, static_cast<std::int64_t>(f));
                executor_image_loader const loader(provider, std::make_shared<thread_pool_executor>(c.workers));
                read_batch_async(loader, movie.share(), locations)->get();
                EXPECT_EQ(counts_of(movie, 0, loaded * pixels), counts_of(expected, 0, loaded * pixels));

                // Bands of rows of two fractions at a time through one reader.
                std::shared_ptr<image_reader> const reader = provider->acquire(path);
                std::vector<int> wrong(4, 0);
                std::vector<std::thread> threads;
                for (std::uint64_t t = 0; t < wrong.size(); ++t)
                    threads.emplace_back([&, t] {
                        array band = make_array(make_contiguous_array_descriptor(std::vector<std::uint64_t>{1, columns},
                                                                                 numerical_type::uint32));
                        for (std::uint64_t i = 0; i < 4 * rows; ++i) {
                            std::uint64_t const f = (i / rows) * 2 % fractions + (t + i) % 2;
                            std::uint64_t const row = (t * 5 + i) % rows;
                            image_transfer_plan plan(image_transfer_shape({1, columns}, 3, 2));
                            plan.add(std::vector<std::uint64_t>{f, row, 0}, std::vector<std::uint64_t>{0, 0});
                            reader->read(array_ref(band), plan);
                            if (counts_of(band, 0, columns) != counts_of(expected, f * pixels + row * columns, columns))
                                ++wrong[t];
                        }
                    });
                for (auto& thread : threads) thread.join();
                EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
            });
        }
    }
}

// The first frame that fails decides, however the fraction's frames are
// shared out: a strip cut within a code in frame 9, and a frame of another
// size in frame 20, both in the first of two fractions of 32 frames.
TEST_F(eer_concurrent_counting_test, a_movie_loaded_on_several_workers_fails_with_the_error_of_its_first_bad_frame) {
    eer_test::movie const m = eer_test::make_movie(48, 32, eer_test::widths_65001, 64, 0.3, 11);
    std::vector<eer_test::page> pages = eer_test::make_pages(m, 4, 65001);
    pages[9].strips[1] = eer_test::bytes_t{0x01};
    pages[20] = eer_test::make_pages(eer_test::make_movie(48, 36, eer_test::widths_65001, 1, 0.3, 12), 4, 65001)[0];
    std::string const path = path_of("broken.eer");
    file_test::write_file(path, eer_test::build_tiff(pages));
    auto const provider = make_two_fractions_provider();
    std::vector<image_location> const locations = {image_location(path, 0), image_location(path, 1)};
    auto const load_on = [&](std::uint64_t workers) {
        std::exception_ptr error;
        {
            array movie = make_array(
                make_contiguous_array_descriptor(std::vector<std::uint64_t>{2, 32, 48}, numerical_type::uint32));
            executor_image_loader const loader(provider, std::make_shared<thread_pool_executor>(workers));
            try {
                read_batch_async(loader, movie.share(), locations)->get();
            } catch (...) {
                error = std::current_exception();
            }
        }
        // Looked at once the pool's workers are joined, the last of which
        // may let the completion, and the error it holds, go.
        return file_test::raised_by([&] {
            if (error != nullptr) std::rethrow_exception(error);
        });
    };
    testing::run_within(std::chrono::seconds(30), [&] {
        file_test::raised const alone = load_on(1);
        EXPECT_EQ(alone.type, "image_file_format_error");
        EXPECT_NE(alone.message.find(path + ": eer: A frame places an event past its last pixel, or ends within a code"),
                  std::string::npos)
            << alone.message;
        for (int attempt = 0; attempt < 4; ++attempt) EXPECT_EQ(load_on(8), alone);
    });
}

// A fraction whose last band of rows holds a strip cut within a code fails
// as a whole: counted band by band on the loader's workers, the bands before
// it must not reach the caller's element, which a read that fails leaves as
// it was, as one thread counting the fraction alone leaves it.
TEST_F(eer_concurrent_counting_test, a_fraction_that_fails_in_its_last_band_leaves_its_element_as_it_was) {
    eer_test::movie const m = eer_test::make_movie(48, 32, eer_test::widths_65001, 64, 0.3, 11);
    std::vector<eer_test::page> pages = eer_test::make_pages(m, 4, 65001);
    pages[9].strips[7] = eer_test::bytes_t{0x01};
    std::string const path = path_of("broken in its last band.eer");
    file_test::write_file(path, eer_test::build_tiff(pages));
    auto const provider = make_two_fractions_provider();
    std::vector<image_location> const first_fraction = {image_location(path, 0)};
    constexpr std::uint32_t untouched = 0xdeadbeef;
    testing::run_within(std::chrono::seconds(30), [&] {
        for (std::uint64_t const workers : {1, 8}) {
            SCOPED_TRACE(::testing::Message() << workers << " workers");
            array element = make_array(
                make_contiguous_array_descriptor(std::vector<std::uint64_t>{1, 32, 48}, numerical_type::uint32));
            auto* const values = reinterpret_cast<std::uint32_t*>(element.get_data());
            std::fill(values, values + 32 * 48, untouched);
            std::exception_ptr error;
            {
                executor_image_loader const loader(provider, std::make_shared<thread_pool_executor>(workers));
                try {
                    read_batch_async(loader, element.share(), first_fraction)->get();
                } catch (...) {
                    error = std::current_exception();
                }
            }
            // Looked at once the pool's workers are joined, the last of which
            // may let the completion, and the error it holds, go.
            file_test::raised const raised = file_test::raised_by([&] {
                if (error != nullptr) std::rethrow_exception(error);
            });
            EXPECT_EQ(raised.type, "image_file_format_error");
            EXPECT_NE(
                raised.message.find(path + ": eer: A frame places an event past its last pixel, or ends within a code"),
                std::string::npos)
                << raised.message;
            EXPECT_EQ(std::count(values, values + 32 * 48, untouched), 32 * 48);
        }
    });
}

// A movie too large to be read whole at its open: one thread selecting
// pages has libtiff refill the reader's window of the file while another
// reads the strips it located, without the reader's lock. Those reads must
// never come from that window: they gave other offsets' bytes, frames that
// seemed to place events past their last pixel, and wrong counts.
TEST_F(eer_concurrent_counting_test, strips_read_beside_a_thread_selecting_pages_are_the_files_own_bytes) {
    eer_test::movie const m = eer_test::make_movie(64, 64, eer_test::widths_65001, 400, 0.3, 7);
    std::string const path = path_of("movie.eer");
    eer_test::bytes_t const bytes = eer_test::build_tiff(eer_test::make_pages(m, 4, 65001));
    ASSERT_GT(bytes.size(), 4u * 65536u);
    file_test::write_file(path, bytes);
    eer::eer_detector_event_timeline_reader const reader(path);
    auto const extents_view = reader.get_descriptor().get_extents();
    std::vector<std::uint64_t> const extents(extents_view.begin(), extents_view.end());
    std::uint64_t const subdivisions[2] = {1, 1};
    constexpr std::uint64_t chunk = 20;
    auto const count = [&](std::uint64_t chunk_index) {
        std::vector<std::uint32_t> counts(extents[0] * extents[1]);
        detector_event_counter counter(extents, subdivisions, extents, counts.data());
        reader.count_frames(chunk_index * chunk, chunk_index * chunk + chunk, counter);
        counter.finish();
        return counts;
    };
    std::vector<std::vector<std::uint32_t>> expected;
    for (std::uint64_t index = 0; index < 400 / chunk; ++index) expected.push_back(count(index));
    // Each thread counts every chunk, in opposite orders, so that one steps
    // through pages far from those the other reads.
    int wrong[2] = {0, 0};
    std::string raised[2];
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 2; ++thread)
        threads.emplace_back([&, thread] {
            for (int round = 0; round < 10; ++round)
                for (std::uint64_t i = 0; i < expected.size(); ++i) {
                    std::uint64_t const index = thread == 0 ? i : expected.size() - 1 - i;
                    try {
                        if (count(index) != expected[index]) ++wrong[thread];
                    } catch (std::exception const& error) {
                        raised[thread] = error.what();
                    }
                }
        });
    for (std::thread& thread : threads) thread.join();
    for (int thread = 0; thread < 2; ++thread) {
        EXPECT_EQ(wrong[thread], 0) << "thread " << thread;
        EXPECT_EQ(raised[thread], "") << "thread " << thread;
    }
}


// A counting provider of a movie in the given number of fractions.
std::shared_ptr<detector_event_image_reader_provider> make_counting_provider(std::uint64_t fractions) {
    return std::make_shared<detector_event_image_reader_provider>(
        std::make_shared<file_detector_event_timeline_reader_provider>(
            detector_event_timeline_file_read_format_selector::get_shared()),
        detector_event_fractionation(fractions),
        std::make_shared<counting_detector_event_renderer const>(detector_event_binning(1)));
}

// One fraction loaded alone is one task of the loader's, whose file lends
// helpers to its read; a synchronous executor runs them inside submit, on
// the thread whose read they would wait for.
TEST_F(eer_concurrent_counting_test, one_fraction_loaded_alone_on_a_synchronous_executor_ends) {
    eer_test::movie const m = eer_test::make_movie(48, 32, eer_test::widths_65001, 64, 0.3, 7, {2});
    std::string const path = path_of("movie.eer");
    file_test::write_file(path, eer_test::build_tiff(eer_test::make_pages(m, 4, 65001)));
    auto const provider = make_counting_provider(2);
    array const expected = read(path, *provider, numerical_type::uint32);
    testing::run_within(std::chrono::seconds(10), [&] {
        array movie = make_array(
            make_contiguous_array_descriptor(std::vector<std::uint64_t>{1, 32, 48}, numerical_type::uint32));
        executor_image_loader const loader(provider, std::make_shared<synchronous_executor>());
        std::vector<image_location> const one{image_location(path, 0)};
        read_batch_async(loader, movie.share(), one)->get();
        EXPECT_EQ(counts_of(movie, 0, 32 * 48), counts_of(expected, 0, 32 * 48));
    });
}

// An EER movie's events whose fractions, of so many frames, tell the
// threads that count them, by runs of frames, or by bands of rows where
// bands are offered. A fraction's first count waits, a bounded time, for a
// second thread to count beside it, so that helpers that come are seen to
// help however fast the frames count, and a load that lends none ends too.
class thread_noting_events final : public detector_event_timeline_reader, public detector_event_frame_counting {
public:
    thread_noting_events(std::string const& path, std::uint64_t fraction_frames, bool offers_bands)
        : events_(path), fraction_frames_(fraction_frames), offers_bands_(offers_bands) {}
    detector_event_timeline_descriptor const& get_descriptor() const override { return events_.get_descriptor(); }
    void read(std::uint64_t first, std::uint64_t end, detector_event_timeline& destination) const override {
        events_.read(first, end, destination);
    }
    void count_frames(std::uint64_t first, std::uint64_t end, detector_event_counter& counter) const override {
        note(first);
        events_.count_frames(first, end, counter);
    }
    std::uint64_t get_most_events_per_pixel() const noexcept override { return events_.get_most_events_per_pixel(); }
    std::uint64_t get_band_rows() const noexcept override { return offers_bands_ ? events_.get_band_rows() : 0; }
    void locate_frames(std::uint64_t first, std::uint64_t end) const noexcept override {
        events_.locate_frames(first, end);
    }
    bool count_frame_rows(std::uint64_t first, std::uint64_t end, grid_rows rows,
                          detector_event_counter& counter) const override {
        note(first);
        return events_.count_frame_rows(first, end, rows, counter);
    }

    // The threads that counted the fraction.
    std::uint64_t get_thread_count(std::uint64_t fraction) const {
        std::lock_guard const lock(mutex_);
        auto const found = threads_.find(fraction);
        return found == threads_.end() ? 0 : found->second.size();
    }

private:
    void note(std::uint64_t first) const {
        std::uint64_t const fraction = first / fraction_frames_;
        std::unique_lock lock(mutex_);
        std::set<std::thread::id>& threads = threads_[fraction];
        threads.insert(std::this_thread::get_id());
        changed_.notify_all();
        if (waited_.insert(fraction).second)
            changed_.wait_for(lock, std::chrono::seconds(2), [&] { return threads.size() > 1; });
    }

    eer::eer_detector_event_timeline_reader const events_;
    std::uint64_t const fraction_frames_;
    bool const offers_bands_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::map<std::uint64_t, std::set<std::thread::id>> threads_;
    mutable std::set<std::uint64_t> waited_;
};

class noted_events_provider final : public detector_event_timeline_reader_provider {
public:
    explicit noted_events_provider(std::shared_ptr<thread_noting_events> events) : events_(std::move(events)) {}
    std::shared_ptr<detector_event_timeline_reader> acquire(std::string const&) override { return events_; }

private:
    std::shared_ptr<thread_noting_events> events_;
};

// Batch after batch through a caching provider: the reader the first batch
// made is the later batches' too, and their loads lend helpers to its reads
// as the first does, a fraction loaded alone (one task of the loader's) or
// two at once (the file's tasks sharing its regions out), by runs of frames
// or by bands of rows. Each batch loads fractions the reader has not kept.
TEST_F(eer_concurrent_counting_test, fractions_loaded_again_through_a_caching_provider_are_counted_by_helpers_too) {
    constexpr std::uint64_t fraction_frames = 64;
    constexpr std::uint64_t fractions = 7;
    eer_test::movie const m =
        eer_test::make_movie(48, 32, eer_test::widths_65001, fractions * fraction_frames, 0.3, 7);
    std::string const path = path_of("movie.eer");
    file_test::write_file(path, eer_test::build_tiff(eer_test::make_pages(m, 4, 65001)));
    for (bool const offers_bands : {false, true}) {
        SCOPED_TRACE(offers_bands ? "by bands of rows" : "by runs of frames");
        auto const events = std::make_shared<thread_noting_events>(path, fraction_frames, offers_bands);
        auto const provider = std::make_shared<caching_image_reader_provider>(
            std::make_shared<detector_event_image_reader_provider>(
                std::make_shared<noted_events_provider>(events), detector_event_fractionation(fractions),
                std::make_shared<counting_detector_event_renderer const>(detector_event_binning(1))),
            4);
        array const expected = read(path, *make_counting_provider(fractions), numerical_type::uint32);
        constexpr std::uint64_t pixels = 32 * 48;
        std::vector<std::vector<std::uint64_t>> const batches = {{0}, {1}, {2, 3}, {4}, {5, 6}};
        testing::run_within(std::chrono::seconds(30), [&] {
            executor_image_loader const loader(provider, std::make_shared<thread_pool_executor>(4));
            for (std::vector<std::uint64_t> const& batch : batches) {
                array movie = make_array(make_contiguous_array_descriptor(
                    std::vector<std::uint64_t>{batch.size(), 32, 48}, numerical_type::uint32));
                std::vector<image_location> locations;
                for (std::uint64_t const f : batch) locations.emplace_back(path, static_cast<std::int64_t>(f));
                read_batch_async(loader, movie.share(), locations)->get();
                for (std::uint64_t i = 0; i < batch.size(); ++i) {
                    SCOPED_TRACE(::testing::Message() << "fraction " << batch[i] << " of a batch of " << batch.size());
                    EXPECT_EQ(counts_of(movie, i * pixels, pixels), counts_of(expected, batch[i] * pixels, pixels));
                    EXPECT_GT(events->get_thread_count(batch[i]), 1u);
                }
            }
        });
    }
}

// An application's reader whose read first loads the first two fractions of
// a movie on a synchronous executor, then reads its own: the load's runs
// begin and end on the thread of the run that reads it.
class nesting_reader final : public image_reader {
public:
    nesting_reader(std::shared_ptr<image_reader> own, std::shared_ptr<image_reader_provider> other,
                   std::string other_path)
        : own_(std::move(own)), other_(std::move(other)), other_path_(std::move(other_path)) {}
    image_descriptor const& get_descriptor() const override { return own_->get_descriptor(); }
    image_metadata const& get_metadata() const override { return own_->get_metadata(); }
    void read(array_ref destination, image_transfer_plan const& plan) const override {
        array two = make_array(
            make_contiguous_array_descriptor(std::vector<std::uint64_t>{2, 32, 48}, numerical_type::uint32));
        std::vector<image_location> const both{image_location(other_path_, 0), image_location(other_path_, 1)};
        executor_image_loader const nested(other_, std::make_shared<synchronous_executor>());
        read_batch_async(nested, two.share(), both)->get();
        own_->read(destination, plan);
    }

private:
    std::shared_ptr<image_reader> own_;
    std::shared_ptr<image_reader_provider> other_;
    std::string other_path_;
};

class nesting_provider final : public image_reader_provider {
public:
    nesting_provider(std::shared_ptr<image_reader_provider> own, std::shared_ptr<image_reader_provider> other,
                     std::string other_path)
        : own_(std::move(own)), other_(std::move(other)), other_path_(std::move(other_path)) {}
    std::shared_ptr<image_reader> acquire(std::string const& key) override {
        return std::make_shared<nesting_reader>(own_->acquire(key), other_, other_path_);
    }

private:
    std::shared_ptr<image_reader_provider> own_;
    std::shared_ptr<image_reader_provider> other_;
    std::string other_path_;
};

// The movie loaded on a pool through that reader: the run a nested load
// interrupts still ends, and its file's helpers stop waiting for it.
TEST_F(eer_concurrent_counting_test, a_read_that_nests_a_synchronous_load_leaves_no_helper_waiting) {
    eer_test::movie const m = eer_test::make_movie(48, 32, eer_test::widths_65001, 64, 0.3, 7, {2});
    std::string const path = path_of("movie.eer");
    file_test::write_file(path, eer_test::build_tiff(eer_test::make_pages(m, 4, 65001)));
    auto const provider = std::make_shared<nesting_provider>(make_counting_provider(2), make_counting_provider(2), path);
    array const expected = read(path, *make_counting_provider(2), numerical_type::uint32);
    // One fraction: the file's one task lends helpers; two: the file's two
    // tasks share its regions out.
    for (std::uint64_t const loaded : {1u, 2u}) {
        SCOPED_TRACE(::testing::Message() << loaded << " fractions loaded");
        testing::run_within(std::chrono::seconds(20), [&] {
            array movie = make_array(make_contiguous_array_descriptor(std::vector<std::uint64_t>{loaded, 32, 48},
                                                                      numerical_type::uint32));
            std::vector<image_location> locations;
            for (std::uint64_t f = 0; f < loaded; ++f) locations.emplace_back(path, static_cast<std::int64_t>(f));
            {
                // The pool's workers joined before the counts are looked at.
                executor_image_loader const loader(provider, std::make_shared<thread_pool_executor>(4));
                read_batch_async(loader, movie.share(), locations)->get();
            }
            EXPECT_EQ(counts_of(movie, 0, loaded * 32 * 48), counts_of(expected, 0, loaded * 32 * 48));
        });
    }
}

// Pools an application may bring: one that runs a task submitted by one of
// its own workers at once, inside submit, as many do to keep nested work
// from queueing behind its submitter, and one whose queue holds a few tasks,
// whose submit waits for room.
enum class pool_kind { runs_workers_submissions, holds_few_tasks };

class application_pool final : public executor {
public:
    application_pool(int workers, pool_kind kind) : kind_(kind) {
        for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    }
    ~application_pool() override {
        {
            std::lock_guard const lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }
    void submit(std::unique_ptr<task> work, std::shared_ptr<completion_notifier> notifier) override {
        if (kind_ == pool_kind::runs_workers_submissions && is_worker()) {
            run(std::move(work), std::move(notifier));
            return;
        }
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return kind_ != pool_kind::holds_few_tasks || jobs_.size() < 8; });
            jobs_.emplace_back(std::move(work), std::move(notifier));
        }
        changed_.notify_all();
    }

private:
    static bool& is_worker() {
        thread_local bool worker = false;
        return worker;
    }
    static void run(std::unique_ptr<task> work, std::shared_ptr<completion_notifier> notifier) {
        std::exception_ptr error;
        try {
            work->run();
        } catch (...) {
            error = std::current_exception();
        }
        notifier->notify_done(error);
    }
    void work() {
        is_worker() = true;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.erase(jobs_.begin());
            lock.unlock();
            changed_.notify_all();
            run(std::move(job.first), std::move(job.second));
            lock.lock();
        }
    }

    pool_kind const kind_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::unique_ptr<task>, std::shared_ptr<completion_notifier>>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The movie the loads on those pools read: six fractions of 64 frames, 48 x
// 32, written to the path; its counts, read on the calling thread.
constexpr std::uint64_t pool_movie_fractions = 6;

array write_pool_movie(std::string const& path) {
    eer_test::movie const m =
        eer_test::make_movie(48, 32, eer_test::widths_65001, pool_movie_fractions * 64, 0.3, 7);
    file_test::write_file(path, eer_test::build_tiff(eer_test::make_pages(m, 4, 65001)));
    return read(path, *make_counting_provider(pool_movie_fractions), numerical_type::uint32);
}

// Its provider: a fresh reader for each load, or, where cached, the one a
// caching provider made as the movie was acquired before.
std::shared_ptr<image_reader_provider> make_pool_provider(std::string const& path, bool cached) {
    std::shared_ptr<image_reader_provider> provider = make_counting_provider(pool_movie_fractions);
    if (!cached) return provider;
    provider = std::make_shared<caching_image_reader_provider>(provider, 1);
    (void)provider->acquire(path);
    return provider;
}

// The file's helpers are lent from within the run of one of its tasks, as
// its first read posts frames: the file's tasks sharing its fractions out,
// or its one task where one fraction is loaded alone; the reader fresh, or
// kept by a caching provider from an earlier load. Those helpers, run
// inside submit or waiting for room to be submitted, must not leave the
// other tasks or helpers waiting for that run.
TEST_F(eer_concurrent_counting_test, a_movie_loaded_on_an_applications_pool_ends) {
    constexpr std::uint64_t fractions = pool_movie_fractions;
    std::string const path = path_of("movie.eer");
    array const expected = write_pool_movie(path);
    constexpr std::uint64_t pixels = 32 * 48;
    for (pool_kind const kind : {pool_kind::runs_workers_submissions, pool_kind::holds_few_tasks}) {
        for (bool const cached : {false, true}) {
            for (std::uint64_t const loaded : {fractions, std::uint64_t{1}}) {
                SCOPED_TRACE(::testing::Message()
                             << (kind == pool_kind::holds_few_tasks ? "queue of few tasks" : "submissions run at once")
                             << ", " << (cached ? "reader made by an earlier load" : "fresh reader") << ", "
                             << loaded << " fractions loaded");
                testing::run_within(std::chrono::seconds(20), [&] {
                    for (int round = 0; round < 4; ++round) {
                        std::shared_ptr<image_reader_provider> const provider = make_pool_provider(path, cached);
                        array movie = make_array(make_contiguous_array_descriptor(
                            std::vector<std::uint64_t>{loaded, 32, 48}, numerical_type::uint32));
                        std::vector<image_location> locations;
                        for (std::uint64_t f = 0; f < loaded; ++f)
                            locations.emplace_back(path, static_cast<std::int64_t>(f));
                        {
                            executor_image_loader const loader(provider,
                                                               std::make_shared<application_pool>(4, kind));
                            read_batch_async(loader, movie.share(), locations)->get();
                        }
                        EXPECT_EQ(counts_of(movie, 0, loaded * pixels), counts_of(expected, 0, loaded * pixels));
                    }
                });
            }
        }
    }
}

// Patches of one fraction are regions of one file that its tasks share out:
// one read renders the fraction, and lends the file's helpers, while the
// reads of the other patches wait for it. A helper the pool runs inside
// submit, on the rendering thread, must not wait for those reads.
TEST_F(eer_concurrent_counting_test, patches_of_one_fraction_loaded_on_a_pool_that_runs_submissions_at_once_end) {
    std::string const path = path_of("movie.eer");
    array const expected = write_pool_movie(path);
    constexpr std::uint64_t patches = 12;
    constexpr std::uint64_t side = 8;
    index_table centres(2);
    for (std::uint64_t i = 0; i < patches; ++i) centres.add(std::vector<std::uint64_t>{4 + 2 * i, 4 + 3 * i});
    for (bool const cached : {false, true}) {
        SCOPED_TRACE(cached ? "reader made by an earlier load" : "fresh reader");
        testing::run_within(std::chrono::seconds(20), [&] {
            std::shared_ptr<image_reader_provider> const provider = make_pool_provider(path, cached);
            array loaded = make_array(make_contiguous_array_descriptor(std::vector<std::uint64_t>{patches, side, side},
                                                                       numerical_type::uint32));
            {
                executor_image_loader const loader(
                    provider, std::make_shared<application_pool>(4, pool_kind::runs_workers_submissions));
                read_patches_async(loader, loaded.share(), image_location(path, 0), centres)->get();
            }
            auto const* const values = reinterpret_cast<std::uint32_t const*>(loaded.get_data());
            auto const* const image = reinterpret_cast<std::uint32_t const*>(expected.get_data());
            int wrong = 0;
            for (std::uint64_t p = 0; p < patches; ++p)
                for (std::uint64_t y = 0; y < side; ++y)
                    for (std::uint64_t x = 0; x < side; ++x)
                        if (values[(p * side + y) * side + x] != image[(2 * p + y) * 48 + 3 * p + x]) ++wrong;
            EXPECT_EQ(wrong, 0);
        });
    }
}

}  // namespace
}  // namespace nurvel
