#pragma once
// The image writer of TIFF files: one page per image, written whole and in
// order through libtiff, LZW-compressed for integer samples; BigTIFF when
// the samples of all pages pass 2 GiB. The file is written beside the path
// and takes its place when it is closed, as image_file_write_failures
// decides (no write failed; every page written, or the rest stood by with a
// flush, or the path free): the file at the path is never seen
// half-written, or lost to a failure or a writer given up on. Internal.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nurvel/exceptions.hpp>
#include <nurvel/image_writer.hpp>

#include "formats/memory_mapping/image_file_replacement.hpp"
#include "formats/memory_mapping/image_file_write_failures.hpp"
#include "formats/memory_mapping/placing_image_writer.hpp"
#include "formats/tiff/tiff_file.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel::tiff {

// Classic TIFF addresses 32-bit offsets; whatever compression saves, the
// samples of all pages decide, so that the choice is made before writing.
bool needs_bigtiff(std::uint64_t page_count, std::uint64_t page_bytes) noexcept;

// Whether every extent fits the 32-bit fields of a TIFF file (widths,
// heights, directory numbers).
bool fits_tiff_fields(image_descriptor const& descriptor) noexcept;

// The bytes of one image of the descriptor (core rank 2), or false when
// they can not be addressed.
bool get_addressable_page_bytes(image_descriptor const& descriptor, std::uint64_t& bytes) noexcept;

// Rows per strip for strips of about 256 KiB, at least one row.
std::uint64_t get_rows_per_strip(std::uint64_t row_bytes) noexcept;

class tiff_image_writer final : public image_writer, public placing_image_writer {
public:
    // Checks the descriptor, then creates the file.
    // The file at the path may come opened already, and the file system's
    // calls may be given (image_file_replacement).
    tiff_image_writer(std::string const& path, image_descriptor descriptor, probed_image_file const* old = nullptr,
                      file_system_calls& calls = file_system_calls::get_system());
    // Closes the file and puts it in place; logs a warning that names the
    // path when pages are missing. The pages written stay where they were
    // stood by with a flush since the last write, or where the path was
    // free; otherwise, and where nothing was written, where a page could not
    // be written, or where a write was refused after the last flush, the new
    // file is removed, and the file at the path stays as it was.
    ~tiff_image_writer() override;

    image_descriptor const& get_descriptor() override { return descriptor_; }
    // Writes whole pages that continue the file, each covered by one region.
    void write(const_array_ref source, image_transfer_plan const& plan) override;
    // Each page is complete in the file once write has returned; a file
    // whose pages are all written is closed and put in place here, one with
    // pages missing when the writer is destroyed, unless more are written
    // first. Stands by what was written despite a failed write, and raises
    // when a page could not be written.
    void flush() override;

private:
    // The descriptor has passed the checks; a page holds page_bytes.
    tiff_image_writer(std::string const& path, std::uint64_t page_bytes, image_descriptor&& descriptor,
                      probed_image_file const* old, file_system_calls& calls);

    void write_pages(const_array_ref source, image_transfer_plan const& plan);
    // One page of the file, from the write traversal of its one region.
    void write_page(image_region_traversal const& traversal, std::byte const* array_data, numerical_type array_type,
                    tiff_page_layout const& layout, bool compress);
    // What libtiff leaves of a page it could not write is not continued.
    void write_strips(tiff_page_layout const& layout, bool compress, tiff_file::strip_samples const& samples);
    void close_and_put_in_place();

    std::string path_;
    image_descriptor descriptor_;
    std::mutex mutex_;
    image_file_replacement replacement_;
    // Empty once closed.
    std::optional<tiff_file> file_;
    std::uint64_t page_count_;
    std::uint64_t pages_written_ = 0;
    // The samples of one strip, converted from an array whose bytes are not
    // the file's; made at the first such page.
    std::unique_ptr<std::byte[]> strip_buffer_;
    // A page cut off while libtiff wrote it is one cut off write.
    image_file_write_failures failures_;
};

}  // namespace nurvel::tiff
