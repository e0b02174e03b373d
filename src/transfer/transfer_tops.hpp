/*
 * Declares, for each file type, one function that reads file values into an array and one that
 * writes them back. The file type is fixed by the function's name, while the array type is still
 * passed at run time and the byte swap arrives already decided as a bool.
 */
#pragma once
// The read and write tops of the fourteen kernel groups, one group per file
// numerical type; only the region-transfer dispatch calls them. Internal.

#include <cstdint>
#include <span>

#include <nurvel/numerical_type.hpp>

#include "transfer/image_region_traversal.hpp"

namespace nurvel {

// The name is pasted into both identifiers, so int8 gives transfer_int8_file_to_array and
// transfer_array_to_int8_file. Reads take axes and offset spans rather than a traversal, so a
// caller can pass narrowed regions; with file_origin 960, file offset 1000 lies 40 elements past
// file_data.
#define NURVEL_DECLARE_TRANSFER_TOPS(name)                                                               \
    void transfer_##name##_file_to_array(image_region_axes const& axes,                                 \
                                         std::span<std::int64_t const> array_offsets,                    \
                                         std::span<std::int64_t const> file_offsets, std::int64_t file_origin, \
                                         void* array_data, numerical_type array_type, void const* file_data, \
                                         bool swap);                                                     \
    void transfer_array_to_##name##_file(image_region_traversal const& traversal, void const* array_data, \
                                         numerical_type array_type, void* file_data, bool swap);

// boolean has no entry, so it can be an array's type here but not a file's.
NURVEL_DECLARE_TRANSFER_TOPS(int8)
NURVEL_DECLARE_TRANSFER_TOPS(uint8)
NURVEL_DECLARE_TRANSFER_TOPS(int16)
NURVEL_DECLARE_TRANSFER_TOPS(uint16)
NURVEL_DECLARE_TRANSFER_TOPS(int32)
NURVEL_DECLARE_TRANSFER_TOPS(uint32)
NURVEL_DECLARE_TRANSFER_TOPS(int64)
NURVEL_DECLARE_TRANSFER_TOPS(uint64)
NURVEL_DECLARE_TRANSFER_TOPS(float16)
NURVEL_DECLARE_TRANSFER_TOPS(float32)
NURVEL_DECLARE_TRANSFER_TOPS(float64)
NURVEL_DECLARE_TRANSFER_TOPS(complex_float16)
NURVEL_DECLARE_TRANSFER_TOPS(complex_float32)
NURVEL_DECLARE_TRANSFER_TOPS(complex_float64)

#undef NURVEL_DECLARE_TRANSFER_TOPS

}  // namespace nurvel
