#pragma once
// Scratch caches: a cache that holds images once read, handing out one entry
// per file key; the entries that copy what they hold and load what they lack;
// and the flat stores of bytes that a scratch lays itself out on.

#include <cstdint>
#include <memory>
#include <string>

#include <nurvel/array.hpp>
#include <nurvel/export.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_transfer_plan.hpp>

namespace nurvel {

// The part of a scratch that holds images of one file.
class NURVEL_API image_scratch_entry {
public:
    image_scratch_entry() = default;
    virtual ~image_scratch_entry();

    // Copies every region whose images the entry holds in full into the
    // destination and returns the regions it did not serve (same shape, in
    // the order of the plan). A region is served whole or not at all.
    virtual image_transfer_plan read(array_ref destination, image_transfer_plan const& plan) = 0;
    // Makes the entry hold every image that the plan touches and that it has
    // a place for, reading what it lacks through the reader.
    virtual void load(image_reader const& reader, image_transfer_plan const& plan) = 0;
};

// A cache of images by file key. May be asked from several threads at once.
class NURVEL_API image_scratch {
public:
    image_scratch() = default;
    virtual ~image_scratch();

    // Null when the scratch holds nothing of the key; the scratch keeps its
    // own share of every entry.
    virtual std::shared_ptr<image_scratch_entry> find(std::string const& key) = 0;
};

// A flat block of bytes that a scratch lays out its identity word, run flags
// and image values in. Arrays laid on it keep it alive.
class NURVEL_API image_scratch_storage {
public:
    image_scratch_storage() = default;
    virtual ~image_scratch_storage();

    virtual unsigned char* get_data() = 0;
    virtual unsigned char const* get_data() const = 0;
    virtual std::uint64_t get_size() const = 0;
};

// Page-aligned host memory of the size, not cleared.
NURVEL_API std::shared_ptr<image_scratch_storage> create_host_image_scratch_storage(std::uint64_t size);

// A shared read-write mapping of the whole file at the path, which is made
// exactly size bytes long: created when missing, otherwise cut or extended
// with zeros, the bytes below size keeping their contents. Its blocks are
// reserved, so that a full disk is reported here (as an image_file_error
// naming the file and the reason), never by a signal when the memory is
// written: where the file system can't allocate ahead (ext2, NFS before 4.2,
// most FUSE file systems), by writing into each block of the file that
// holds nothing yet, which takes time in proportion to the size; where it
// tells a failed write late (NFS, FUSE, SMB), by syncing the file too, and a
// scratch on such a file then flags a run as loaded only once its values are
// synced, leaving it to be read from its source when they could not be. The
// path must name a regular file or nothing; a symbolic link is refused, not
// followed.
NURVEL_API std::shared_ptr<image_scratch_storage> create_mapped_file_image_scratch_storage(std::string const& path,
                                                                                           std::uint64_t size);

}  // namespace nurvel
