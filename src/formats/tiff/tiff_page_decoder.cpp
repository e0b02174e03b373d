#include "formats/tiff/tiff_page_decoder.hpp"

#include <tiffio.h>

#include <algorithm>
#include <utility>

#include <nurvel/exceptions.hpp>

#include "core/message_facts.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel::tiff {
namespace {

// Compressed strips of more bytes are decoded row by row, a band at a time.
constexpr std::uint64_t largest_decoded_strip = 1024 * 1024;

std::uint64_t require_pages(tiff_file& file) {
    std::uint64_t const count = file.get_page_count();
    if (count == 0)
        throw image_file_format_error(display_path(file.get_path()) + ": tiff_page_decoder: The file holds no page.");
    return count;
}

// Stored rows read by pread, and rows decoded one by one, come a band at a
// time into the thread's buffer, which stays in the cache while they are
// converted.
std::uint64_t rows_per_band(std::uint64_t row_bytes) { return std::max<std::uint64_t>(1, read_window_bytes / row_bytes); }

}  // namespace

tiff_page_decoder::tiff_page_decoder(std::string path) : tiff_page_decoder(std::move(path), nullptr) {}

tiff_page_decoder::tiff_page_decoder(std::string path, std::shared_ptr<probed_image_file const> file)
    : path_(std::move(path)),
      file_(path_, std::move(file), tiff_file::read_mode),
      page_count_(require_pages(file_)),
      layout_(file_.get_page_layout()),
      current_page_(page_count_) {
    // A page whose directory is page 0's but for where its blocks lie has
    // page 0's layout: libtiff reads it when a read selects it, as a movie
    // opened for one frame reads one page of many.
    for (std::uint64_t page = 1; page < page_count_; ++page) {
        if (file_.is_laid_out_as_first_page(page)) continue;
        file_.select_page(static_cast<std::uint32_t>(page));
        check_page_layout(file_.get_page_layout());
    }
}

void tiff_page_decoder::check_page_layout(tiff_page_layout const& other) const {
    if (other.get_width() != layout_.get_width() || other.get_height() != layout_.get_height() ||
        other.get_data_type() != layout_.get_data_type())
        throw image_file_format_error(display_path(path_) +
                                      ": tiff_page_decoder: The pages of the file differ in size or data type.");
}

void tiff_page_decoder::begin_read() {
    ++reads_;
    read_facts_ = file_.begin_read();
    bytes_read_ = 0;
    if (__builtin_mul_overflow(get_page_bytes(layout_), page_count_, &read_facts_.value_bytes))
        read_facts_.value_bytes = ~std::uint64_t{0};
    block_source_ = read_facts_.is_read_whole ? block_source::file_contents : block_source::descriptor;
}

void tiff_page_decoder::select_page(std::uint64_t page) {
    // libtiff reads the page's directory again when it is selected: a page
    // read again is not.
    if (page == current_page_) return;
    // Nothing is current until the page is whole again, so that a failure
    // leaves no half-selected page behind.
    current_page_ = page_count_;
    follows_.clear();
    file_.select_page(static_cast<std::uint32_t>(page));
    // Checked again as it is read: a file changed since it was opened may
    // state another page there now.
    tiff_page_layout const layout = file_.get_page_layout();
    check_page_layout(layout);
    layout_ = layout;
    // libtiff reverses the bits of each byte of a page filled the other way.
    if (file_.get_compression() == COMPRESSION_NONE && file_.get_fill_order() != FILLORDER_LSB2MSB)
        reading_ = block_reading::stored;
    else if (!layout_.is_tiled() && layout_.get_block_size(0) > largest_decoded_strip)
        reading_ = block_reading::decoded_rows;
    else
        reading_ = block_reading::decoded;
    current_page_ = page;
}

