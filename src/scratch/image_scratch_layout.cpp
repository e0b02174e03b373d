/*
 * Plans where the images of a grouping's files lie in one storage of bounded size. The planner
 * takes the groups in order, reads each one's descriptor through the provider, turns the group
 * into a list of stack indices and passes that to the layout. The layout puts a block of run flags
 * and then the values behind what is already used, and mixes what it placed into its identity.
 * Sizes are checked for overflow before a placement is accepted, so the later offset and stride
 * arithmetic relies on them.
 */
#include "scratch/image_scratch_layout.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/message_facts.hpp"

namespace nurvel {
namespace {

// Rounds up to a multiple of the alignment, which must not be 0: 13 with alignment 8 gives a sum
// of 20, less 20 % 8 = 4, so 16. On overflow it returns false and leaves the result untouched.
bool align_up(std::uint64_t value, std::uint64_t alignment, std::uint64_t& result) noexcept {
    std::uint64_t sum;
    if (__builtin_add_overflow(value, alignment - 1, &sum)) return false;
    result = sum - sum % alignment;
    return true;
}

// Element offsets and strides of the arrays laid on a storage are signed
// 64-bit, so no byte beyond their reach is ever planned.
constexpr std::uint64_t addressable_size = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

// The size of one image of the stack, so the first extent is left out: extents {10, 4, 5} of
// 2-byte values give 40. It returns false, with bytes unset, when the product overflows.
bool get_image_bytes(image_descriptor const& descriptor, std::uint64_t& bytes) noexcept {
    auto const extents = descriptor.get_extents();
    auto const inner = extents.empty() ? extents : extents.subspan(1);
    // An image without values has no bytes, however large its other extents.
    if (std::find(inner.begin(), inner.end(), 0u) != inner.end()) {
        bytes = 0;
        return true;
    }
    std::uint64_t product = get_size(descriptor.get_data_type());
    for (std::uint64_t const extent : inner)
        if (__builtin_mul_overflow(product, extent, &product)) return false;
    bytes = product;
    return true;
}

image_scratch_layout::image_scratch_layout(std::uint64_t maximum_size, std::uint64_t run_length) noexcept
    : maximum_size_(maximum_size), run_length_(run_length) {
    // The run length decides how many flags precede the values, so layouts that differ in it must
    // not share an identity.
    identity_.add_word(run_length_);
}

// Needs a nonzero slot count, run length and image size. With 20 bytes used, 10 slots, runs of 4
// and 4-byte values, there are 9 / 4 + 1 = 3 flags at offset 24, and the values start at 48. The
// placement is written only on success.
bool image_scratch_layout::fits(std::uint64_t element_size, std::uint64_t image_bytes, std::uint64_t slot_count,
                                placement& where) const noexcept {
    std::uint64_t const maximum = std::min(maximum_size_, addressable_size);
    std::uint64_t const run_count = (slot_count - 1) / run_length_ + 1;
    std::uint64_t flags_offset = 0;
    std::uint64_t flags_end = 0;
    std::uint64_t values_offset = 0;
    if (!align_up(used_, 8, flags_offset) || run_count > std::numeric_limits<std::uint64_t>::max() / 8 ||
        __builtin_add_overflow(flags_offset, 8 * run_count, &flags_end) ||
        !align_up(flags_end, element_size, values_offset))
        return false;
    // Dividing the room left avoids a product that could overflow, and the first test keeps the
    // subtraction from wrapping.
    if (values_offset > maximum || (maximum - values_offset) / image_bytes < slot_count) return false;
    where = placement{flags_offset, run_count, values_offset};
    return true;
}

// Returns how many of the leading indices got a slot; 0 leaves the layout as it was. The
// descriptor needs at least one extent, which holds for the planner because get_group_indices
// yields no indices, or throws, without one.
std::uint64_t image_scratch_layout::add(std::string const& key, image_descriptor const& descriptor,
                                        std::uint64_t const* indices, std::uint64_t count) {
    std::uint64_t const element_size = get_size(descriptor.get_data_type());
    std::uint64_t image_bytes;
    // Images whose bytes can't be counted can't be addressed: they don't fit.
    if (count == 0 || element_size == 0 || !get_image_bytes(descriptor, image_bytes) || image_bytes == 0) return 0;

    placement where{};
    std::uint64_t slot_count = count;
    if (!fits(element_size, image_bytes, count, where)) {
        if (count == 1) return 0;
        // Fitting only gets harder as the slots grow: the greatest count that
        // fits is found by halving.
        std::uint64_t lo = 0;
        // Throughout, hi doesn't fit and lo is 0 or fits. With 10 slots of which 6 fit, mid is 5,
        // 7, then 6, and the search ends with lo = 6.
        std::uint64_t hi = count;
        while (hi - lo > 1) {
            std::uint64_t const mid = lo + (hi - lo) / 2;
            if (fits(element_size, image_bytes, mid, where))
                lo = mid;
            else
                hi = mid;
        }
        if (lo == 0) return 0;
        slot_count = lo;
        (void)fits(element_size, image_bytes, slot_count, where);
    }

    auto const extents = descriptor.get_extents();
    std::vector<std::uint64_t> value_extents(extents.begin(), extents.end());
    value_extents[0] = slot_count;
    std::vector<std::int64_t> value_strides(value_extents.size());
    std::int64_t stride = 1;
    // Built from the last axis backwards: extents {6, 4, 5} get strides {20, 5, 1}, counted in
    // elements.
    for (std::size_t i = value_extents.size(); i-- > 0;) {
        value_strides[i] = stride;
        // Bounded by the image bytes, which fit below the maximum size.
        if (i > 0) stride *= static_cast<std::int64_t>(value_extents[i]);
    }
    // Descriptor offsets count elements, not bytes; both divisions are exact because fits aligned
    // the offsets. The next successful add replaces both descriptors.
    flags_descriptor_ = array_descriptor({where.run_count}, {1}, static_cast<std::int64_t>(where.flags_offset / 8),
                                         numerical_type::uint64);
    values_descriptor_ =
        array_descriptor(std::move(value_extents), std::move(value_strides),
                         static_cast<std::int64_t>(where.values_offset / element_size), descriptor.get_data_type());
    used_ = where.values_offset + slot_count * image_bytes;
    ++entry_count_;

    // The key's length goes before its bytes, so that a key's end can't be confused with the words
    // that follow.
    identity_.add_word(key.size());
    identity_.add_bytes(key);
    identity_.add_word(static_cast<std::uint64_t>(static_cast<std::int64_t>(descriptor.get_data_type())));
    identity_.add_word(extents.size());
    for (std::uint64_t const extent : extents) identity_.add_word(extent);
    // The slots placed are mixed in, not those asked for, so an entry cut short differs from a
    // full one.
    identity_.add_word(slot_count);
    for (std::uint64_t i = 0; i < slot_count; ++i) identity_.add_word(indices[i]);
    return slot_count;
}

std::vector<std::uint64_t> get_group_indices(image_location_grouping::group const& group,
                                             image_descriptor const& descriptor, std::uint64_t limit) {
    auto const extents = descriptor.get_extents();
    std::uint64_t const count = extents.empty() ? 0 : extents[0];
    auto const listed = group.get_indices();
    if (!listed.empty()) {
        // Checking only the last index suffices as long as the group lists them in ascending
        // order.
        if (listed.back() >= count)
            throw std::out_of_range(
                display_path(group.get_key()) +
                ": indexed_image_scratch: A location has a stack index that the file does not have.");
        return std::vector<std::uint64_t>(listed.begin(), listed.end());
    }
    // An empty list stands for the whole stack; the limit keeps a huge stack from filling memory
    // with indices that could never get a slot.
    std::vector<std::uint64_t> all(static_cast<std::size_t>(std::min(count, limit)));
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
}

std::uint64_t get_slot_limit(std::uint64_t maximum_size, image_descriptor const& descriptor) noexcept {
    std::uint64_t image_bytes;
    if (!get_image_bytes(descriptor, image_bytes) || image_bytes == 0) return std::numeric_limits<std::uint64_t>::max();
    // One more than the size alone allows: 1000 bytes and 300-byte images give 3 + 1 = 4, so add
    // still returns fewer than it was given and the planner sees the cut. The inner minimum keeps
    // the + 1 from wrapping to 0.
    return std::min(maximum_size / image_bytes, std::numeric_limits<std::uint64_t>::max() - 1) + 1;
}

std::shared_ptr<image_reader> acquire_scratch_reader(image_reader_provider& provider, std::string const& key,
                                                     char const* function) {
    std::shared_ptr<image_reader> reader = provider.acquire(key);
    if (reader == nullptr)
        throw std::invalid_argument(display_path(key) + ": " + function + ": The provider handed out no reader.");
    return reader;
}

image_scratch_layout plan_image_scratch_layout(image_location_grouping const& grouping, image_reader_provider& provider,
                                               std::uint64_t run_length, std::uint64_t maximum_size) {
    image_scratch_layout layout(maximum_size, run_length);
    for (std::uint64_t g = 0; g < grouping.get_group_count(); ++g) {
        auto const group = grouping.get_group(g);
        // Held for the whole pass, since the descriptor below is a reference obtained from it.
        std::shared_ptr<image_reader> const reader =
            acquire_scratch_reader(provider, group.get_key(), "indexed_image_scratch");
        image_descriptor const& descriptor = reader->get_descriptor();
        std::vector<std::uint64_t> const indices =
            get_group_indices(group, descriptor, get_slot_limit(maximum_size, descriptor));
        std::uint64_t image_bytes = 0;
        // Groups without values are skipped here because add returns 0 for them, which the next
        // line would take for a full storage.
        if (indices.empty() || (get_image_bytes(descriptor, image_bytes) && image_bytes == 0)) continue;
        // Only the last entry can be partial: once a group is cut or left out, later ones aren't
        // tried, even if they are smaller.
        if (layout.add(group.get_key(), descriptor, indices.data(), indices.size()) < indices.size()) break;
    }
    return layout;
}

}  // namespace nurvel
