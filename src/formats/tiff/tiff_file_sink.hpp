#pragma once
// What libtiff writes a new TIFF file through: a descriptor written by
// pwrite at a place this keeps, so that libtiff's seeks cost no system call
// (it seeks before nearly every write), and closed only where it was taken
// over. The file is empty when it is given: its size is where its writes
// have reached. Internal.

#include <tiffio.h>

#include <cstdint>

namespace nurvel::tiff {

class tiff_file_sink {
public:
    // Closes the descriptor when done where it owns it.
    tiff_file_sink(int descriptor, bool owns_descriptor) noexcept
        : descriptor_(descriptor), owns_descriptor_(owns_descriptor) {}
    tiff_file_sink(tiff_file_sink const&) = delete;
    tiff_file_sink& operator=(tiff_file_sink const&) = delete;
    ~tiff_file_sink() { close(); }

    int get_descriptor() const noexcept { return descriptor_; }
    // Closes an owned descriptor, once; nothing else.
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
    int descriptor_;
    bool owns_descriptor_;
    std::uint64_t position_ = 0;
    // How far the writes reached: the file's size.
    std::uint64_t end_ = 0;
};

}  // namespace nurvel::tiff