void tiff_page_decoder::read_page(std::uint64_t page, image_transfer_plan const& plan, std::byte* array_data,
                                  array_descriptor const& array) {
    std::uint64_t const region_count = plan.get_region_count();
    if (region_count == 0) return;
    kept_page_ = nullptr;
    select_page(page);
    thread_read_buffer_trim const trim;
    if (pages_read_.empty()) pages_read_.resize(page_count_);
    // The blocks a read decodes are kept for the next reads; the page may
    // be given up to other readers' pages once this read is done with it.
    struct page_release {
        tiff_kept_blocks& kept;
        ~page_release() { kept.release_page(); }
    } const release{kept_blocks_};
    kept_page_ = reading_ == block_reading::decoded
                     ? kept_blocks_.get_page(page, layout_.get_block_count(), layout_.get_block_size(0),
                                             pages_read_[page])
                     : nullptr;

    image_transfer_shape const& shape = plan.get_shape();
    auto const extents = shape.get_extents();
    read_ = {&plan, array_data, &array, extents.size() == 2 ? extents[0] : 1, extents.empty() ? 1 : extents.back()};
    // The plans of the bands are kept for plans of the same ranks.
    if (shape.get_rank() != band_ranks_[0] || shape.get_array_rank() != band_ranks_[1]) {
        band_plans_.clear();
        band_ranks_[0] = shape.get_rank();
        band_ranks_[1] = shape.get_array_rank();
    }
    regions_.clear();
    for (std::uint64_t i = 0; i < region_count; ++i) {
        auto const offset = plan.get_file_offset(i);
        regions_.push_back({offset[0], offset[1], i});
    }
    std::sort(regions_.begin(), regions_.end(), [](page_region const& a, page_region const& b) {
        return a.row < b.row || (a.row == b.row && a.index < b.index);
    });

    std::uint64_t const height = layout_.get_height();
    std::uint64_t const width = layout_.get_width();
    // One region of whole rows is one run, read strip by strip: a first pass
    // where it is large enough.
    pass_bytes_ = region_count == 1 && read_.region_columns >= width
                      ? read_.region_rows * width * get_size(layout_.get_data_type())
                      : 0;
    std::uint64_t const block_height = layout_.get_block_height();
    std::uint64_t const block_width = layout_.get_block_width();
    std::uint64_t const across = layout_.get_blocks_across();
    std::uint64_t const region_rows = read_.region_rows;
    std::uint64_t const region_columns = read_.region_columns;
    std::uint64_t const first_row = regions_.front().row;
    std::uint64_t const end_row = regions_.back().row + region_rows;
    // Strips whose touched rows run on from one to the next, and whose rows
    // lie one after another where the read takes them, are read as one band
    // where the regions are narrower than the page: a small region then
    // costs one plan and one transfer, however many strips it crosses.
    // Whole rows go strip by strip, each strip's transfer long enough, and
    // each taken while it is in the cache, but where they go unconverted
    // (continues_run).
    block_run run;
    auto const read_run = [&] {
        if (run.count != 0) read_block(run);
        run.count = 0;
    };
    for (std::uint64_t down = first_row / block_height; down * block_height < end_row; ++down) {
        std::uint64_t const block_first_row = down * block_height;
        std::uint64_t const block_end_row = std::min(height, block_first_row + block_height);
        auto const [first, end] = find_regions(block_first_row, block_end_row);
        for (std::uint64_t column = 0; column < across; ++column) {
            std::uint64_t const block_first_column = column * block_width;
            std::uint64_t const block_end_column = std::min(width, block_first_column + block_width);
            // The rows of the block that the regions touch.
            std::uint64_t touched_first = block_end_row;
            std::uint64_t touched_end = block_first_row;
            for (auto i = first; i < end; ++i) {
                page_region const& region = regions_[static_cast<std::size_t>(i)];
                if (region.column >= block_end_column || region.column + region_columns <= block_first_column)
                    continue;
                touched_first = std::min(touched_first, std::max(region.row, block_first_row));
                touched_end = std::max(touched_end, std::min(region.row + region_rows, block_end_row));
            }
            if (touched_first >= touched_end) continue;
            std::uint64_t const block = down * across + column;
            if (run.count != 0 && run.first_block + run.count == block && run.end_row == block_first_row &&
                touched_first == block_first_row && continues_run(block)) {
                ++run.count;
                run.end_row = touched_end;
                run.end_region = end;
                continue;
            }
            read_run();
            run = {block, 1, first, end, touched_first, touched_end};
        }
    }
    read_run();
    pages_read_[page] = true;
}

