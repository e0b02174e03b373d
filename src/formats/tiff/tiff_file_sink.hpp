#pragma once
// What libtiff writes a new TIFF file through: a descriptor written by
// pwrite at a place this keeps, so that libtiff's seeks cost no system call
// (it seeks before nearly every write), and closed only where it was taken
// over. The file is empty when it is given: its size is where its writes
// have reached.
//
// libtiff writes a small page in four calls (the header, the strip, the
// header's offset of the directory, the directory). While the sink gathers
// (asked for each page), writes are held here, one run of them of at most
// most_bytes_held, and a larger write that continues the run takes it with
// it; the rest goes at flush. The header is written as the file is made, so
// that a file that can't be written is refused at once, and kept here too,
// so that the first page's change of it joins that page's run: a small
// page is written in one call. Reads and the close write what is held
// first; after a failed write, nothing is read or written. Internal.

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/uio.h>

namespace nurvel::tiff {

class tiff_file_sink {
public:
    // The most bytes held at once: copying more costs more than the calls
    // it saves.
    static constexpr std::uint64_t most_bytes_held = 64 * 1024;

    // Closes the descriptor when done where it owns it.
    tiff_file_sink(int descriptor, bool owns_descriptor)
        : descriptor_(descriptor),
          owns_descriptor_(owns_descriptor),
          held_(std::make_unique_for_overwrite<std::byte[]>(most_bytes_held)) {}
    tiff_file_sink(tiff_file_sink const&) = delete;
    tiff_file_sink& operator=(tiff_file_sink const&) = delete;
    ~tiff_file_sink() { close(); }

    int get_descriptor() const noexcept { return descriptor_; }
    // Writes what is held, and then every write at once until gather is
    // asked again: 0, or -1 with errno set, when not all of it was taken.
    int flush() noexcept;
    // Holds small writes again, until the next flush.
    void gather() noexcept { gathering_ = true; }
    // The errno of the first write that failed, 0 where none did: a held run
    // may fail as libtiff reads back, which it then reports as a failed read.
    int get_write_error() const noexcept { return write_error_; }
    // Writes what is held and closes an owned descriptor, once; nothing
    // else.
    int close() noexcept;

    // The client procedures of TIFFClientOpen; the handle is the sink. Reads
    // and writes go on from the place, as read and write do, and answer -1
    // with errno set on failure; nothing is mapped.
    static tmsize_t read_procedure(thandle_t sink, void* bytes, tmsize_t count) noexcept;
    static tmsize_t write_procedure(thandle_t sink, void* bytes, tmsize_t count) noexcept;
    static toff_t seek_procedure(thandle_t sink, toff_t offset, int whence) noexcept;
    static int close_procedure(thandle_t sink) noexcept;
    static toff_t size_procedure(thandle_t sink) noexcept;
    static int map_procedure(thandle_t sink, void** base, toff_t* size) noexcept;
    static void unmap_procedure(thandle_t sink, void* base, toff_t size) noexcept;

private:
    // Once a write has failed the file is cut off, and nothing more is read
    // or written, with the failure's errno: libtiff, closing a file whose
    // last directory it could not link, walks the directories on the file
    // to rewrite it, and where the held run never reached the file a link
    // of 0 takes it to the header, read as a directory, round and round.
    // Answers whether it refuses (errno set).
    bool refuses_after_failed_write() const noexcept;
    // Whether the bytes, at the place, join the run held (or start one).
    bool hold(std::byte const* data, std::uint64_t size) noexcept;
    // Writes what the run held has not written yet, and holds none: 0, or
    // -1 with errno set.
    int write_held() noexcept;
    iovec get_unwritten_part() const noexcept;
    // Writes the parts from the offset on, going on after short writes:
    // the count written, all of it but where a write failed (errno set).
    std::uint64_t write_at(std::uint64_t offset, iovec* parts, int count) noexcept;

    int descriptor_;
    bool owns_descriptor_;
    bool gathering_ = false;
    std::uint64_t position_ = 0;
    // How far the writes reached: the file's size.
    std::uint64_t end_ = 0;
    // The run held: its bytes, from this offset on.
    std::unique_ptr<std::byte[]> held_;
    std::uint64_t held_offset_ = 0;
    std::uint64_t held_size_ = 0;
    // Its leading bytes that are in the file already.
    std::uint64_t held_written_ = 0;
    int write_error_ = 0;
};

}  // namespace nurvel::tiff
