#pragma once
// The pages of a TIFF file as rows of samples for the region-transfer
// engine: every page is checked against page 0 once, when the decoder is
// built, and one page at a time is held decoded, block by block as the
// requested rows need them. Not safe for concurrent use. Internal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nurvel/numerical_type.hpp>

#include "formats/tiff/tiff_byte_buffer.hpp"
#include "formats/tiff/tiff_file.hpp"
#include "formats/tiff/tiff_page_layout.hpp"

namespace nurvel::tiff {

class tiff_page_decoder {
public:
    // Refuses a file without pages, and one whose pages differ in size or
    // data type or fail the checks of a page layout.
    explicit tiff_page_decoder(std::string path);
    // Decodes the file a probe opened; the path names it in messages.
    tiff_page_decoder(std::string path, std::shared_ptr<probed_image_file const> file);
    tiff_page_decoder(tiff_page_decoder const&) = delete;
    tiff_page_decoder& operator=(tiff_page_decoder const&) = delete;

    std::uint64_t get_page_count() const noexcept { return page_count_; }
    std::uint64_t get_width() const noexcept { return layout_.get_width(); }
    std::uint64_t get_height() const noexcept { return layout_.get_height(); }
    numerical_type get_data_type() const noexcept { return layout_.get_data_type(); }

    // The page's samples, row-major in the host's byte order, with at least
    // the given rows decoded; valid until a call names another page. The
    // rows must lie within the page.
    std::byte const* get_rows(std::uint64_t page, std::uint64_t first_row, std::uint64_t row_count);

    // Decodes a whole page cut into strips straight into the destination,
    // which holds the page's bytes, sparing the copy out of the page buffer;
    // the page is then not held. False, with nothing written, for a page that
    // is held already or is cut into tiles: get_rows serves those.
    bool decode_page_into(std::uint64_t page, std::byte* destination);

    // Blocks decoded since the decoder was built, for the tests of what a
    // request decodes.
    std::uint64_t get_decoded_block_count() const noexcept { return decoded_block_count_; }

private:
    void select_page(std::uint64_t page);
    void hold_page(std::uint64_t page);
    void decode_block(std::uint64_t block);

    std::string path_;
    tiff_file file_;
    std::uint64_t page_count_;
    tiff_page_layout layout_;
    // page_count_ when no page is held.
    std::uint64_t cached_page_;
    std::vector<bool> decoded_blocks_;
    tiff_byte_buffer page_buffer_;
    tiff_byte_buffer tile_buffer_;
    std::uint64_t decoded_block_count_ = 0;
};

}  // namespace nurvel::tiff
