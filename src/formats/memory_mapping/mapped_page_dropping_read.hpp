#pragma once
// A read by a caller that lets the reader go once its reads end: a reader
// that maps its file unmaps the pages each such read faulted in as it
// converts them, so that the threads reading a large file share out the
// unmapping of its pages, which the thread that lets the reader go would
// otherwise do alone after them all. The pages stay in the page cache; a
// read of them through the mapping that still runs faults them in again.
// Internal.

#include <nurvel/array.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_transfer_plan.hpp>

namespace nurvel {

class mapped_page_dropping_read {
public:
    virtual ~mapped_page_dropping_read() = default;

    // Reads as image_reader::read does, dropping the mapped pages that lie
    // wholly inside regions whose values lie next to each other in the file
    // (frames of a stack, not boxes of rows, whose pages hold the boxes
    // beside them).
    virtual void read_dropping_pages(array_ref destination, image_transfer_plan const& plan) const = 0;
};

// Reads so where the reader can, as read does where it can't.
inline void read_dropping_mapped_pages(image_reader const& reader, array_ref destination,
                                       image_transfer_plan const& plan) {
    if (auto const* const dropping = dynamic_cast<mapped_page_dropping_read const*>(&reader))
        return dropping->read_dropping_pages(destination, plan);
    reader.read(destination, plan);
}

}  // namespace nurvel
