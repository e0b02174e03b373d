#include "formats/tiff/tiff_page_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <nurvel/exceptions.hpp>

namespace nurvel::tiff {
namespace {

std::uint64_t require_pages(tiff_file& file) {
    std::uint64_t const count = file.get_page_count();
    if (count == 0) throw image_file_format_error(file.get_path() + ": tiff_page_decoder: The file holds no page.");
    return count;
}

}  // namespace

tiff_page_decoder::tiff_page_decoder(std::string path) : tiff_page_decoder(std::move(path), nullptr) {}

tiff_page_decoder::tiff_page_decoder(std::string path, std::shared_ptr<probed_image_file const> file)
    : path_(std::move(path)),
      file_(path_, std::move(file), tiff_file::read_mode),
      page_count_(require_pages(file_)),
      layout_(file_.get_page_layout()),
      cached_page_(page_count_) {
    for (std::uint64_t page = 1; page < page_count_; ++page) {
        file_.select_page(static_cast<std::uint32_t>(page));
        tiff_page_layout const other = file_.get_page_layout();
        if (other.get_width() != layout_.get_width() || other.get_height() != layout_.get_height() ||
            other.get_data_type() != layout_.get_data_type())
            throw image_file_format_error(path_ +
                                          ": tiff_page_decoder: The pages of the file differ in size or data type.");
    }
}

void tiff_page_decoder::select_page(std::uint64_t page) {
    // Nothing is held until the page is whole again, so that a failure
    // leaves no half-loaded page behind.
    cached_page_ = page_count_;
    file_.select_page(static_cast<std::uint32_t>(page));
    layout_ = file_.get_page_layout();
}

void tiff_page_decoder::hold_page(std::uint64_t page) {
    decoded_blocks_.assign(layout_.get_block_count(), false);
    // Not cleared: every byte is decoded again before it is handed out.
    page_buffer_.resize(get_page_bytes(layout_));
    cached_page_ = page;
}

std::byte const* tiff_page_decoder::get_rows(std::uint64_t page, std::uint64_t first_row, std::uint64_t row_count) {
    if (page != cached_page_) {
        select_page(page);
        hold_page(page);
    }
    if (row_count == 0) return page_buffer_.data();
    std::uint64_t const block_height = layout_.get_block_height();
    std::uint64_t const across = layout_.get_blocks_across();
    std::uint64_t const first = first_row / block_height;
    std::uint64_t const last = (first_row + row_count - 1) / block_height;
    if (last < first || across == 0) return page_buffer_.data();
    for (std::uint64_t row_of_blocks = first; row_of_blocks <= last; ++row_of_blocks) {
        for (std::uint64_t block = row_of_blocks * across; block < row_of_blocks * across + across; ++block) {
            if (decoded_blocks_[block]) continue;
            decode_block(block);
            decoded_blocks_[block] = true;
        }
    }
    return page_buffer_.data();
}

bool tiff_page_decoder::decode_page_into(std::uint64_t page, std::byte* destination) {
    if (page == cached_page_) return false;
    select_page(page);
    if (layout_.is_tiled()) {
        hold_page(page);
        return false;
    }
    std::uint64_t const row_bytes = layout_.get_width() * get_size(layout_.get_data_type());
    std::uint64_t const count = layout_.get_block_count();
    for (std::uint64_t strip = 0; strip < count; ++strip) {
        file_.read_block(static_cast<std::uint32_t>(strip),
                         destination + row_bytes * strip * layout_.get_block_height(), layout_.get_block_size(strip));
        ++decoded_block_count_;
    }
    return true;
}

void tiff_page_decoder::decode_block(std::uint64_t block) {
    std::uint64_t const element_size = get_size(layout_.get_data_type());
    std::uint64_t const width = layout_.get_width();
    std::uint64_t const row_bytes = width * element_size;
    std::uint64_t const across = layout_.get_blocks_across();
    std::uint64_t const block_width = layout_.get_block_width();
    std::uint64_t const block_height = layout_.get_block_height();
    std::uint64_t const row_of_blocks = block / across;
    std::uint64_t const column_of_blocks = block % across;
    std::uint64_t const first_row = row_of_blocks * block_height;
    std::uint64_t const size = layout_.get_block_size(block);

    if (!layout_.is_tiled()) {
        file_.read_block(static_cast<std::uint32_t>(block), page_buffer_.data() + row_bytes * first_row, size);
        ++decoded_block_count_;
        return;
    }
    tile_buffer_.resize(size);
    file_.read_block(static_cast<std::uint32_t>(block), tile_buffer_.data(), size);
    ++decoded_block_count_;
    // Tiles reach past the right and bottom edges; only what lies inside
    // the page is kept.
    std::uint64_t const rows = std::min(block_height, layout_.get_height() - first_row);
    if (rows == 0) return;
    std::uint64_t const first_column = column_of_blocks * block_width;
    std::uint64_t const bytes_per_row = element_size * std::min(block_width, width - first_column);
    std::byte const* source = tile_buffer_.data();
    std::byte* target = page_buffer_.data() + first_row * row_bytes + first_column * element_size;
    for (std::uint64_t k = 0; k < rows; ++k) {
        std::memcpy(target, source, bytes_per_row);
        source += block_width * element_size;
        target += row_bytes;
    }
}

}  // namespace nurvel::tiff
