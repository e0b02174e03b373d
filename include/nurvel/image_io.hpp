#pragma once
// The synchronous entry points: read a whole file, or one image of the stack
// it holds, through a reader provider; ask what a file holds; write an array
// as a new file through a write-format selector.

#include <string>

#include <nurvel/array.hpp>
#include <nurvel/export.hpp>
#include <nurvel/image_descriptor.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_location.hpp>
#include <nurvel/image_metadata.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/numerical_type.hpp>

namespace nurvel {

// A new row-major array of what the location names: the whole file, or the
// image at the location's index. A type of -1 keeps the file's own type.
NURVEL_API array read(image_location const& location, image_reader_provider& provider, numerical_type type);
// The whole file.
NURVEL_API array read(std::string const& path, image_reader_provider& provider, numerical_type type);
// Into the caller's array, whose extents must be exactly those of what the
// location names; its type and layout are free.
NURVEL_API void read(array_ref destination, image_location const& location, image_reader_provider& provider);

NURVEL_API image_descriptor query_descriptor(image_reader_provider& provider, std::string const& path);

// Creates the file and writes the whole array, whose extents must be exactly
// the descriptor's; the writer converts to the descriptor's type. Nothing is
// created when the extents differ.
NURVEL_API void write(const_array_ref source, std::string const& path, image_file_write_format_selector const& selector,
                      image_descriptor const& descriptor, image_metadata const& metadata);
// The array as one image (or volume). A type of -1 keeps the array's type.
NURVEL_API void write_single(const_array_ref source, std::string const& path,
                             image_file_write_format_selector const& selector, numerical_type type,
                             image_metadata const& metadata);
// The array as a stack along its first axis.
NURVEL_API void write_stack(const_array_ref source, std::string const& path,
                            image_file_write_format_selector const& selector, numerical_type type,
                            image_metadata const& metadata);

}  // namespace nurvel
