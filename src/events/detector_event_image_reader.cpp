#include <nurvel/detector_event_image_reader.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nurvel/array_descriptor.hpp>
#include <nurvel/counting_detector_event_renderer.hpp>
#include <nurvel/detector_event_position_view.hpp>
#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include "core/aligned_memory.hpp"
#include "core/array_memory.hpp"
#include "core/reused_object_pool.hpp"
#include "events/detector_event_counter.hpp"
#include "events/detector_event_frame_counting.hpp"
#include "core/shared_work_board.hpp"
#include "events/reused_fraction_memory.hpp"
#include "events/shared_fraction_counting.hpp"
#include "events/streaming_copy.hpp"
#include "transfer/image_page_regions.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel {

namespace {

std::shared_ptr<detector_event_timeline_reader const> check_events(
    std::shared_ptr<detector_event_timeline_reader const> events,
    std::shared_ptr<detector_event_renderer const> const& renderer) {
    if (events == nullptr) throw std::invalid_argument("detector_event_image_reader: The events must not be null.");
    if (renderer == nullptr)
        throw std::invalid_argument("detector_event_image_reader: The renderer must not be null.");
    return events;
}

std::array<std::uint64_t, 2> get_image_extents(detector_event_timeline_reader const& events,
                                               detector_event_fractionation const& fractionation,
                                               detector_event_renderer const& renderer) {
    detector_event_timeline_descriptor const& descriptor = events.get_descriptor();
    if (descriptor.get_time_extent() < fractionation.get_fraction_count())
        throw std::invalid_argument("detector_event_image_reader: There are more fractions than time quanta to cut: " +
                                    std::to_string(fractionation.get_fraction_count()) + " fractions of " +
                                    std::to_string(descriptor.get_time_extent()) + " time quanta (frames).");
    std::vector<std::uint64_t> const extents = renderer.get_image_extents(descriptor);
    if (extents.size() != 2)
        throw std::invalid_argument("detector_event_image_reader: The renderer does not render images of rank two.");
    return {extents[0], extents[1]};
}

// A whole image of counts into a uint32 destination of the same layout: one
// contiguous block, copied or widened past the caches, whole or a band of
// rows at a time. Applies to no other transfer.
class whole_image_copy final : public counted_rows_sink {
public:
    whole_image_copy(image_region_traversal const& traversal, std::byte* destination, numerical_type destination_type,
                     numerical_type image_type, std::array<std::uint64_t, 2> const& image_extents) noexcept
        : image_type_(image_type), columns_(image_extents[1]) {
        if (destination_type != numerical_type::uint32) return;
        if (image_type != numerical_type::uint32 && image_type != numerical_type::uint16 &&
            image_type != numerical_type::uint8)
            return;
        image_region_offsets const& offsets = traversal.get_offsets();
        if (offsets.get_region_count() != 1 || offsets.get_file_offsets()[0] != 0) return;
        image_region_axes const& axes = traversal.get_axes();
        std::uint64_t elements = 1;
        for (std::uint64_t i = 0; i < axes.get_count(); ++i) {
            image_region_axis const& axis = axes.get_axis(i);
            if (axis.get_extent() != 1 && axis.get_destination_stride() != axis.get_source_stride()) return;
            elements *= axis.get_extent();
        }
        if (elements != image_extents[0] * image_extents[1]) return;
        std::byte* const start = destination + offsets.get_array_offsets()[0] * std::int64_t{4};
        // Copied as bytes, 32-bit counts need no alignment.
        if (image_type != numerical_type::uint32 &&
            reinterpret_cast<std::uintptr_t>(start) % alignof(std::uint32_t) != 0)
            return;
        start_ = start;
    }

    bool applies() const noexcept { return start_ != nullptr; }