std::pair<std::uint64_t, std::uint64_t> tiff_page_decoder::find_regions(std::uint64_t first_row,
                                                                        std::uint64_t end_row) const {
    // All regions have the same height.
    std::uint64_t const region_rows = read_.region_rows;
    std::uint64_t const lowest = first_row + 1 > region_rows ? first_row + 1 - region_rows : 0;
    auto const by_row = [](page_region const& region, std::uint64_t row) { return region.row < row; };
    auto const first = std::lower_bound(regions_.begin(), regions_.end(), lowest, by_row) - regions_.begin();
    auto const end = std::lower_bound(regions_.begin() + first, regions_.end(), end_row, by_row) - regions_.begin();
    return {static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(end)};
}

bool tiff_page_decoder::continues_run(std::uint64_t block) {
    if (layout_.is_tiled()) return false;
    // Whole rows that are converted go strip by strip, each strip's window
    // taken while it is in the cache. Unconverted they are read straight
    // into place, a run of strips that lie one after another in the file
    // by one pread: one call per strip costs a tenth more.
    if (read_.region_columns >= layout_.get_width() &&
        (reading_ != block_reading::stored || file_.is_big_endian() ||
         read_.array->get_data_type() != layout_.get_data_type()))
        return false;
    switch (reading_) {
    case block_reading::stored: {
        // Asked once a page: a page's regions cross the same strips again
        // and again.
        if (follows_.empty()) follows_.assign(layout_.get_block_count(), block_follows::unknown);
        block_follows& follows = follows_[block];
        if (follows == block_follows::unknown)
            follows = file_.follows_block(static_cast<std::uint32_t>(block), layout_.get_block_size(block - 1),
                                          layout_.get_block_size(block))
                          ? block_follows::yes
                          : block_follows::no;
        return follows == block_follows::yes;
    }
    case block_reading::decoded: {
        // The blocks kept of a page lie one after another. Those not yet
        // decoded are decoded and moved one by one, each while it is in the
        // cache.
        if (kept_page_ == nullptr) return false;
        auto const is_kept = [&](std::uint64_t kept) {
            return kept_page_->get_rows(kept) * layout_.get_block_width() * get_size(layout_.get_data_type()) >=
                   layout_.get_block_size(kept);
        };
        return is_kept(block - 1) && is_kept(block);
    }
    case block_reading::decoded_rows: break;
    }
    return false;
}

