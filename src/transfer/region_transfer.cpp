/*
 * Routes a transfer between file values and array values to the kernels compiled for the file's
 * numerical type. A read narrows from a whole traversal to a range of its regions and then to bare
 * offset spans, where the table of kernel groups is consulted; a write takes its whole traversal
 * straight to the table. The array type is passed on at run time and resolved inside the kernel.
 * Copying between two arrays reuses the read path, with the source array standing in for the file.
 */
#include "transfer/region_transfer.hpp"

#include <nurvel/exceptions.hpp>

#include "core/array_memory.hpp"
#include "transfer/transfer_tops.hpp"

namespace nurvel {
namespace {

using read_top_function = void (*)(image_region_axes const&, std::span<std::int64_t const>,
                                   std::span<std::int64_t const>, std::int64_t, void*, numerical_type, void const*,
                                   bool);
using write_top_function = void (*)(image_region_traversal const&, void const*, numerical_type, void*, bool);

struct kernel_group {
    read_top_function read;
    write_top_function write;
};

// Indexed by the file's numerical type; boolean files have no group.
constexpr kernel_group kernel_groups[] = {
    {nullptr, nullptr},
    {transfer_int8_file_to_array, transfer_array_to_int8_file},
    {transfer_uint8_file_to_array, transfer_array_to_uint8_file},
    {transfer_int16_file_to_array, transfer_array_to_int16_file},
    {transfer_uint16_file_to_array, transfer_array_to_uint16_file},
    {transfer_int32_file_to_array, transfer_array_to_int32_file},
    {transfer_uint32_file_to_array, transfer_array_to_uint32_file},
    {transfer_int64_file_to_array, transfer_array_to_int64_file},
    {transfer_uint64_file_to_array, transfer_array_to_uint64_file},
    {transfer_float16_file_to_array, transfer_array_to_float16_file},
    {transfer_float32_file_to_array, transfer_array_to_float32_file},
    {transfer_float64_file_to_array, transfer_array_to_float64_file},
    {transfer_complex_float16_file_to_array, transfer_array_to_complex_float16_file},
    {transfer_complex_float32_file_to_array, transfer_array_to_complex_float32_file},
    {transfer_complex_float64_file_to_array, transfer_array_to_complex_float64_file},
};

// The enumerator's value is the table index, so the order of the table must follow numerical_type.
// Index 0 holds null pointers and is refused here, before a caller could call through them; a
// value past the last group is refused the same way.
kernel_group const& get_kernel_group(numerical_type file_type) {
    auto const index = static_cast<std::uint32_t>(file_type);
    if (index == 0 || index >= std::size(kernel_groups))
        throw unsupported_operation_error("image_region_transfer: Files are not transferred in that data type.");
    return kernel_groups[index];
}

// Every order except little_endian asks for reversed bytes. Kernels of file types with one-byte
// components ignore the answer.
bool is_swapped(byte_order order) noexcept { return order != byte_order::little_endian; }

}  // namespace

void transfer_file_to_array(image_region_traversal const& traversal, void* array_data, numerical_type array_type,
                            void const* file_data, numerical_type file_type, byte_order order) {
    transfer_file_to_array_range(traversal, 0, traversal.get_offsets().get_region_count(), array_data, array_type,
                                 file_data, file_type, order);
}

// Both sides are cut by the same first and count, which keeps each array offset paired with its
// file offset. The range must lie within the region count, since subspan does not check it.
// file_origin is the element that file_data points at: with an origin of 100, a region at file
// offset 140 is read from element 40 of file_data.
void transfer_file_to_array_range(image_region_traversal const& traversal, std::uint64_t first,
                                  std::uint64_t count, void* array_data, numerical_type array_type,
                                  void const* file_data, numerical_type file_type, byte_order order,
                                  std::int64_t file_origin) {
    auto const& offsets = traversal.get_offsets();
    transfer_file_regions_to_array(traversal.get_axes(), offsets.get_array_offsets().subspan(first, count),
                                   offsets.get_file_offsets().subspan(first, count), file_origin, array_data,
                                   array_type, file_data, file_type, order);
}

// The spans are paired by index and the kernel loops over array_offsets, so file_offsets must be
// at least as long.
void transfer_file_regions_to_array(image_region_axes const& axes, std::span<std::int64_t const> array_offsets,
                                    std::span<std::int64_t const> file_offsets, std::int64_t file_origin,
                                    void* array_data, numerical_type array_type, void const* file_data,
                                    numerical_type file_type, byte_order order) {
    get_kernel_group(file_type).read(axes, array_offsets, file_offsets, file_origin, array_data, array_type,
                                     file_data, is_swapped(order));
}

// Needs a write traversal: its axes carry the file's strides as destination strides, and a read
// traversal would apply them to the wrong side.
void transfer_array_to_file(image_region_traversal const& traversal, void const* array_data,
                            numerical_type array_type, void* file_data, numerical_type file_type, byte_order order) {
    get_kernel_group(file_type).write(traversal, array_data, array_type, file_data, is_swapped(order));
}

void transfer_array_regions(const_array_ref source, array_ref destination, image_transfer_plan const& plan) {
    std::byte const* const source_data = get_initialized_data(source);
    std::byte* const destination_data = get_initialized_data(destination);
    // An empty plan returns before any kernel is chosen, so a pair of types that cannot be
    // converted is not refused then.
    if (plan.get_region_count() == 0) return;
    auto const& source_descriptor = source.get_descriptor();
    auto const& destination_descriptor = destination.get_descriptor();
    // Only the destination's offset goes in here. A source offset of 6 in float32 moves the source
    // pointer by 24 bytes instead, so a region at source offset 10 starts at element 16 of the
    // source's memory.
    auto const traversal = make_image_region_read_traversal(
        plan, source_descriptor.get_extents(), source_descriptor.get_strides(), destination_descriptor.get_extents(),
        destination_descriptor.get_strides(), destination_descriptor.get_offset());
    // The source's offset is applied to its pointer; the array side carries
    // its offset in the element offsets. Both lie inside checked memory.
    std::byte const* const source_origin =
        source_data + source_descriptor.get_offset() * static_cast<std::int64_t>(get_size(source_descriptor.get_data_type()));
    transfer_file_to_array(traversal, destination_data, destination_descriptor.get_data_type(), source_origin,
                           source_descriptor.get_data_type(), byte_order::little_endian);
}

}  // namespace nurvel
