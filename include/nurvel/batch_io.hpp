#pragma once
// Asynchronous transfers of many elements between files and one array whose
// first axis counts the elements: a batch of whole files or stack images,
// or patches around centres in one file.

#include <memory>
#include <span>

#include <nurvel/array.hpp>
#include <nurvel/completion.hpp>
#include <nurvel/export.hpp>
#include <nurvel/image_loader.hpp>
#include <nurvel/image_location.hpp>
#include <nurvel/index_table.hpp>

namespace nurvel {

// Each call plans on the caller's thread, raising std::invalid_argument for
// arguments that do not fit, and returns at once; what fails in the transfer
// itself is rethrown by the completion's get, with the file's path and,
// where a region was refused, the element and box. The array moves on into the
// loader or saver: keep a further handle (share, share_const) to look at it.
// Until the completion is ready, the executor's threads are still moving its
// values.

// Element i of the destination receives what location i names: every region
// must lie wholly inside its file. A file or stack image larger than one
// element gives it its leading part, from index 0 on every axis (the
// top-left corner of a larger image), without an error; one smaller than an
// element on any axis is refused. The locations carry an index in a stack
// all of them or none.
NURVEL_API std::shared_ptr<completion> read_batch_async(image_loader const& loader, array destination,
                                                        std::span<image_location const> locations);

// Element i of the destination receives the patch of the location centred at
// centre i, one centre entry per patch axis, read as signed values. What lies
// outside the file is cut away and leaves the destination's values as they
// were; the patch element at position k holds the file's value at c - h + k,
// where h is half the patch extent, rounded down.
NURVEL_API std::shared_ptr<completion> read_patches_async(image_loader const& loader, array destination,
                                                          image_location const& location,
                                                          index_table const& centres);

// Element i of the source goes to what location i names, which must hold it
// wholly. The files are flushed by their writer provider; a
// file_image_writer_provider's file written whole by the batch is put in
// place by the task that wrote it, so that it is in place once the
// completion is ready, and the provider's flush finds it done. A failed file
// stays out.
NURVEL_API std::shared_ptr<completion> write_batch_async(image_saver const& saver, const_array source,
                                                         std::span<image_location const> locations);

}  // namespace nurvel
