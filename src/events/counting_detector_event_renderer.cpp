/*
 * Counts the detector events that fall into each pixel of a binned image and writes the counts to
 * the caller's array. render works out the image's extents from the descriptor and the binning,
 * then refuses a timeline or destination that does not match them before anything is counted. A
 * dense uint32 destination receives the counts directly when their number cannot overflow;
 * otherwise they gather in a buffer of their own, which a plan of one region then copies into the
 * destination's layout and element type. Both ways run the same counter, add before finish.
 */
#include <nurvel/counting_detector_event_renderer.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <bit>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include "core/array_memory.hpp"
#include "core/message_facts.hpp"
#include "events/detector_event_counter.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel {

namespace {

bool is_row_major(array_descriptor const& layout) {
    auto const extents = layout.get_extents();
    auto const strides = layout.get_strides();
    // Walks from the last axis outwards, with strides counted in elements: extents 3 by 4 need
    // strides 4 and 1. An axis of extent 1 may have any stride, since its index is always 0.
    std::int64_t stride = 1;
    for (std::size_t axis = extents.size(); axis-- > 0;) {
        if (extents[axis] != 1 && strides[axis] != stride) return false;
        stride *= static_cast<std::int64_t>(extents[axis]);
    }
    return true;
}

// Extents of up to 2^32 each wrap a 64-bit product on three axes: the count
// is refused before a counter is made or an event is placed.
std::uint64_t get_pixel_count(std::span<std::uint64_t const> image_extents) {
    // The longest vector of counts sets the limit, so the buffer render may need can be asked for.
    std::uint64_t const most = std::vector<std::uint32_t>().max_size();
    std::uint64_t count = 1;
    for (std::uint64_t const extent : image_extents) {
        // Tells whether count * extent would pass the limit without forming the product: were the
        // limit 10 and the extent 3, a count of 3 would pass (9) and 4 be refused (12). An extent
        // of 0 skips the division and makes the count 0.
        if (extent != 0 && count > most / extent)
            throw std::length_error(
                "counting_detector_event_renderer::render: The image holds more pixels than can be counted.");
        count *= extent;
    }
    return count;
}

std::vector<std::uint64_t> divide_extents(std::span<std::uint64_t const> extents,
                                          std::vector<std::uint64_t> const& divisors) {
    std::vector<std::uint64_t> image_extents(extents.size());
    // Whole-number division drops a remainder: 4096 by 2 gives 2048, and 5 by 2 gives 2. There
    // must be a divisor other than 0 for each axis.
    for (std::size_t axis = 0; axis < extents.size(); ++axis) image_extents[axis] = extents[axis] / divisors[axis];
    return image_extents;
}

}  // namespace

counting_detector_event_renderer::counting_detector_event_renderer(detector_event_binning binning)
    : binning_(binning) {}

// Computed as render computes them, so an array made with these extents passes its check for the
// same descriptor.
std::vector<std::uint64_t> counting_detector_event_renderer::get_image_extents(
    detector_event_timeline_descriptor const& descriptor) const {
    return divide_extents(descriptor.get_extents(), binning_.resolve(descriptor));
}

numerical_type counting_detector_event_renderer::get_data_type() const { return numerical_type::uint32; }

void counting_detector_event_renderer::render(detector_event_timeline_descriptor const& descriptor,
                                              detector_event_timeline const& timeline, array_ref destination) const {
    auto const extents = descriptor.get_extents();
    std::vector<std::uint64_t> const divisors = binning_.resolve(descriptor);
    std::vector<std::uint64_t> const image_extents = divide_extents(extents, divisors);
    if (timeline.get_rank() != descriptor.get_rank())
        throw std::invalid_argument(
            "counting_detector_event_renderer::render: The events do not have the rank of the descriptor: The events "
            "have rank " +
            std::to_string(timeline.get_rank()) + ", and the descriptor " + std::to_string(descriptor.get_rank()) +
            ".");
    array_descriptor const& target = destination.get_descriptor();
    if (!is_initialized(target))
        throw std::invalid_argument("counting_detector_event_renderer::render: The destination is not initialized.");
    auto const target_extents = target.get_extents();
    // The ranges are compared with both their ends, so a destination of another rank is refused
    // too.
    if (!std::equal(target_extents.begin(), target_extents.end(), image_extents.begin(), image_extents.end()))
        throw std::invalid_argument(
            "counting_detector_event_renderer::render: The destination does not have the extents of an image: The "
            "destination's extents are " +
            join_extents(target_extents) + ", and an image's " + join_extents(image_extents) + ".");

    // Needed on both paths for its check, though only the buffered one uses the count.
    std::uint64_t const pixel_count = get_pixel_count(image_extents);
    std::vector<detector_event_position_view> groups;
    groups.reserve(timeline.get_group_count());
    for (std::uint64_t group = 0; group < timeline.get_group_count(); ++group)
        groups.push_back(timeline.get_positions(group));
    // Even if every event fell on one pixel, 4294967295 of them would still fit its 32-bit count;
    // one more might not.
    bool const may_overflow = timeline.get_event_count() > std::numeric_limits<std::uint32_t>::max();

    // Below 2^32 events the counter checks every event before it touches a
    // counter: a row-major uint32 destination takes the counts itself,
    // sparing a fresh image-sized buffer (its pages faulted in anew on every
    // call) and the copy out of it.
    if (!may_overflow && target.get_data_type() == numerical_type::uint32 && is_row_major(target)) {
        // The offset is added after the cast, so it moves by uint32 elements and not by bytes.
        auto* const counts =
            reinterpret_cast<std::uint32_t*>(get_initialized_data(destination)) + target.get_offset();
        detector_event_counter counter(extents, divisors, image_extents, counts);
        counter.add(groups);
        counter.finish();
        return;
    }

    // The destination is not written until the counter has finished, so an exception while
    // counting leaves it as it was.
    std::vector<std::uint32_t> counts(pixel_count);
    detector_event_counter counter(extents, divisors, image_extents, counts.data());
    counter.add(groups);
    counter.finish();

    std::uint64_t const rank = image_extents.size();
    std::vector<std::int64_t> strides(rank);
    std::int64_t stride = 1;
    // Builds the buffer's own row-major strides from the last axis: an image of 3 by 64 by 64 gets
    // 4096, 64 and 1.
    for (std::uint64_t axis = rank; axis-- > 0;) {
        strides[axis] = stride;
        stride *= static_cast<std::int64_t>(image_extents[axis]);
    }
    // One region as large as the image, at the origin on both sides, covers every pixel; the
    // buffer stands where a file's data would.
    image_transfer_plan plan(image_transfer_shape(image_extents, rank, rank));
    std::vector<std::uint64_t> const origin(rank, 0);
    plan.add(origin, origin);
    std::byte* const data = get_initialized_data(destination);
    auto const traversal = make_image_region_read_traversal(plan, image_extents, strides, target_extents,
                                                            target.get_strides(), target.get_offset());
    transfer_file_to_array(traversal, data, target.get_data_type(), counts.data(), numerical_type::uint32,
                           byte_order::little_endian);
}

}  // namespace nurvel
