/*
 * Checks a reader that presents a recording of detector events as images, one per fraction of its
 * time, rendered on demand and cached. The tests build a synthetic recording whose counts can be
 * computed independently, wrap it in the reader with a fractionation and a renderer, and read
 * through transfer plans into arrays. A renderer that logs its calls shows when the cache was used
 * and in which order fractions were rendered. Further tests cover failing event reads, conversion
 * of the counts, refusals, reads from several threads, and the provider that builds such readers
 * from keys.
 */
#include <nurvel/detector_event_image_reader.hpp>
#include <nurvel/detector_event_image_reader_provider.hpp>

#include <nurvel/array.hpp>
#include <nurvel/array_descriptor.hpp>
#include <nurvel/counting_detector_event_renderer.hpp>
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_fractionation.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/expect_error.hpp"
#include "support/fake_detector_event_timeline_format.hpp"

namespace nurvel {
namespace {

using testing::in_memory_detector_event_timeline_reader;

using testing::expect_error;

// Counts its renders and otherwise counts as the counting renderer does.
class recording_renderer final : public detector_event_renderer {
public:
    // A rank other than two serves to provoke the reader's refusal; the factor goes to the
    // counting renderer unchanged.
    explicit recording_renderer(std::uint64_t factor = 1, std::uint64_t image_rank = 2)
        : counting_(detector_event_binning(factor)), image_rank_(image_rank) {}

    std::vector<std::uint64_t> get_image_extents(detector_event_timeline_descriptor const& descriptor) const override {
        auto extents = counting_.get_image_extents(descriptor);
        // Pads with extents of 1, so rank 3 turns {4, 8} into {4, 8, 1}; at the default rank of 2
        // nothing changes.
        extents.resize(image_rank_, 1);
        return extents;
    }
    numerical_type get_data_type() const override { return numerical_type::uint32; }
    void render(detector_event_timeline_descriptor const& descriptor, detector_event_timeline const& timeline,
                array_ref destination) const override {
        ++renders;
        // Read without the lock, so overlapping has to be set before the first read starts.
        if (overlapping != 0) {
            std::unique_lock lock(stamps_mutex);
            ++begun;
            overlap.notify_all();
            // The wait gives up the mutex, which lets another render enter and raise begun. After
            // one second the render goes on regardless, so a reader that renders one at a time
            // slows the test instead of hanging it.
            overlap.wait_for(lock, std::chrono::seconds(1), [&] { return begun >= overlapping; });
        }
        {
            // Taken anew after the waiting block has released it, since std::mutex must not be
            // locked twice by one thread. An empty timeline has no first timestamp and is logged
            // as the largest 64-bit value.
            std::lock_guard const lock(stamps_mutex);
            first_stamps.push_back(timeline.get_group_count() == 0 ? ~std::uint64_t{0} : timeline.get_timestamp(0));
        }
        // Runs outside the lock, so renders of different fractions can overlap.
        counting_.render(descriptor, timeline, destination);
    }

