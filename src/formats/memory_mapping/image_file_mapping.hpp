#pragma once
// A whole file mapped into memory, shared with the file, read-only or
// read-write; and the creation of a file of a given size to map. Internal.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "formats/memory_mapping/image_file_replacement.hpp"
#include "io/probed_image_file.hpp"

namespace nurvel {

class image_file_mapping {
public:
    // Mode 1 maps for reading and writing; any other mode maps read-only.
    image_file_mapping(std::string path, std::int32_t mode);
    // Maps the file of a descriptor that the caller opened with the access
    // the mode needs, so that what was checked on the open file is what gets
    // mapped. The mapping takes the descriptor over, and closes it on failure
    // too; the path names the file in messages.
    image_file_mapping(std::string path, int descriptor, std::int32_t mode);
    // Maps read-only the file a probe opened (never null), at the size it
    // had then; the file stays open while the mapping or the probe lives.
    image_file_mapping(std::string path, std::shared_ptr<probed_image_file const> file);

    image_file_mapping(image_file_mapping&& other) noexcept;
    image_file_mapping& operator=(image_file_mapping&& other) noexcept;
    image_file_mapping(image_file_mapping const&) = delete;
    image_file_mapping& operator=(image_file_mapping const&) = delete;
    // Unmaps, then closes the file; changes reach the file through the
    // shared mapping whether or not flush was called.
    ~image_file_mapping();

    // Mutable even for a read-only mapping, whose callers only read.
    std::byte* get_data() const noexcept { return data_; }
    std::uint64_t get_size() const noexcept { return size_; }
    std::string const& get_path() const noexcept { return path_; }
    // The file a probe opened that is mapped; null for a mapping of a file
    // opened by path or by the caller.
    std::shared_ptr<probed_image_file const> const& get_probed_file() const noexcept { return file_; }

    // Schedules the write-back of the whole mapping and does not wait for it.
    void flush() const;
    // Unmaps the pages that lie wholly inside the bytes from the offset on,
    // leaving the mapping itself: a read of them faults them in again from
    // the file (a private mapping's changes to them would be lost: only
    // shared mappings are mapped here). The unmapping of a large mapping's
    // pages is the cost of its release, which threads that drop the pages
    // they have read share out instead of leaving it all to the one that
    // unmaps it.
    void drop_pages(std::uint64_t offset, std::uint64_t size) const noexcept;

private:
    void map(bool writable);
    void map_region(std::uint64_t size, bool writable);
    void release() noexcept;

    std::string path_;
    std::shared_ptr<probed_image_file const> file_;
    // Owned, unless the mapping is of a probed file.
    int descriptor_ = -1;
    std::byte* data_ = nullptr;
    std::uint64_t size_ = 0;
};

// The file the probe opened, taken over by the format that reads it
// (take_probed_file), never null: where it can't be had, the error is that
// of a mapping of the path.
std::shared_ptr<probed_image_file const> take_probed_file_to_read(image_file_probe const& probe);

// Creates the file, or empties an existing one, and gives it the size, with
// its blocks reserved where the file system can reserve them, so that a full
// disk is reported here rather than as a fault when the mapping is written.
void create_image_file(std::string const& path, std::uint64_t size);

// Creates, as create_image_file does and with its errors, the new file that
// is to replace the one at the path, beside it; the file at the path is not
// touched. Its blocks are not reserved: it is written by pwrite, which
// reports a full disk. A refused size leaves no new file behind. Sized now
// or not (then by its writes or size_replacing_image_file), as the caller
// asks. The old file may come opened already, as image_file_replacement
// takes it, and so may the file system's calls.
image_file_replacement create_replacing_image_file(std::string const& path, std::uint64_t size,
                                                   probed_image_file const* old = nullptr, bool size_now = true,
                                                   file_system_calls& calls = file_system_calls::get_system());

// Gives a new file made by create_replacing_image_file its size later;
// raises std::system_error.
void size_replacing_image_file(int descriptor, std::uint64_t size);

}  // namespace nurvel
