#pragma once
// The geometry of one TIFF page with one sample per pixel: its size and data
// type, and the strips or tiles (blocks) it is cut into, numbered as libtiff
// numbers them. Internal.

#include <cstdint>

#include <nurvel/numerical_type.hpp>

namespace nurvel::tiff {

class tiff_page_layout {
public:
    // Strips of the given rows, clipped to the height.
    tiff_page_layout(std::uint64_t width, std::uint64_t height, numerical_type data_type,
                     std::uint64_t rows_per_strip);
    // Tiles of the given size.
    tiff_page_layout(std::uint64_t width, std::uint64_t height, numerical_type data_type, std::uint64_t tile_width,
                     std::uint64_t tile_height);
    tiff_page_layout(std::uint64_t width, std::uint64_t height, numerical_type data_type, std::uint64_t block_width,
                     std::uint64_t block_height, bool tiled);

    std::uint64_t get_width() const noexcept { return width_; }
    std::uint64_t get_height() const noexcept { return height_; }
    numerical_type get_data_type() const noexcept { return data_type_; }
    std::uint64_t get_block_width() const noexcept { return block_width_; }
    std::uint64_t get_block_height() const noexcept { return block_height_; }
    bool is_tiled() const noexcept { return tiled_; }

    std::uint64_t get_blocks_across() const noexcept;
    std::uint64_t get_blocks_down() const noexcept;
    std::uint64_t get_block_count() const noexcept;
    // Rows of samples that libtiff decodes for a row of blocks: a tile is
    // always whole, the last strip may be shorter.
    std::uint64_t get_block_rows(std::uint64_t row_of_blocks) const noexcept;
    // Bytes of one block as libtiff decodes it.
    std::uint64_t get_block_size(std::uint64_t block) const noexcept;

private:
    std::uint64_t width_;
    std::uint64_t height_;
    numerical_type data_type_;
    std::uint64_t block_width_;
    std::uint64_t block_height_;
    bool tiled_;
};

// Whether the bytes of the whole page and of its largest block are
// addressable as signed 64-bit counts (and so as libtiff's sizes), and its
// blocks can be numbered in 32 bits as libtiff numbers them. The sizes of
// the other members are computed unchecked, so a layout read from a file
// must pass this first.
bool has_addressable_sizes(tiff_page_layout const& layout) noexcept;

// Whether the blocks of an uncompressed page can lie in a file of so many
// bytes: each holds its samples as they are, and the first is whole, so a
// page whose first block needs more bytes than the file has states samples
// that none of its blocks holds. Only for a layout that
// has_addressable_sizes accepts.
bool fits_uncompressed_in(tiff_page_layout const& layout, std::uint64_t file_size) noexcept;

// Bytes of the whole page, row-major; only for a layout that
// has_addressable_sizes accepts.
std::uint64_t get_page_bytes(tiff_page_layout const& layout) noexcept;

}  // namespace nurvel::tiff