    void take_rows(void const* counts, std::uint64_t first_row, std::uint64_t end_row) const noexcept override {
        std::uint64_t const first = first_row * columns_;
        std::uint64_t const count = (end_row - first_row) * columns_;
        std::byte* const out = start_ + first * 4;
        if (image_type_ == numerical_type::uint32)
            copy_streaming(out, static_cast<std::byte const*>(counts) + first * 4, count * 4);
        else if (image_type_ == numerical_type::uint16)
            widen_streaming(reinterpret_cast<std::uint32_t*>(out), static_cast<std::uint16_t const*>(counts) + first,
                            count);
        else
            widen_streaming(reinterpret_cast<std::uint32_t*>(out), static_cast<std::uint8_t const*>(counts) + first,
                            count);
    }

private:
    numerical_type const image_type_;
    std::uint64_t const columns_;
    std::byte* start_ = nullptr;
};

// The narrowest counters that hold the counts of a fraction of so many
// quanta, each placing at most events_per_pixel events on a detector pixel,
// in image pixels of so many detector pixels: fewer bytes to zero, count into
// and copy out. 32-bit counters where nothing bounds the counts. bounded
// tells that the counters hold the most the fraction can gather: counts of
// parts of its quanta then add up without a test.
struct count_type_choice {
    numerical_type type;
    bool bounded;
};

count_type_choice get_count_type(std::uint64_t quanta, std::uint64_t events_per_pixel,
                                 std::span<std::uint64_t const> divisors,
                                 std::span<std::uint64_t const> subdivisions) {
    if (events_per_pixel == 0) return {numerical_type::uint32, false};
    constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t most = quanta;
    // Factors are at least 1.
    auto const times = [&](std::uint64_t factor) { most = most > unbounded / factor ? unbounded : most * factor; };
    times(events_per_pixel);
    bool binned = false;
    for (std::size_t axis = 0; axis < divisors.size(); ++axis) {
        times(divisors[axis] / subdivisions[axis]);
        binned = binned || divisors[axis] != subdivisions[axis];
    }
    // Binned, byte counters counted slower than 16-bit ones (4096-pixel
    // frames at binning 2), though they copy out faster.
    if (most <= std::numeric_limits<std::uint8_t>::max() && !binned) return {numerical_type::uint8, true};
    if (most <= std::numeric_limits<std::uint16_t>::max()) return {numerical_type::uint16, true};
    return {numerical_type::uint32, most <= std::numeric_limits<std::uint32_t>::max()};
}

// Images of more pixels than this (8192 x 8192, four detector frames) are
// not counted whole: counts of a few bands of rows stand in for them.
constexpr std::uint64_t largest_counted_image = std::uint64_t{1} << 26;
// Pixels of one band of rows counted for such an image: 64 MiB of counts,
// those of a detector frame. Each band reads the fraction's frames again.
constexpr std::uint64_t largest_counted_band = std::uint64_t{1} << 24;

// Fractions kept rendered beside those that reads in flight use.
constexpr std::uint64_t kept_unused_fractions = 2;

image_descriptor make_image_descriptor(std::array<std::uint64_t, 2> const& image_extents,
                                       detector_event_fractionation const& fractionation, numerical_type data_type) {
    std::uint64_t const fractions = fractionation.get_fraction_count();
    if (fractions >= 2) {
        std::array<std::uint64_t, 3> const extents{fractions, image_extents[0], image_extents[1]};
        return image_descriptor(extents, 2, data_type);
    }
    return image_descriptor(image_extents, 2, data_type);
}

}  // namespace

class detector_event_image_reader::implementation {
public:
    implementation(std::shared_ptr<detector_event_timeline_reader const> events_,
                   detector_event_fractionation fractionation_,
                   std::shared_ptr<detector_event_renderer const> renderer_)
        : events(check_events(std::move(events_), renderer_)),
          fractionation(fractionation_),
          renderer(std::move(renderer_)),
          image_extents(nurvel::get_image_extents(*events, fractionation, *renderer)),
          data_type(renderer->get_data_type()),
          descriptor(make_image_descriptor(image_extents, fractionation, data_type)),
          counting(dynamic_cast<counting_detector_event_renderer const*>(renderer.get())),
          frame_counting(dynamic_cast<detector_event_frame_counting const*>(events.get())),
          count_type(choose_count_type()),
          image_layout(make_contiguous_array_descriptor(image_extents, count_type.type)),
          timeline(events->get_descriptor().get_rank()) {}

    // The counters of every fraction, those of the longest: the lengths of
    // fractions differ by a quantum at most. The renderer's type where the
    // fractions are not counted frame by frame.
    count_type_choice choose_count_type() const {
        if (counting == nullptr || frame_counting == nullptr) return {data_type, false};
        detector_event_timeline_descriptor const& recording = events->get_descriptor();
        std::uint64_t const time_extent = recording.get_time_extent();
        std::uint64_t const fractions = fractionation.get_fraction_count();
        std::uint64_t const longest = time_extent / fractions + (time_extent % fractions != 0 ? 1 : 0);
        return get_count_type(longest, frame_counting->get_most_events_per_pixel(),
                              counting->get_binning().resolve(recording), recording.get_subdivisions());
    }

