/*
 * Keeps track, for a stack of images written by several threads, of which images have all their
 * values written. Each image has one atomic word that holds its marks and, once a part of it is
 * written, the address of a set with one bit for each value. A whole write only sets a mark, while
 * a part write makes the set on first need and sets its bits row by row. The final count takes an
 * image as whole by its mark or by a full set, and the destructor frees the sets.
 */
#include "formats/memory_mapping/written_image_coverage.hpp"

#include <bit>
#include <cstdlib>
#include <utility>

namespace nurvel {
namespace {

constexpr std::uint64_t word_bits = 64;

// No extents give 1, a single value; an extent of zero gives 0.
std::uint64_t get_value_count(std::span<std::uint64_t const> extents) noexcept {
    std::uint64_t values = 1;
    for (std::uint64_t const extent : extents) values *= extent;
    return values;
}

// The bits of a word from the first to before the end, both within it.
std::uint64_t get_word_mask(std::uint64_t first, std::uint64_t end) noexcept {
    // Shifting a 64-bit word by 64 is undefined, hence the case for a full end; first must stay
    // below 64. Bits 3 to before 6 give 0b111111 without 0b111, which is 0b111000.
    std::uint64_t const upper = end == word_bits ? ~std::uint64_t{0} : (std::uint64_t{1} << end) - 1;
    return upper & ~((std::uint64_t{1} << first) - 1);
}

// A run is cut at word borders: 10 bits from bit 60 become bits 60 to 63 of word 0 and bits 0 to 5
// of word 1.
void set_bits(std::uint64_t* bits, std::uint64_t first, std::uint64_t count) noexcept {
    std::uint64_t const end = first + count;
    for (std::uint64_t word = first / word_bits; word * word_bits < end; ++word) {
        std::uint64_t const from = word * word_bits > first ? 0 : first - word * word_bits;
        std::uint64_t const to = (word + 1) * word_bits < end ? word_bits : end - word * word_bits;
        std::uint64_t const mask = get_word_mask(from, to);
        // Writes of neighbouring parts can share a word, and a plain read and store could lose the
        // bits of one of them.
        std::atomic_ref<std::uint64_t> const target(bits[word]);
        // Bands written once each set each word once; a load spares the
        // line's ownership where the bits are set already.
        if ((target.load(std::memory_order_relaxed) & mask) != mask) target.fetch_or(mask, std::memory_order_relaxed);
    }
}

}  // namespace

// A single image uses the member only_image_ and needs no allocation. As images_ may then point
// into this object, a memberwise copy or move would leave it pointing at the other one. The array
// form starts at zero, which stands for no marks and no set.
written_image_coverage::written_image_coverage(std::span<std::uint64_t const> image_extents,
                                               std::uint64_t image_count)
    : image_values_(get_value_count(image_extents)),
      image_count_(image_count),
      many_images_(image_count > 1 ? std::make_unique<std::atomic<std::uintptr_t>[]>(image_count) : nullptr),
      images_(image_count > 1 ? many_images_.get() : &only_image_) {
    for (std::uint64_t const extent : image_extents) image_extents_.push_back(extent);
}

// No write may still be running, as its set would be freed under it. The marks are masked off to
// get back the address that calloc gave.
written_image_coverage::~written_image_coverage() {
    for (std::uint64_t image = 0; image < image_count_; ++image) {
        std::uintptr_t const bits = images_[image].load(std::memory_order_relaxed) & ~marks;
        if (bits != 0) std::free(reinterpret_cast<void*>(bits));
    }
}

std::uint64_t written_image_coverage::get_extent(std::span<std::uint64_t const> extents,
                                                std::size_t axis) const noexcept {
    // Extents may leave out leading axes, which count as 1, but may not have more axes than the
    // image. For an image of 100 by 200, extents of just 200 read as 1 by 200.
    std::size_t const missing = image_extents_.size() - extents.size();
    return axis < missing ? 1 : extents[axis - missing];
}

bool written_image_coverage::is_whole_image(std::span<std::uint64_t const> extents) const noexcept {
    for (std::size_t axis = 0; axis < image_extents_.size(); ++axis)
        if (get_extent(extents, axis) != image_extents_[axis]) return false;
    return true;
}

// A set made earlier is kept, since another thread may still be setting bits in it.
void written_image_coverage::mark_whole(std::uint64_t image) noexcept {
    std::atomic<std::uintptr_t>& mark = images_[image];
    if ((mark.load(std::memory_order_relaxed) & whole_mark) == 0) mark.fetch_or(whole_mark, std::memory_order_relaxed);
}

std::uint64_t* written_image_coverage::get_bits(std::uint64_t image) noexcept {
    std::atomic<std::uintptr_t>& mark = images_[image];
    // Acquire pairs with the release of the exchange below, so that a set made by another thread
    // is seen with its zeros.
    std::uintptr_t current = mark.load(std::memory_order_acquire);
    if ((current & ~marks) != 0) return reinterpret_cast<std::uint64_t*>(current & ~marks);
    // calloc: the zeros of a large set are the system's untouched pages.
    auto* const made = static_cast<std::uint64_t*>(std::calloc((image_values_ + word_bits - 1) / word_bits, 8));
    // The mark stays even if a later write gets a set, because that set lacks the values of this
    // write. For an image of no values calloc may return null as well, which does no harm:
    // get_written answers for those without looking at the marks.
    if (made == nullptr) {
        mark.fetch_or(unknown_mark, std::memory_order_relaxed);
        return nullptr;
    }
    // The exchange can fail because a mark was set meanwhile, or for no reason at all. It then
    // reloads current, so the next try keeps the new marks; only a set found there ends the loop.
    while ((current & ~marks) == 0) {
        if (mark.compare_exchange_weak(current, current | reinterpret_cast<std::uintptr_t>(made),
                                       std::memory_order_acq_rel, std::memory_order_acquire))
            return made;
    }
    // Another write made the image's set first.
    std::free(made);
    return reinterpret_cast<std::uint64_t*>(current & ~marks);
}

// The offset has an entry for every axis of the image, even where extents leave some out. In an
// image of 4 by 10, a part of 2 by 3 at (1, 2) sets bits 12 to 14 and 22 to 24.
void written_image_coverage::mark_part(std::uint64_t image, std::span<std::uint64_t const> offset,
                                       std::span<std::uint64_t const> extents) noexcept {
    if ((images_[image].load(std::memory_order_relaxed) & whole_mark) != 0) return;
    std::uint64_t* const bits = get_bits(image);
    if (bits == nullptr) return;
    // One run of bits for each row along the last axis; an image of no axes
    // is one value.
    std::size_t const rank = image_extents_.size();
    std::uint64_t const run = rank == 0 ? 1 : get_extent(extents, rank - 1);
    std::uint64_t rows = 1;
    for (std::size_t axis = 0; axis + 1 < rank; ++axis) rows *= get_extent(extents, axis);
    for (std::uint64_t row = 0; row < rows; ++row) {
        std::uint64_t first = 0;
        std::uint64_t stride = 1;
        std::uint64_t left = row;
        // The row number is split into positions along the outer axes, the innermost of them
        // fastest. An extent of zero makes rows zero, so the remainder never divides by it.
        for (std::size_t axis = rank; axis-- > 0;) {
            std::uint64_t position = offset[axis];
            if (axis + 1 < rank) {
                std::uint64_t const extent = get_extent(extents, axis);
                position += left % extent;
                left /= extent;
            }
            first += position * stride;
            stride *= image_extents_[axis];
        }
        set_bits(bits, first, run);
    }
}

// The words are read without atomics, so all marking must be over. For 100 values, word 0 must be
// full and word 1 must have its low 36 bits set; with no tail, the word after the last is outside
// the set and is not read.
bool written_image_coverage::is_covered(std::uint64_t const* bits) const noexcept {
    std::uint64_t const full_words = image_values_ / word_bits;
    for (std::uint64_t word = 0; word < full_words; ++word)
        if (bits[word] != ~std::uint64_t{0}) return false;
    std::uint64_t const tail = image_values_ % word_bits;
    return tail == 0 || (bits[full_words] & get_word_mask(0, tail)) == get_word_mask(0, tail);
}

written_images written_image_coverage::get_written() const noexcept {
    // Images of no values are whole unwritten.
    if (image_values_ == 0) return {image_count_, image_count_, false};
    written_images written{0, image_count_, false};
    for (std::uint64_t image = 0; image < image_count_; ++image) {
        std::uintptr_t const mark = images_[image].load(std::memory_order_acquire);
        if (mark == 0) continue;
        written.any = true;
        auto const* const bits = reinterpret_cast<std::uint64_t const*>(mark & ~marks);
        // The whole mark settles it even where a set could not be made. Without it, an unknown
        // mark keeps the image from counting, since its set may lack bits.
        if ((mark & whole_mark) != 0 || ((mark & unknown_mark) == 0 && bits != nullptr && is_covered(bits)))
            ++written.whole;
    }
    return written;
}

}  // namespace nurvel
