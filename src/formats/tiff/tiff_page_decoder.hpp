#pragma once
// The pages of a TIFF file read region by region into arrays: every page is
// checked against page 0 when the decoder is built (through libtiff, or, for
// a page whose directory is page 0's but for where its blocks lie, by the
// walk of the chain of directories), and again when a read selects it; a
// read takes only
// the strips or tiles (blocks) its regions touch, each once, and moves each
// block's part of the regions (for regions narrower than the page, each
// run of strips that lie one after another) before it takes the next.
// Uncompressed blocks are read as the file stores them, only the rows
// wanted, from where the one rule of mapped_read_path says; compressed ones
// are decoded whole into the blocks the decoder keeps for its next reads
// (or, for a page too large to keep and by a first read where they go
// unconverted into the array, only as far as the rows wanted, straight into
// the array or through the calling thread's buffer). Not safe for
// concurrent use. Internal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nurvel/array_descriptor.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/numerical_type.hpp>

#include "formats/tiff/tiff_byte_buffer.hpp"
#include "formats/tiff/tiff_file.hpp"
#include "formats/tiff/tiff_kept_blocks.hpp"
#include "formats/tiff/tiff_page_layout.hpp"
#include "transfer/byte_order.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel::tiff {

class tiff_page_decoder {
public:
    // Where the stored bytes of uncompressed blocks come from.
    enum class block_source {
        // Read whole when the file was opened.
        file_contents,
        // Read by pread, only those wanted.
        descriptor,
        // Where they lie in a mapping of the file.
        mapping,
    };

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

    // Moves the regions of a plan of one page (file rank 2, regions within
    // the page, checked against the array) from the page into the array,
    // whose data the pointer is.
    void read_page(std::uint64_t page, image_transfer_plan const& plan, std::byte* array_data,
                   array_descriptor const& array);

    // Takes the facts that decide where this read's uncompressed blocks come
    // from (mapped_read_path): a reader read once never maps, as mapping and
    // unmapping the file costs more than reading what is wanted; a held one
    // maps for regions of short runs of samples and once it has read its
    // file over and over, unless the file is found cut short.
    void begin_read();
    // Where the blocks of the last read came from.
    block_source get_block_source() const noexcept { return block_source_; }

    // Blocks decoded or read since the decoder was built, for the tests of
    // what a request takes.
    std::uint64_t get_decoded_block_count() const noexcept { return decoded_block_count_; }

private:
    // A region of the plan, by the first row and column it covers.
    struct page_region {
        std::uint64_t row;
        std::uint64_t column;
        std::uint64_t index;
    };
    // Rows first_row to end_row of a block whose columns are first_column to
    // end_column of the page, held row_stride samples apart.
    struct band {
        std::uint64_t first_row;
        std::uint64_t end_row;
        std::uint64_t first_column;
        std::uint64_t end_column;
        std::uint64_t row_stride;
    };
    // The regions' parts in a band that share their extents.
    struct band_plan {
        std::uint64_t rows;
        std::uint64_t columns;
        image_transfer_plan plan;
    };

    // Blocks of one column of a page, from first_block on, whose rows
    // first_row to end_row of the page the regions first_region to
    // end_region touch.
    struct block_run {
        std::uint64_t first_block = 0;
        std::uint64_t count = 0;
        std::uint64_t first_region = 0;
        std::uint64_t end_region = 0;
        std::uint64_t first_row = 0;
        std::uint64_t end_row = 0;
    };

    void select_page(std::uint64_t page);
    // Refuses a page whose size or data type differ from page 0's.
    void check_page_layout(tiff_page_layout const& other) const;
    // The regions of the read, first to end in regions_, that reach into
    // the rows first_row to end_row of the page.
    std::pair<std::uint64_t, std::uint64_t> find_regions(std::uint64_t first_row, std::uint64_t end_row) const;
    // Whether the rows of the strip lie right after those of the strip
    // before it where this read takes them (in the file, or among the blocks
    // kept), so that the two are read as one run.
    bool continues_run(std::uint64_t block);
    void read_block(block_run const& run);
    // Builds the traversals of the regions' parts in the band; the
    // destination where the band moves whole and unconverted into one run of
    // the array, to be read or decoded straight there, or null.
    std::byte* plan_band(band const& part, std::uint64_t first_region, std::uint64_t end_region);
    void transfer_band(std::byte const* samples, byte_order order);

    std::string path_;
    tiff_file file_;
    std::uint64_t page_count_;
    tiff_page_layout layout_;
    // page_count_ when no page is selected.
    std::uint64_t current_page_;
    // How the current page's blocks are read: as stored, decoded whole, or
    // decoded row by row.
    enum class block_reading { stored, decoded, decoded_rows };
    block_reading reading_ = block_reading::stored;
    // Whether each stored strip of the current page lies right after the
    // one before it, as far as reads have asked; empty until one does.
    enum class block_follows : unsigned char { unknown, yes, no };
    std::vector<block_follows> follows_;
    std::uint64_t reads_ = 0;
    std::uint64_t decoded_block_count_ = 0;

    // Compressed blocks decoded, kept for the next reads while they fit in
    // the process's budget of kept pages, so that a page read again, whole
    // or region by region, is decoded once; a page read once gives way to
    // the next page read, so that a movie read frame by frame keeps one
    // page.
    tiff_kept_blocks kept_blocks_;
    // Where the current read keeps the blocks it decodes, or null; in use
    // for that read alone.
    tiff_kept_blocks::page_blocks* kept_page_ = nullptr;
    // Whether each page was read before; empty until a page is.
    std::vector<bool> pages_read_;
    // The read's facts, but those of the request.
    mapped_read_facts read_facts_;
    block_source block_source_ = block_source::descriptor;
    // By this read's blocks before, by pread or through the mapping.
    std::uint64_t bytes_read_ = 0;
    // Of this read's pass, where it reads one run of whole rows (facts'
    // pass_bytes).
    std::uint64_t pass_bytes_ = 0;

    // What read_page works on, kept from call to call.
    struct read_state {
        image_transfer_plan const* plan = nullptr;
        std::byte* array_data = nullptr;
        array_descriptor const* array = nullptr;
        std::uint64_t region_rows = 1;
        std::uint64_t region_columns = 1;
    };
    read_state read_;
    std::vector<page_region> regions_;
    std::vector<band_plan> band_plans_;
    // The shape's rank and array rank of the plans of the bands.
    std::uint64_t band_ranks_[2] = {0, 0};
    std::vector<image_region_traversal> traversals_;
    std::vector<std::uint64_t> array_offset_;
};

}  // namespace nurvel::tiff