    // A fraction rendered, or being rendered by the read that made it, with
    // the reads that copy from it or wait for it.
    struct rendered_fraction {
        std::uint64_t fraction = 0;
        bool ready = false;
        bool failed = false;
        std::uint64_t users = 0;
        // When its last read let it go, counted in reads.
        std::uint64_t last_use = 0;
        // Empty until rendered into.
        array image;
        // While it is counted, what the reads that wait for it take part in.
        std::shared_ptr<shared_fraction_counting> sharing;
        // The type of the counts: the renderer's, or narrower counters where
        // the fraction's quanta cannot fill them.
        numerical_type type = numerical_type::uint32;
    };

    // The fraction rendered for a read, which the read lets go by release:
    // one kept is taken as it is, one being rendered is waited for, and
    // otherwise this read renders it, at once with the reads that render
    // others. A fraction rendered is kept while reads use it, and, while
    // other reads are in flight, the last few let go beside them, so that
    // reads of bands of a few fractions from several threads render each
    // once. A new fraction is rendered into the image of the least recently
    // used of those, and, read by no other read, into that of the fraction
    // read last: reads one after another keep one image and one fraction. A
    // render that fails leaves nothing behind: a read that waited for it
    // renders it itself.
    // A read that renders the fraction hands its counts to the sink, if
    // any, as they are counted, and copied tells whether the sink took them
    // all.
    std::shared_ptr<rendered_fraction> acquire(std::uint64_t fraction, counted_rows_sink const* sink, bool& copied) {
        copied = false;
        std::unique_lock lock(mutex);
        for (;;) {
            auto const found = std::find_if(fractions.begin(), fractions.end(),
                                            [&](auto const& kept) { return kept->fraction == fraction; });
            if (found == fractions.end()) break;
            std::shared_ptr<rendered_fraction> const kept = *found;
            ++kept->users;
            // A read that would wait counts some of the fraction's frames.
            if (std::shared_ptr<shared_fraction_counting> const sharing = kept->sharing) {
                lock.unlock();
                (void)sharing->help();
                lock.lock();
            }
            rendered.wait(lock, [&] { return kept->ready || kept->failed; });
            if (kept->ready) return kept;
            --kept->users;
        }
        // The least recently used fraction no read uses gives its place
        // where no other read is in flight, or as many as are kept lie
        // unused.
        auto const [idle, idle_count] = find_idle();
        std::shared_ptr<rendered_fraction> made;
        if (idle_count != 0 && (idle_count == fractions.size() || idle_count >= kept_unused_fractions)) {
            made = *idle;
            made->ready = false;
        } else {
            fractions.reserve(fractions.size() + 1);
            made = std::make_shared<rendered_fraction>();
            fractions.push_back(made);
        }
        made->fraction = fraction;
        made->users = 1;
        lock.unlock();
        try {
            copied = render(fraction, *made, sink);
        } catch (...) {
            lock.lock();
            made->failed = true;
            fractions.erase(std::find(fractions.begin(), fractions.end(), made));
            rendered.notify_all();
            throw;
        }
        lock.lock();
        made->ready = true;
        rendered.notify_all();
        return made;
    }

    // Under the mutex: the least recently used fraction no read uses, and
    // how many lie unused.
    std::pair<std::vector<std::shared_ptr<rendered_fraction>>::iterator, std::uint64_t> find_idle() noexcept {
        auto idle = fractions.end();
        std::uint64_t idle_count = 0;
        for (auto it = fractions.begin(); it != fractions.end(); ++it) {
            if ((*it)->users != 0) continue;
            ++idle_count;
            if (idle == fractions.end() || (*it)->last_use < (*idle)->last_use) idle = it;
        }
        return {idle, idle_count};
    }

    // A fraction let go by its last read joins those kept unused; beyond
    // as many as are kept, the least recently used of them goes, and its
    // memory with it, for the counters of the threads that help the reads
    // still counting.
    void release(rendered_fraction& kept) noexcept {
        std::shared_ptr<rendered_fraction> dropped;
        std::lock_guard const lock(mutex);
        --kept.users;
        kept.last_use = ++uses;
        auto const [idle, idle_count] = find_idle();
        if (idle_count <= kept_unused_fractions) return;
        // Let go after the lock.
        dropped = std::move(*idle);
        fractions.erase(idle);
    }