void tiff_page_decoder::read_block(block_run const& run) {
    std::uint64_t const block = run.first_block;
    std::uint64_t const first_region = run.first_region;
    std::uint64_t const end_region = run.end_region;
    std::uint64_t const first_row = run.first_row;
    std::uint64_t const end_row = run.end_row;
    std::uint64_t const across = layout_.get_blocks_across();
    std::uint64_t const block_width = layout_.get_block_width();
    std::uint64_t const block_first_row = block / across * layout_.get_block_height();
    std::uint64_t const first_column = block % across * block_width;
    std::uint64_t const end_column = std::min(layout_.get_width(), first_column + block_width);
    std::uint64_t const row_bytes = block_width * get_size(layout_.get_data_type());
    auto const index = static_cast<std::uint32_t>(block);
    auto const make_band = [&](std::uint64_t first, std::uint64_t end) {
        return band{first, end, first_column, end_column, block_width};
    };
    tiff_byte_buffer& buffer = get_thread_read_buffer();

    if (reading_ == block_reading::stored) {
        decoded_block_count_ += run.count;
        std::uint64_t const size = layout_.get_block_size(block);
        byte_order const order = file_.is_big_endian() ? byte_order::big_endian : byte_order::little_endian;
        // Rows that go unconverted into one run of the array are read
        // straight there, all of them at once, where they are read by pread.
        std::byte* const destination =
            order == byte_order::little_endian ? plan_band(make_band(first_row, end_row), first_region, end_region)
                                               : nullptr;
        std::uint64_t const span = (end_row - first_row) * row_bytes;
        std::uint64_t const region_run = std::min(read_.region_columns, end_column - first_column) *
                                         get_size(layout_.get_data_type());
        mapped_read_facts facts = read_facts_;
        facts.is_in_place = destination != nullptr;
        facts.region_count = 1;
        facts.region_span = span;
        facts.run_bytes = region_run < row_bytes ? region_run : span;
        facts.pass_bytes = pass_bytes_;
        facts.bytes_read_before += bytes_read_;
        mapped_read_path const path = file_.choose_path(facts);
        // The blocks that follow take the mapping made, or go without the
        // one refused, and the file's size that this read has looked at.
        read_facts_.has_mapping = facts.has_mapping;
        read_facts_.may_map = facts.may_map;
        read_facts_.file_size = facts.file_size;
        if (path == mapped_read_path::mapping) block_source_ = block_source::mapping;
        bytes_read_ += span;
        file_.add_bytes_read(span);
        first_pass_timer const timer(file_.get_read_state(), facts, path, span);
        if (path == mapped_read_path::in_place) {
            file_.read_stored_rows(index, size, first_row - block_first_row, end_row - first_row, row_bytes,
                                   destination, path);
            return;
        }
        std::uint64_t const band_rows = path == mapped_read_path::windows ? rows_per_band(row_bytes) : end_row - first_row;
        for (std::uint64_t first = first_row; first < end_row;) {
            std::uint64_t const end = std::min(end_row, first + band_rows);
            // The band planned above is the whole band. A window plans only
            // the regions that reach into it: a run of strips may span the
            // page.
            if (order != byte_order::little_endian || first != first_row || end != end_row) {
                auto const [band_first_region, band_end_region] = find_regions(first, end);
                plan_band(make_band(first, end), band_first_region, band_end_region);
            }
            std::byte const* const samples =
                file_.get_stored_rows(index, size, first - block_first_row, end - first, row_bytes, buffer, path);
            transfer_band(samples, order);
            first = end;
        }
        return;
    }

    if (reading_ == block_reading::decoded_rows) {
        ++decoded_block_count_;
        std::uint64_t const band_rows = rows_per_band(row_bytes);
        for (std::uint64_t first = first_row; first < end_row;) {
            std::uint64_t const end = std::min(end_row, first + band_rows);
            auto const [band_first_region, band_end_region] = find_regions(first, end);
            std::byte* const destination = plan_band(make_band(first, end), band_first_region, band_end_region);
            std::byte* target = destination;
            if (target == nullptr) {
                buffer.resize((end - first) * row_bytes);
                target = buffer.data();
            }
            file_.read_rows(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end - first), target,
                            row_bytes);
            if (destination == nullptr) transfer_band(target, byte_order::little_endian);
            first = end;
        }
        return;
    }

    // Decoded from the block's first row to the last one wanted; libtiff
    // gives the samples in the host's order.
    std::uint64_t const rows = end_row - block_first_row;
    std::byte* const destination = plan_band(make_band(first_row, end_row), first_region, end_region);
    std::byte* samples = nullptr;
    // A reader's first read decodes straight into the array what goes there
    // unconverted, and does not keep it: a reader made for one read, as
    // most are, pays no copy for it.
    bool const goes_straight = run.count == 1 && destination != nullptr && first_row == block_first_row;
    if (kept_page_ != nullptr && !(goes_straight && reads_ <= 1)) {
        // Blocks kept are decoded whole, once: libtiff decodes a whole
        // deflate block by libdeflate but its first rows by zlib, several
        // times slower, and the rows past those read first would take a
        // second decoding of the block when a later read wants them.
        for (std::uint64_t kept = block; kept < block + run.count; ++kept) {
            std::uint64_t const whole = layout_.get_block_size(kept) / row_bytes;
            if (kept_page_->get_rows(kept) >= whole) continue;
            ++decoded_block_count_;
            // Nothing is kept of a block whose decoding fails.
            kept_page_->set_rows(kept, 0);
            file_.read_block(static_cast<std::uint32_t>(kept), kept_page_->get_block(kept), whole * row_bytes);
            kept_page_->set_rows(kept, whole);
        }
        samples = kept_page_->get_block(block);
    } else if (goes_straight) {
        ++decoded_block_count_;
        file_.read_block(index, destination, rows * row_bytes);
        return;
    } else {
        ++decoded_block_count_;
        buffer.resize(rows * row_bytes);
        samples = buffer.data();
        file_.read_block(index, samples, rows * row_bytes);
    }
    transfer_band(samples + (first_row - block_first_row) * row_bytes, byte_order::little_endian);
}

