#pragma once
// The image writer of files whose values lie uncompressed at the strides of
// an image_file_layout: it creates the file, writes a preamble (a header) to
// its start with the first values, and the values by pwrite, straight from
// the array or converted through reused buffers; no mapping of the file is
// written. A large file is sized as it is made; a small one by the writes
// that fill it, or at the flush. The new file is made beside the path and
// takes its place at the first successful flush, or when the writer is
// destroyed as image_file_write_failures decides (no write refused since the
// last flush, none cut off at any time; every image written, unless the path
// was free): the file at the path is never seen half-written, or emptied or
// zeroed by a failure or a writer given up on. Internal.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nurvel/image_writer.hpp>

#include "core/inline_vector.hpp"
#include "formats/memory_mapping/image_file_layout.hpp"
#include "formats/memory_mapping/image_file_replacement.hpp"
#include "formats/memory_mapping/image_file_value_writer.hpp"
#include "formats/memory_mapping/image_file_write_failures.hpp"
#include "formats/memory_mapping/placing_image_writer.hpp"
#include "formats/memory_mapping/written_image_coverage.hpp"

namespace nurvel {

class mapped_image_writer final : public image_writer, public placing_image_writer {
public:
    // The preamble is written, not kept; it must end at or before the byte
    // offset. The file at the path may come opened already, and the file
    // system's calls may be given (image_file_replacement). A layout that
    // can not be sized is refused before any file is created.
    mapped_image_writer(std::string const& path, image_file_layout layout, void const* preamble,
                        std::uint64_t preamble_length,
                        std::uint64_t buffer_bytes = image_file_value_writer::default_buffer_bytes,
                        probed_image_file const* old = nullptr,
                        file_system_calls& calls = file_system_calls::get_system());
    // Flushes once more and logs a failure instead of raising it; the file
    // takes the path's place at its full size. A writer whose write was
    // refused after its last flush, whose write was cut off, whose file could
    // not be put in place, or whose final flush fails before the file is in
    // place, removes its file instead; so does one that was not given every
    // image, where a file stood at the path or nothing was written, with a
    // warning that names the path and the images written.
    ~mapped_image_writer() override;
    mapped_image_writer(mapped_image_writer const&) = delete;
    mapped_image_writer& operator=(mapped_image_writer const&) = delete;

    image_descriptor const& get_descriptor() override { return layout_.get_descriptor(); }
    // Writes the plan's regions where they lie in the file; bytes never
    // written stay zero. The bytes are in the page cache once it returns.
    void write(const_array_ref source, image_transfer_plan const& plan) override;
    // Puts the file in place the first time; the page cache writes it back
    // in its own time. Raises image_file_error, and the file at the path
    // stays, once a write was cut off. Gives the file's descriptors back: a
    // write after it opens the file at the path again, and refuses one that
    // is no longer this writer's.
    void flush() override;

private:
    // Opens the file put in place again, unless it is open.
    void open_again();
    // Before the file is put in place: writes the preamble where no write
    // took it, and gives the file its size where the writes left it short.
    // A failure counts as a write cut off.
    void complete();
    // Marks the values of the plan's regions, validated, as written in the
    // images they reach.
    void count_written(image_transfer_plan const& plan) noexcept;

    std::string path_;
    image_file_layout layout_;
    image_file_replacement file_;
    image_file_value_writer values_;
    // Writes hold it shared; flush, which closes the descriptor they write
    // through, and the opening of the file again, hold it alone.
    std::shared_mutex placing_;
    // The file opened again after it was put in place; -1 when not open.
    int reopened_ = -1;
    // The file's full size.
    std::uint64_t size_;
    // Kept until the first write, which writes it with its values; an MRC
    // header is held without taking memory of its own.
    inline_vector<std::byte, 1024> preamble_;
    std::atomic<bool> preamble_pending_;
    // The row-major strides of the images' index along the leading axes.
    std::vector<std::uint64_t> image_strides_;
    written_image_coverage written_;
    image_file_write_failures failures_;
};

}  // namespace nurvel