    // Renders into the fraction's image, made by its first render, so that a
    // reader only asked what it holds costs no memory for its images. True
    // where the sink took every count.
    bool render(std::uint64_t fraction, rendered_fraction& target, counted_rows_sink const* sink) {
        if (target.image.get_data() == nullptr) {
            target.image = make_reused_fraction_array(image_layout);
            advise_huge_pages(target.image.get_data(), image_extents[0] * image_extents[1] * get_size(count_type.type));
        }
        detector_event_timeline_descriptor const& recording = events->get_descriptor();
        std::uint64_t const time_extent = recording.get_time_extent();
        std::uint64_t const first = fractionation.get_fraction_begin(fraction, time_extent);
        std::uint64_t const end = fractionation.get_fraction_begin(fraction + 1, time_extent);
        if (counting != nullptr && frame_counting != nullptr) {
            // Counted a few frames at a time, the fraction's events are never
            // held whole. The reader's errors come first, then the counter's,
            // as when the whole fraction is read and then rendered.
            std::vector<std::uint64_t> const divisors = counting->get_binning().resolve(recording);
            // Shared out only where helpers may come: runs of frames cost
            // a pass over the counters each, and bands of rows a pass over
            // the frames' strips each, which one thread alone does without.
            shared_work_board* const board = find_shared_work_board();
            bool const helped = board != nullptr || reads_in_flight.load(std::memory_order_relaxed) > 1;
            bool const copied = count_shared(
                target, board,
                std::make_shared<shared_fraction_counting>(*frame_counting, recording.get_extents(), divisors,
                                                           image_extents, image_layout, target.image.get_data(), sink,
                                                           first, end, helped, count_type.bounded && helped));
            target.type = count_type.type;
            return copied;
        }
        // A timeline of a fraction's events is large: renders one after
        // another grow one and reuse it, as renders at once take their own.
        auto const fraction_events =
            timelines.take([&] { return std::make_unique<detector_event_timeline>(recording.get_rank()); });
        events->read(first, end, *fraction_events);
        renderer->render(recording, *fraction_events, array_ref(target.image));
        target.type = data_type;
        return false;
    }

    // Counts the fraction with the reads that wait for it and with the
    // threads that the board of the calling thread, if any, lends.
    bool count_shared(rendered_fraction& target, shared_work_board* board,
                      std::shared_ptr<shared_fraction_counting> const& sharing) {
        struct posting {
            implementation& owner;
            rendered_fraction& target;
            shared_work_board* board;
            shared_fraction_counting& sharing;
            bool posted = false;
            ~posting() {
                if (posted) board->withdraw(sharing);
                std::lock_guard const lock(owner.mutex);
                target.sharing = nullptr;
            }
        } posted{*this, target, board, *sharing, false};
        sharing->prepare();
        {
            std::lock_guard const lock(mutex);
            target.sharing = sharing;
        }
        if (board != nullptr) {
            try {
                board->post(sharing);
                posted.posted = true;
            } catch (...) {
                // Unposted, the fraction is counted by the reads alone.
            }
            // Told once the frames are posted, as a reader an earlier load
            // made is read as well as one made for this load: the helpers
            // it has lent find them, even those that start while it still
            // lends the rest.
            board->expect_work();
        }
        return sharing->count();
    }

    // An image of the counting renderer too large to count whole (only a
    // forged file states one) is counted region by region, a band of rows
    // at a time, so that a read takes memory for the rows it reads.
    bool counts_in_bands() const noexcept {
        return counting != nullptr && frame_counting != nullptr && image_extents[1] != 0 &&
               image_extents[0] > largest_counted_image / image_extents[1];
    }