std::byte* tiff_page_decoder::plan_band(band const& part, std::uint64_t first_region, std::uint64_t end_region) {
    image_transfer_plan const& plan = *read_.plan;
    array_descriptor const& array = *read_.array;
    std::uint64_t const shape_rank = plan.get_shape().get_rank();
    std::uint64_t const array_rank = plan.get_shape().get_array_rank();
    for (band_plan& entry : band_plans_) entry.plan.clear();
    auto const plan_of = [&](std::uint64_t rows, std::uint64_t columns) -> image_transfer_plan& {
        band_plan* free = nullptr;
        for (band_plan& entry : band_plans_) {
            if (entry.rows == rows && entry.columns == columns) return entry.plan;
            if (free == nullptr && entry.plan.get_region_count() == 0) free = &entry;
        }
        std::vector<std::uint64_t> extents;
        if (shape_rank == 2) extents.push_back(rows);
        if (shape_rank >= 1) extents.push_back(columns);
        image_transfer_plan made(image_transfer_shape(std::move(extents), 2, array_rank));
        if (free == nullptr) {
            band_plans_.push_back({rows, columns, std::move(made)});
            return band_plans_.back().plan;
        }
        *free = {rows, columns, std::move(made)};
        return free->plan;
    };
    for (std::uint64_t i = first_region; i < end_region; ++i) {
        page_region const& region = regions_[i];
        std::uint64_t const first_row = std::max(region.row, part.first_row);
        std::uint64_t const end_row = std::min(region.row + read_.region_rows, part.end_row);
        std::uint64_t const first_column = std::max(region.column, part.first_column);
        std::uint64_t const end_column = std::min(region.column + read_.region_columns, part.end_column);
        if (first_row >= end_row || first_column >= end_column) continue;
        auto const array_offset = plan.get_array_offset(region.index);
        array_offset_.assign(array_offset.begin(), array_offset.end());
        if (shape_rank == 2) array_offset_[array_rank - 2] += first_row - region.row;
        if (shape_rank >= 1) array_offset_[array_rank - 1] += first_column - region.column;
        std::uint64_t const file_offset[2] = {first_row - part.first_row, first_column - part.first_column};
        plan_of(end_row - first_row, end_column - first_column).add(file_offset, array_offset_);
    }

    std::uint64_t const band_extents[2] = {part.end_row - part.first_row, part.end_column - part.first_column};
    std::int64_t const band_strides[2] = {static_cast<std::int64_t>(part.row_stride), 1};
    traversals_.clear();
    for (band_plan const& entry : band_plans_) {
        if (entry.plan.get_region_count() == 0) continue;
        traversals_.push_back(make_image_region_read_traversal(entry.plan, band_extents, band_strides,
                                                               array.get_extents(), array.get_strides(),
                                                               array.get_offset()));
    }
    // The whole band, unconverted, into one run of the array.
    if (traversals_.size() != 1 || array.get_data_type() != layout_.get_data_type()) return nullptr;
    image_region_traversal const& traversal = traversals_.front();
    auto const& offsets = traversal.get_offsets();
    auto const& axes = traversal.get_axes();
    if (offsets.get_region_count() != 1 || offsets.get_file_offsets()[0] != 0 || axes.get_count() != 1) return nullptr;
    auto const& axis = axes.get_axis(0);
    if (axis.get_extent() != band_extents[0] * part.row_stride || axis.get_destination_stride() != 1 ||
        axis.get_source_stride() != 1)
        return nullptr;
    return read_.array_data + offsets.get_array_offsets()[0] * static_cast<std::int64_t>(get_size(layout_.get_data_type()));
}

void tiff_page_decoder::transfer_band(std::byte const* samples, byte_order order) {
    numerical_type const array_type = read_.array->get_data_type();
    for (image_region_traversal const& traversal : traversals_)
        transfer_file_to_array(traversal, read_.array_data, array_type, samples, layout_.get_data_type(), order);
}

}  // namespace nurvel::tiff
