/*
 * Cuts a page into strips or tiles and works out how many blocks that makes and how many bytes
 * they take. The two shorter constructors hand over to the third, whose checks keep zero out of
 * every later division. Counts and sizes are then derived on demand from the stored extents with
 * plain unsigned arithmetic, so has_addressable_sizes has to accept a layout before its byte sizes
 * are relied on.
 */
#include "formats/tiff/tiff_page_layout.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/array_memory.hpp"

namespace nurvel::tiff {
namespace {

bool checked_product(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& result) noexcept {
    // The limit is the signed maximum because the multiplication runs on signed values: a larger
    // operand would turn negative in the cast. On failure the result is left unwritten.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (a > largest || b > largest || c > largest) return false;
    std::int64_t product;
    if (!checked_multiply(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b), product) ||
        !checked_multiply(product, static_cast<std::int64_t>(c), product))
        return false;
    result = static_cast<std::uint64_t>(product);
    return true;
}

}  // namespace

// A strip spans the page width, so there is one block across. With a height of 100, a
// rows_per_strip of 4294967295 becomes 100 and gives a single strip; a zero stays zero and is
// rejected.
tiff_page_layout::tiff_page_layout(std::uint64_t width, std::uint64_t height, numerical_type data_type,
                                   std::uint64_t rows_per_strip)
    : tiff_page_layout(width, height, data_type, width, std::min(rows_per_strip, height), false) {}

tiff_page_layout::tiff_page_layout(std::uint64_t width, std::uint64_t height, numerical_type data_type,
                                   std::uint64_t tile_width, std::uint64_t tile_height)
    : tiff_page_layout(width, height, data_type, tile_width, tile_height, true) {}

tiff_page_layout::tiff_page_layout(std::uint64_t width, std::uint64_t height, numerical_type data_type,
                                   std::uint64_t block_width, std::uint64_t block_height, bool tiled)
    : width_(width),
      height_(height),
      data_type_(data_type),
      block_width_(block_width),
      block_height_(block_height),
      tiled_(tiled) {
    if (width == 0 || height == 0) throw std::invalid_argument("tiff_page_layout: A page has no extent of zero.");
    if (block_width == 0 || block_height == 0)
        throw std::invalid_argument("tiff_page_layout: A block has no extent of zero.");
    if (static_cast<std::int32_t>(data_type) == -1)
        throw std::invalid_argument("tiff_page_layout: The data type is unknown.");
}

// Written as ceilings that can not wrap: the operands come from 32-bit
// fields, but a layout may be built from any values.
std::uint64_t tiff_page_layout::get_blocks_across() const noexcept {
    // A width of 100 in blocks of 32 gives 3 whole blocks and a remainder of 4, so 4 blocks.
    return width_ / block_width_ + (width_ % block_width_ != 0 ? 1 : 0);
}

std::uint64_t tiff_page_layout::get_blocks_down() const noexcept {
    return height_ / block_height_ + (height_ % block_height_ != 0 ? 1 : 0);
}

std::uint64_t tiff_page_layout::get_block_count() const noexcept { return get_blocks_down() * get_blocks_across(); }

std::uint64_t tiff_page_layout::get_block_rows(std::uint64_t row_of_blocks) const noexcept {
    if (tiled_) return block_height_;
    // The row must be below get_blocks_down(), or the subtraction wraps. For a height of 100 and
    // strips of 32 rows, row 3 has min(32, 100 - 96) = 4 rows.
    return std::min(block_height_, height_ - row_of_blocks * block_height_);
}

std::uint64_t tiff_page_layout::get_block_size(std::uint64_t block) const noexcept {
    std::uint64_t const element_size = get_size(data_type_);
    if (tiled_) return block_height_ * block_width_ * element_size;
    // The block number doubles as the row of blocks, which holds while a strip is as wide as the
    // page.
    return std::min(block_height_, height_ - block * block_height_) * block_width_ * element_size;
}

bool has_addressable_sizes(tiff_page_layout const& layout) noexcept {
    std::uint64_t const element_size = get_size(layout.get_data_type());
    std::uint64_t page_bytes;
    std::uint64_t block_bytes;
    // The block is checked apart from the page because a tile may be larger than the page it
    // covers.
    if (!checked_product(layout.get_width(), layout.get_height(), element_size, page_bytes) ||
        !checked_product(layout.get_block_width(), layout.get_block_height(), element_size, block_bytes))
        return false;
    std::uint64_t const across = layout.get_blocks_across();
    std::uint64_t const down = layout.get_blocks_down();
    constexpr std::uint64_t largest_block_count = std::numeric_limits<std::uint32_t>::max();
    // Dividing avoids a product that could wrap; across is at least 1, as the width is not zero.
    // With 65536 blocks across, at most 65535 down are accepted.
    return across <= largest_block_count && down <= largest_block_count / across;
}

bool fits_uncompressed_in(tiff_page_layout const& layout, std::uint64_t file_size) noexcept {
    return layout.get_block_size(0) <= file_size;
}

std::uint64_t get_page_bytes(tiff_page_layout const& layout) noexcept {
    return layout.get_width() * layout.get_height() * get_size(layout.get_data_type());
}

}  // namespace nurvel::tiff