    // Under the band mutex. Nothing is cached: every band is counted anew.
    void read_in_bands(std::uint64_t fraction, image_transfer_plan const& plan, std::byte* array_data,
                       array_descriptor const& array) {
        detector_event_timeline_descriptor const& recording = events->get_descriptor();
        std::uint64_t const time_extent = recording.get_time_extent();
        std::uint64_t const first = fractionation.get_fraction_begin(fraction, time_extent);
        std::uint64_t const end = fractionation.get_fraction_begin(fraction + 1, time_extent);
        std::vector<std::uint64_t> const divisors = counting->get_binning().resolve(recording);
        image_transfer_shape const& shape = plan.get_shape();
        auto const extents = shape.get_extents();
        std::uint64_t const shape_rank = shape.get_rank();
        std::uint64_t const array_rank = shape.get_array_rank();
        std::uint64_t const region_rows = shape_rank == 2 ? extents[0] : 1;
        std::uint64_t const columns = image_extents[1];
        std::uint64_t const band_rows = std::max<std::uint64_t>(1, largest_counted_band / columns);
        std::array<std::int64_t, 2> const strides{static_cast<std::int64_t>(columns), 1};
        std::vector<std::uint64_t> array_offset;
        for (std::uint64_t i = 0; i < plan.get_region_count(); ++i) {
            std::uint64_t const first_row = plan.get_file_offset(i)[0];
            std::uint64_t const first_column = plan.get_file_offset(i)[1];
            for (std::uint64_t done = 0; done < region_rows;) {
                std::uint64_t const rows = std::min(band_rows, region_rows - done);
                count_band(first, end, divisors, first_row + done, rows);
                std::vector<std::uint64_t> band_extents(extents.begin(), extents.end());
                if (shape_rank == 2) band_extents[0] = rows;
                image_transfer_plan band(image_transfer_shape(std::move(band_extents), 2, array_rank));
                auto const offset = plan.get_array_offset(i);
                array_offset.assign(offset.begin(), offset.end());
                if (shape_rank == 2) array_offset[array_rank - 2] += done;
                std::array<std::uint64_t, 2> const band_offset{0, first_column};
                band.add(band_offset, array_offset);
                std::array<std::uint64_t, 2> const band_image{rows, columns};
                auto const traversal = make_image_region_read_traversal(band, band_image, strides, array.get_extents(),
                                                                        array.get_strides(), array.get_offset());
                transfer_file_to_array(traversal, array_data, array.get_data_type(),
                                       reinterpret_cast<std::byte const*>(band_counts.data()), numerical_type::uint32,
                                       byte_order::little_endian);
                done += rows;
            }
        }
    }

    // The counts of the image rows first_row to first_row + rows - 1, from
    // the events of the frames first to end - 1, read one frame at a time.
    void count_band(std::uint64_t first, std::uint64_t end, std::vector<std::uint64_t> const& divisors,
                    std::uint64_t first_row, std::uint64_t rows) {
        detector_event_timeline_descriptor const& recording = events->get_descriptor();
        // Within the grid, whose extents the divisors divide.
        std::uint64_t const lowest = first_row * divisors[0];
        std::uint64_t const highest = lowest + rows * divisors[0];
        std::array<std::uint64_t, 2> const grid{rows * divisors[0], recording.get_extents()[1]};
        std::array<std::uint64_t, 2> const band_image{rows, image_extents[1]};
        band_counts.resize(static_cast<std::size_t>(rows * image_extents[1]));
        detector_event_counter counter(grid, divisors, band_image, band_counts.data());
        for (std::uint64_t frame = first; frame < end; ++frame) {
            events->read(frame, frame + 1, timeline);
            detector_event_position_view const positions = timeline.get_positions();
            std::uint32_t const* const coordinates = positions.get_data();
            band_events.clear();
            for (std::uint64_t c = 0; c + 1 < positions.get_coordinate_count(); c += 2) {
                if (coordinates[c] < lowest || coordinates[c] >= highest) continue;
                band_events.push_back(static_cast<std::uint32_t>(coordinates[c] - lowest));
                band_events.push_back(coordinates[c + 1]);
            }
            if (band_events.empty()) continue;
            detector_event_position_view const band(band_events.data(), band_events.size(), 2);
            counter.add(std::span(&band, 1));
        }
        counter.finish();
    }

    std::shared_ptr<detector_event_timeline_reader const> const events;
    detector_event_fractionation const fractionation;
    std::shared_ptr<detector_event_renderer const> const renderer;
    std::array<std::uint64_t, 2> const image_extents;
    numerical_type const data_type;
    image_descriptor const descriptor;
    image_metadata const metadata;

