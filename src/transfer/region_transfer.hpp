#pragma once
// The one entry through which values move between a file's bytes and an
// array: it picks the kernel group of the file's numerical type and decides
// the byte swap once. Internal.

#include <cstdint>
#include <span>

#include <nurvel/array.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/numerical_type.hpp>

#include "transfer/byte_order.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel {

// Data pointers point at element 0 of their side; the traversal's offsets
// are added to them.
void transfer_file_to_array(image_region_traversal const& traversal, void* array_data, numerical_type array_type,
                            void const* file_data, numerical_type file_type, byte_order order);

// Regions first to first + count - 1 of the traversal's sorted order. The
// file data point at the file element file_origin, so that the regions can
// be converted from a window of the file's bytes that begins there.
void transfer_file_to_array_range(image_region_traversal const& traversal, std::uint64_t first,
                                  std::uint64_t count, void* array_data, numerical_type array_type,
                                  void const* file_data, numerical_type file_type, byte_order order,
                                  std::int64_t file_origin = 0);

// Regions of any axes (a traversal's, some of their extents narrowed), one
// pair of offsets per region, as above.
void transfer_file_regions_to_array(image_region_axes const& axes, std::span<std::int64_t const> array_offsets,
                                    std::span<std::int64_t const> file_offsets, std::int64_t file_origin,
                                    void* array_data, numerical_type array_type, void const* file_data,
                                    numerical_type file_type, byte_order order);

// The traversal must be a write traversal.
void transfer_array_to_file(image_region_traversal const& traversal, void const* array_data,
                            numerical_type array_type, void* file_data, numerical_type file_type, byte_order order);

// The source array stands where a file stands: the plan's file offsets
// address it.
void transfer_array_regions(const_array_ref source, array_ref destination, image_transfer_plan const& plan);

}  // namespace nurvel