    // The log is mutable because render is const. An atomic suffices for the number of renders,
    // while first_stamps needs stamps_mutex.
    mutable std::atomic<std::uint64_t> renders{0};
    mutable std::mutex stamps_mutex;
    mutable std::vector<std::uint64_t> first_stamps;
    // Where not 0, each render waits, within a second, for so many renders
    // to have begun.
    std::uint64_t overlapping = 0;
    mutable std::condition_variable overlap;
    // Guarded by stamps_mutex and not reset between renders: once it has reached overlapping,
    // later renders pass without waiting.
    mutable std::uint64_t begun = 0;

private:
    counting_detector_event_renderer counting_;
    std::uint64_t image_rank_;
};

// A detector of 4 x 8 pixels at 2 x 2 subpixels; quantum q holds q + 1
// events, all in pixel (q mod 4, 0) but for one in pixel (3, 7).
std::shared_ptr<in_memory_detector_event_timeline_reader> make_recording(std::uint64_t quanta) {
    std::vector<std::uint64_t> const extents = {8, 16};
    std::vector<std::uint64_t> const subdivisions = {2, 2};
    std::vector<std::vector<std::uint32_t>> events(quanta);
    for (std::uint64_t q = 0; q < quanta; ++q) {
        for (std::uint64_t e = 0; e < q; ++e) {
            // Alternates between the two subpixel rows of one pixel, so the counts are right only
            // if subpixels are folded together. For q = 5 the rows are 2, 3, 2, 3, 2, all in pixel
            // row 1.
            events[q].push_back(static_cast<std::uint32_t>(2 * (q % 4) + e % 2));
            events[q].push_back(1);
        }
        // Subpixel (7, 15) lies in pixel (3, 7). Through this event even quantum 0, whose loop
        // adds nothing, holds one.
        events[q].push_back(7);
        events[q].push_back(15);
    }
    return std::make_shared<in_memory_detector_event_timeline_reader>(
        detector_event_timeline_descriptor(extents, subdivisions, quanta, 0), events);
}

// The counts of the quanta first to end - 1 of make_recording, 4 x 8.
std::vector<std::uint32_t> expected_counts(std::uint64_t first, std::uint64_t end) {
    std::vector<std::uint32_t> counts(32, 0);
    for (std::uint64_t q = first; q < end; ++q) {
        // Computed from the layout of make_recording alone, without the reader or the renderer.
        // For quanta 3 to 5 it puts 3 at index 24, 4 at index 0, 5 at index 8, and 3 at index 31.
        counts[(q % 4) * 8] += static_cast<std::uint32_t>(q);
        counts[3 * 8 + 7] += 1;
    }
    return counts;
}

// Copies whole 4 x 8 images: entry i of the list names the fraction to read and i the slot of the
// destination it lands in, so {2, 0} puts fraction 2 first. An empty list gives a plan that
// transfers nothing.
image_transfer_plan plan_of_fractions(std::vector<std::uint64_t> const& fractions) {
    image_transfer_plan plan(image_transfer_shape({4, 8}, 3, 3));
    for (std::uint64_t i = 0; i < fractions.size(); ++i) {
        std::uint64_t const file[3] = {fractions[i], 0, 0};
        std::uint64_t const at[3] = {i, 0, 0};
        plan.add(file, at);
    }
    return plan;
}

// first and count are in elements, not bytes, and Value must match the array's data type, because
// the bytes are copied without conversion. The caller keeps the range within the array.
template <typename Value>
std::vector<Value> values_of(array const& image, std::uint64_t first, std::uint64_t count) {
    std::vector<Value> values(count);
    std::memcpy(values.data(), image.get_data() + first * sizeof(Value), count * sizeof(Value));
    return values;
}

TEST(detector_event_image_reader, presents_a_stack_of_fractions_of_nearly_equal_length) {
    auto const events = make_recording(10);
    auto const renderer = std::make_shared<recording_renderer>();
    detector_event_image_reader const reader(events, detector_event_fractionation(3), renderer);
    auto const& descriptor = reader.get_descriptor();
    EXPECT_EQ(std::vector<std::uint64_t>(descriptor.get_extents().begin(), descriptor.get_extents().end()),
              (std::vector<std::uint64_t>{3, 4, 8}));
    EXPECT_EQ(descriptor.get_core_rank(), 2u);
    EXPECT_EQ(descriptor.get_data_type(), numerical_type::uint32);
    EXPECT_EQ(reader.get_fractionation().get_fraction_count(), 3u);

    std::uint64_t const stack[3] = {3, 4, 8};
    array destination = make_array(make_contiguous_array_descriptor(stack, numerical_type::uint32));
    // Ten quanta in three fractions are cut at 0, 3, 6 and 10, so the last fraction has four
    // quanta. Each image fills 32 elements of the stack.
    reader.read(destination, plan_of_fractions({0, 1, 2}));
    EXPECT_EQ(values_of<std::uint32_t>(destination, 0, 32), expected_counts(0, 3));
    EXPECT_EQ(values_of<std::uint32_t>(destination, 32, 32), expected_counts(3, 6));
    EXPECT_EQ(values_of<std::uint32_t>(destination, 64, 32), expected_counts(6, 10));
    EXPECT_EQ(renderer->renders, 3u);
}

TEST(detector_event_image_reader, presents_one_image_of_all_events_for_one_fraction) {
    auto const events = make_recording(6);
    auto const renderer = std::make_shared<recording_renderer>();
    detector_event_image_reader const reader(events, detector_event_fractionation(1), renderer);
    auto const& descriptor = reader.get_descriptor();
    EXPECT_EQ(std::vector<std::uint64_t>(descriptor.get_extents().begin(), descriptor.get_extents().end()),
              (std::vector<std::uint64_t>{4, 8}));
    EXPECT_EQ(descriptor.get_core_rank(), 2u);

    std::uint64_t const image[2] = {4, 8};
    array destination = make_array(make_contiguous_array_descriptor(image, numerical_type::uint32));
    // One fraction gives no leading fraction axis: positions in the file have rank two here, not
    // three as in plan_of_fractions.
    image_transfer_plan whole(image_transfer_shape({4, 8}, 2, 2));
    std::uint64_t const origin[2] = {0, 0};
    whole.add(origin, origin);
    reader.read(destination, whole);
    // The repeated read must be served from the cache, which the single render below confirms.
    reader.read(destination, whole);
    EXPECT_EQ(values_of<std::uint32_t>(destination, 0, 32), expected_counts(0, 6));
    EXPECT_EQ(renderer->renders, 1u);
}

TEST(detector_event_image_reader, renders_a_fraction_only_when_a_read_needs_it) {
    auto const events = make_recording(10);
    auto const renderer = std::make_shared<recording_renderer>();
    // Ten fractions of ten quanta: fraction i is just quantum i, so its first timestamp names it.
    detector_event_image_reader const reader(events, detector_event_fractionation(10), renderer);
    std::uint64_t const two[3] = {2, 4, 8};
    array destination = make_array(make_contiguous_array_descriptor(two, numerical_type::uint32));

    reader.read(destination, image_transfer_plan(image_transfer_shape({4, 8}, 3, 3)));
    EXPECT_EQ(renderer->renders, 0u);
    reader.read(destination, plan_of_fractions({1}));
    reader.read(destination, plan_of_fractions({1}));
    EXPECT_EQ(renderer->renders, 1u);
    // Reading fraction 0 displaces fraction 1, so the next read of 1 renders again: 1 + 2 = 3
    // renders.
    reader.read(destination, plan_of_fractions({0}));
    reader.read(destination, plan_of_fractions({1}));
    EXPECT_EQ(renderer->renders, 3u);

    // Fractions in ascending order, each once; the last stays cached.
    renderer->first_stamps.clear();
    // Asked for as 2 then 0 but rendered as 0 then 2, while the destination keeps the order of the
    // plan. Fraction 2 stays cached, so the read after this adds nothing to the 5 renders.
    reader.read(destination, plan_of_fractions({2, 0}));
    EXPECT_EQ(renderer->first_stamps, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(values_of<std::uint32_t>(destination, 0, 32), expected_counts(2, 3));
    EXPECT_EQ(values_of<std::uint32_t>(destination, 32, 32), expected_counts(0, 1));
    reader.read(destination, plan_of_fractions({2}));
    EXPECT_EQ(renderer->renders, 5u);
}

TEST(detector_event_image_reader, forgets_the_cached_fraction_when_reading_events_fails) {
    auto const events = make_recording(4);
    auto const renderer = std::make_shared<recording_renderer>();
    detector_event_image_reader const reader(events, detector_event_fractionation(2), renderer);
    std::uint64_t const one[3] = {1, 4, 8};
    array destination = make_array(make_contiguous_array_descriptor(one, numerical_type::uint32));
    // Puts fraction 1 in the cache, so that the failing read of fraction 0 has something to
    // displace.
    reader.read(destination, plan_of_fractions({1}));
    events->set_failing(true);
    EXPECT_THROW(reader.read(destination, plan_of_fractions({0})), std::runtime_error);
    events->set_failing(false);
    // Fraction 1 is no longer cached: it is read and rendered anew.
    std::uint64_t const reads = events->get_read_count();
    reader.read(destination, plan_of_fractions({1}));
    // The counter was sampled after the failure, so the difference covers this one read. Without
    // the count, a stale cached image would pass unnoticed, as its values are the same.
    EXPECT_EQ(events->get_read_count(), reads + 1);
    EXPECT_EQ(values_of<std::uint32_t>(destination, 0, 32), expected_counts(2, 4));
}

TEST(detector_event_image_reader, converts_the_counts_into_the_destination_type) {
    auto const events = make_recording(4);
    auto const renderer = std::make_shared<counting_detector_event_renderer>(detector_event_binning(2));
    detector_event_image_reader const reader(events, detector_event_fractionation(1), renderer);
    auto const& extents = reader.get_descriptor().get_extents();
    ASSERT_EQ(std::vector<std::uint64_t>(extents.begin(), extents.end()), (std::vector<std::uint64_t>{2, 4}));
    image_transfer_plan whole(image_transfer_shape({2, 4}, 2, 2));
    std::uint64_t const origin[2] = {0, 0};
    whole.add(origin, origin);
    std::uint64_t const image[2] = {2, 4};

    // Binned by 2: rows 0-1 of make_recording's 4 x 8 fall into row 0.
    std::vector<std::uint32_t> const counts = expected_counts(0, 4);
    std::vector<double> expected(8, 0);
    // Folds 2 x 2 pixels into one. The column 0 counts 0, 1, 2, 3 become 1 at index 0 and 5 at
    // index 4, and the 4 events of pixel (3, 7) land at index 7. Such small integers are exact in
    // both destination types, so plain equality holds.
    for (std::uint64_t i = 0; i < 32; ++i) expected[(i / 8 / 2) * 4 + (i % 8) / 2] += counts[i];

    array as_float = make_array(make_contiguous_array_descriptor(image, numerical_type::float32));
    reader.read(as_float, whole);
    array as_uint16 = make_array(make_contiguous_array_descriptor(image, numerical_type::uint16));
    reader.read(as_uint16, whole);
    auto const floats = values_of<float>(as_float, 0, 8);
    auto const shorts = values_of<std::uint16_t>(as_uint16, 0, 8);
    for (std::uint64_t i = 0; i < 8; ++i) {
        EXPECT_EQ(floats[i], expected[i]) << i;
        EXPECT_EQ(shorts[i], expected[i]) << i;
    }
    expect_error<std::invalid_argument>([&] { reader.read(array_ref(), whole); }, "The array is not initialized.");
}

TEST(detector_event_image_reader, refuses_in_the_order_of_its_checks) {
    auto const events = make_recording(5);
    auto const renderer = std::make_shared<recording_renderer>();
    // Both pointers are null, and the message names the events: they are checked before the
    // renderer.
    expect_error<std::invalid_argument>(
        [&] { detector_event_image_reader(nullptr, detector_event_fractionation(1), nullptr); },
        "detector_event_image_reader: The events must not be null.");
    expect_error<std::invalid_argument>(
        [&] { detector_event_image_reader(events, detector_event_fractionation(1), nullptr); },
        "detector_event_image_reader: The renderer must not be null.");
    // As many fractions as quanta is the limit, one quantum each; one more is refused.
    EXPECT_NO_THROW(detector_event_image_reader(events, detector_event_fractionation(5), renderer));
    expect_error<std::invalid_argument>(
        [&] { detector_event_image_reader(events, detector_event_fractionation(6), renderer); },
        "detector_event_image_reader: There are more fractions than time quanta to cut: 6 fractions of 5 time quanta "
        "(frames).");
    expect_error<std::invalid_argument>(
        [&] {
            detector_event_image_reader(events, detector_event_fractionation(1), std::make_shared<recording_renderer>(1, 3));
        },
        "detector_event_image_reader: The renderer does not render images of rank two.");
    // Neither 4 nor 8 is a multiple of 3. The text of the binning's refusal comes out of the
    // reader's constructor, so a misfit shows before any read.
    expect_error<std::invalid_argument>(
        [&] {
            detector_event_image_reader(events, detector_event_fractionation(1),
                                        std::make_shared<recording_renderer>(3));
        },
        "detector_event_binning::resolve: The factor does not divide the pixels of the detector: A factor of "
        "3 for 4 by 8 pixels.");
}

// Reads from several threads share the one cached fraction: each must still
// receive the counts of the fraction it asked for.
TEST(detector_event_image_reader, serves_reads_of_several_threads) {
    auto const events = make_recording(12);
    auto const renderer = std::make_shared<counting_detector_event_renderer>(detector_event_binning(1));
    detector_event_image_reader const reader(events, detector_event_fractionation(4), renderer);
    std::atomic<std::uint64_t> wrong{0};
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::uint64_t const one[3] = {1, 4, 8};
            array destination = make_array(make_contiguous_array_descriptor(one, numerical_type::uint32));
            for (std::uint64_t i = 0; i < 50; ++i) {
                // Threads start on different fractions and step through all four, so they keep
                // competing for the cache. Fraction f covers quanta 3f to 3f + 2.
                std::uint64_t const fraction = (t + i) % 4;
                reader.read(destination, plan_of_fractions({fraction}));
                if (values_of<std::uint32_t>(destination, 0, 32) != expected_counts(3 * fraction, 3 * fraction + 3))
                    ++wrong;
            }
        });
    // Joining first makes the final value of wrong visible and ends the threads' use of the reader
    // before it is destroyed.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0u);
}

// Rows of two fractions read from several threads, the threads going from
// one fraction to the other: the two render at once, each once, the reads
// that want one while it renders waiting for it, and both stay kept while
// reads go on; each row holds its counts.
TEST(detector_event_image_reader, renders_each_fraction_once_for_reads_of_its_rows_from_several_threads) {
    auto const events = make_recording(12);
    auto const renderer = std::make_shared<recording_renderer>();
    // Set before the threads start; it holds the first render back until the second has begun or a
    // second has passed.
    renderer->overlapping = 2;
    detector_event_image_reader const reader(events, detector_event_fractionation(4), renderer);
    std::atomic<std::uint64_t> wrong{0};
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::uint64_t const extents[2] = {1, 8};
            array destination = make_array(make_contiguous_array_descriptor(extents, numerical_type::uint32));
            for (std::uint64_t i = 0; i < 40; ++i) {
                // Threads 0 and 2 start on fraction 0, threads 1 and 3 on fraction 1, and each
                // switches with every read. The row moves on after two reads, so a thread reads
                // the same row of both fractions.
                std::uint64_t const fraction = (t + i) % 2;
                std::uint64_t const row = (t + i / 2) % 4;
                // A single row of 8 pixels, from a position of rank three in the file to one of
                // rank two in the destination.
                image_transfer_plan plan(image_transfer_shape({1, 8}, 3, 2));
                plan.add(std::vector<std::uint64_t>{fraction, row, 0}, std::vector<std::uint64_t>{0, 0});
                reader.read(destination, plan);
                std::vector<std::uint32_t> const counts = expected_counts(3 * fraction, 3 * fraction + 3);
                if (values_of<std::uint32_t>(destination, 0, 8) !=
                    std::vector<std::uint32_t>(counts.begin() + 8 * row, counts.begin() + 8 * row + 8))
                    ++wrong;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0u);
    // All 160 reads together cost two renders, one per fraction.
    EXPECT_EQ(renderer->renders, 2u);
}

// Hands out a fresh recording for every call and logs the keys in order, repeats included, so a
// provider that shared events between equal keys would show.
class fixed_provider final : public detector_event_timeline_reader_provider {
public:
    std::shared_ptr<detector_event_timeline_reader> acquire(std::string const& key) override {
        keys.push_back(key);
        return make_recording(4);
    }
    std::vector<std::string> keys;
};

TEST(detector_event_image_reader_provider, builds_a_new_reader_for_every_key) {
    auto const events = std::make_shared<fixed_provider>();
    auto const renderer = std::make_shared<recording_renderer>();
    expect_error<std::invalid_argument>(
        [&] { detector_event_image_reader_provider(nullptr, detector_event_fractionation(2), nullptr); },
        "detector_event_image_reader_provider: The provider of the events must not be null.");
    expect_error<std::invalid_argument>(
        [&] { detector_event_image_reader_provider(events, detector_event_fractionation(2), nullptr); },
        "detector_event_image_reader_provider: The renderer must not be null.");

    detector_event_image_reader_provider provider(events, detector_event_fractionation(2), renderer);
    auto const first = provider.acquire("a.eer");
    auto const second = provider.acquire("a.eer");
    EXPECT_NE(first, second);
    EXPECT_EQ(events->keys, (std::vector<std::string>{"a.eer", "a.eer"}));
    std::uint64_t const one[3] = {1, 4, 8};
    array destination = make_array(make_contiguous_array_descriptor(one, numerical_type::uint32));
    first->read(destination, plan_of_fractions({1}));
    second->read(destination, plan_of_fractions({1}));
    // The renderer is shared but the cache is not: the same fraction read through two readers is
    // rendered twice. Fraction 1 of 2 over four quanta covers quanta 2 and 3.
    EXPECT_EQ(renderer->renders, 2u);
    EXPECT_EQ(values_of<std::uint32_t>(destination, 0, 32), expected_counts(2, 4));
}

}  // namespace
}  // namespace nurvel