    // The renderer and the timeline reader, when they count fractions frame
    // by frame between them; null otherwise.
    counting_detector_event_renderer const* const counting;
    detector_event_frame_counting const* const frame_counting;
    count_type_choice const count_type;
    array_descriptor const image_layout;
    // The fractions kept and being rendered, and the reads that let one go.
    std::mutex mutex;
    std::condition_variable rendered;
    std::vector<std::shared_ptr<rendered_fraction>> fractions;
    std::uint64_t uses = 0;
    // The reads in this reader now.
    std::atomic<std::uint64_t> reads_in_flight{0};
    // The timelines that renders of a renderer other than the counting one
    // read their fractions' events into.
    reused_object_pool<detector_event_timeline> timelines;
    // What counts_in_bands reads take, kept from band to band, under a
    // mutex of their own.
    std::mutex band_mutex;
    detector_event_timeline timeline;
    std::vector<std::uint32_t> band_counts;
    std::vector<std::uint32_t> band_events;
};

detector_event_image_reader::detector_event_image_reader(std::shared_ptr<detector_event_timeline_reader const> events,
                                                         detector_event_fractionation fractionation,
                                                         std::shared_ptr<detector_event_renderer const> renderer)
    : implementation_(std::make_unique<implementation>(std::move(events), fractionation, std::move(renderer))) {}

detector_event_image_reader::~detector_event_image_reader() = default;

image_descriptor const& detector_event_image_reader::get_descriptor() const { return implementation_->descriptor; }

image_metadata const& detector_event_image_reader::get_metadata() const { return implementation_->metadata; }

detector_event_fractionation const& detector_event_image_reader::get_fractionation() const {
    return implementation_->fractionation;
}

void detector_event_image_reader::read(array_ref destination, image_transfer_plan const& plan) const {
    implementation& state = *implementation_;
    std::byte* const array_data = get_initialized_data(destination);
    array_descriptor const& array = destination.get_descriptor();
    validate_image_regions(plan, state.descriptor, array.get_extents(), array.get_strides(), array.get_offset());
    if (plan.get_region_count() == 0) return;
    image_page_regions const pages(plan);
    struct read_in_flight {
        std::atomic<std::uint64_t>& reads;
        explicit read_in_flight(std::atomic<std::uint64_t>& counted) noexcept : reads(counted) {
            reads.fetch_add(1, std::memory_order_relaxed);
        }
        ~read_in_flight() { reads.fetch_sub(1, std::memory_order_relaxed); }
    } const counted{state.reads_in_flight};

    std::array<std::int64_t, 2> const image_strides{static_cast<std::int64_t>(state.image_extents[1]), 1};
    for (std::uint64_t i = 0; i < pages.get_page_count(); ++i) {
        if (state.counts_in_bands()) {
            std::lock_guard const lock(state.band_mutex);
            state.read_in_bands(pages.get_page(i), pages.get_plan(i), array_data, array);
            continue;
        }
        auto const traversal = make_image_region_read_traversal(pages.get_plan(i), state.image_extents, image_strides,
                                                                array.get_extents(), array.get_strides(),
                                                                array.get_offset());
        // The counts a render makes go into place band by band, as each
        // thread counts its rows, where they go whole into one block.
        whole_image_copy const banded(traversal, array_data, array.get_data_type(), state.count_type.type,
                                      state.image_extents);
        bool copied = false;
        struct released_fraction {
            implementation& owner;
            std::shared_ptr<implementation::rendered_fraction> const kept;
            ~released_fraction() { owner.release(*kept); }
        } const using_fraction{state,
                               state.acquire(pages.get_page(i), banded.applies() ? &banded : nullptr, copied)};
        // The last fraction found or counted, the read posts nothing more:
        // helpers waiting for its posts need not wait for its copying.
        if (i + 1 == pages.get_page_count())
            if (shared_work_board* const board = find_shared_work_board()) board->end_posting();
        if (copied) continue;
        implementation::rendered_fraction const& kept = *using_fraction.kept;
        whole_image_copy const whole(traversal, array_data, array.get_data_type(), kept.type, state.image_extents);
        if (whole.applies())
            whole.take_rows(kept.image.get_data(), 0, state.image_extents[0]);
        else
            transfer_file_to_array(traversal, array_data, array.get_data_type(), kept.image.get_data(), kept.type,
                                   byte_order::little_endian);
    }
}

}  // namespace nurvel
