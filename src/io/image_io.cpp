#include <nurvel/image_io.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nurvel/array_descriptor.hpp>

#include "core/inline_vector.hpp"
#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"
#include "io/file_value_placement.hpp"
#include "io/image_location_plan.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel {
namespace {

constexpr numerical_type own_type = static_cast<numerical_type>(-1);

// A provider may answer null (a caching provider caches such an answer);
// refusing it here keeps every caller from dereferencing it.
std::shared_ptr<image_reader> acquire_reader(image_reader_provider& provider, std::string const& key,
                                             char const* function) {
    std::shared_ptr<image_reader> reader = provider.acquire(key);
    if (reader == nullptr)
        throw std::invalid_argument(display_path(key) + ": " + function + ": The provider handed out no reader.");
    return reader;
}

bool have_equal_extents(std::span<std::uint64_t const> a, std::span<std::uint64_t const> b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void write_with_core_rank(const_array_ref source, std::string const& path,
                          image_file_write_format_selector const& selector, numerical_type type,
                          std::uint64_t core_rank, image_metadata const& metadata) {
    array_descriptor const& layout = source.get_descriptor();
    if (type == own_type) type = layout.get_data_type();
    write(source, path, selector, image_descriptor(layout.get_extents(), core_rank, type), metadata);
}

// An index past the file's stack is refused as the reader's region checks
// would refuse it, with the file first and, after the refusal, what the file
// holds and what was asked for, each in both of the caller's terms: the text
// form counts from 1 ("7@stack.mrcs"), the index from 0.
void check_index_in_stack(image_descriptor const& descriptor, image_location const& location) {
    auto const extents = descriptor.get_extents();
    if (!location.has_index_in_stack() || extents.empty()) return;
    std::uint64_t const index = location.get_index_in_stack();
    bool const stack = extents.size() > descriptor.get_core_rank();
    std::uint64_t const count = stack ? extents[0] : 1;
    if (index < count) return;
    std::string holds = "The file holds ";
    if (!stack)
        holds += descriptor.get_core_rank() == 3 ? "one image (a volume)" : "one image";
    else
        holds += std::to_string(count) + (count == 1 ? " image" : " images");
    if (count == 1)
        holds += ", 1@ (index 0)";
    else if (count > 1)
        holds += ", 1@ to " + std::to_string(count) + "@ (indices 0 to " + std::to_string(count - 1) + ")";
    std::string asked =
        ", and " + display_path(to_string(location)) + " (index " + std::to_string(index) + ") was asked for.";
    // A volume is where a stack written as MRC by other software most often
    // ends up: mrcfile writes 3-D data with space group 1 by default.
    if (!stack && descriptor.get_core_rank() == 3)
        asked +=
            " An MRC file holds a volume where its header's ispg is neither 0 nor 401 to 630; with ispg 0 it "
            "holds a stack of images (mrcfile's set_image_stack() writes that).";
    throw std::out_of_range(display_path(location.get_key()) + ": " +
                            give_reason(region_does_not_fit_text, holds + asked));
}

}  // namespace

image_transfer_plan make_location_plan(image_descriptor const& descriptor, image_location const& location) {
    return make_location_plan(descriptor, location.get_index_in_stack());
}

image_transfer_plan make_location_plan(image_descriptor const& descriptor, std::uint64_t index_in_stack) {
    bool const has_index_in_stack = index_in_stack != image_location::no_stack_index;
    std::uint64_t const file_rank = descriptor.get_extents().size();
    std::span<std::uint64_t const> const extents =
        has_index_in_stack ? get_core_extents(descriptor) : descriptor.get_extents();
    std::uint64_t const array_rank = extents.size();

    image_transfer_plan plan(image_transfer_shape(std::vector<std::uint64_t>(extents.begin(), extents.end()),
                                                  file_rank, array_rank));
    inline_vector<std::uint64_t, 4> file_offset;
    file_offset.resize(file_rank, 0);
    if (has_index_in_stack && file_rank > 0) file_offset[0] = index_in_stack;
    inline_vector<std::uint64_t, 4> array_offset;
    array_offset.resize(array_rank, 0);
    plan.add(file_offset, array_offset);
    return plan;
}

array read(image_location const& location, image_reader_provider& provider, numerical_type type) {
    std::shared_ptr<image_reader> const reader = acquire_reader(provider, location.get_key(), "read");
    image_descriptor const& descriptor = reader->get_descriptor();
    check_index_in_stack(descriptor, location);
    image_transfer_plan const plan = make_location_plan(descriptor, location);
    if (type == own_type) type = descriptor.get_data_type();
    // Not cleared: the plan's one region covers the whole array.
    array result = make_array(make_contiguous_array_descriptor(plan.get_shape().get_extents(), type));
    reader->read(array_ref(result), plan);
    return result;
}

array read(std::string const& path, image_reader_provider& provider, numerical_type type) {
    return read(image_location(path, image_location::no_stack_index), provider, type);
}

void read(array_ref destination, image_location const& location, image_reader_provider& provider) {
    // The file's values may be read into the array at the open, in one call
    // with its header, where the array is one run of bytes.
    std::optional<file_value_placement_scope> placing;
    if (auto const place = find_array_place(destination.get_descriptor(), destination.get_data()))
        placing.emplace(location.get_key(), *place);
    std::shared_ptr<image_reader> const reader = acquire_reader(provider, location.get_key(), "read");
    image_transfer_plan const plan = make_location_plan(reader->get_descriptor(), location);
    if (!have_equal_extents(destination.get_descriptor().get_extents(), plan.get_shape().get_extents()))
        throw std::invalid_argument(display_path(location.get_key()) +
                                    ": read: The extents of the array are not those of what the location names: "
                                    "The array's extents are " +
                                    join_extents(destination.get_descriptor().get_extents()) + ", and " +
                                    display_path(to_string(location)) + " names " +
                                    join_extents(plan.get_shape().get_extents()) + ".");
    check_index_in_stack(reader->get_descriptor(), location);
    reader->read(destination, plan);
}

image_descriptor query_descriptor(image_reader_provider& provider, std::string const& path) {
    return acquire_reader(provider, path, "query_descriptor")->get_descriptor();
}

void write(const_array_ref source, std::string const& path, image_file_write_format_selector const& selector,
           image_descriptor const& descriptor, image_metadata const& metadata) {
    if (!have_equal_extents(source.get_descriptor().get_extents(), descriptor.get_extents()))
        throw std::invalid_argument(display_path(path) +
                                    ": write: The extents of the array are not those of the descriptor: The array's "
                                    "extents are " +
                                    join_extents(source.get_descriptor().get_extents()) + ", and the descriptor's " +
                                    join_extents(descriptor.get_extents()) + ".");
    // The plan is made before the writer: a writer closed without a failed
    // write puts its file in place, so nothing may fail between the two.
    image_transfer_plan const plan = make_location_plan(descriptor, image_location::no_stack_index);
    std::shared_ptr<image_writer> writer = selector.open(path, descriptor, metadata);
    if (writer == nullptr)
        throw std::invalid_argument(display_path(path) + ": write: The format selector handed out no writer.");
    writer->write(source, plan);
    writer->flush();
    // The only share: the file is closed before write returns.
    writer.reset();
}

void write_single(const_array_ref source, std::string const& path, image_file_write_format_selector const& selector,
                  numerical_type type, image_metadata const& metadata) {
    std::uint64_t const rank = source.get_descriptor().get_extents().size();
    if (rank == 0) throw std::invalid_argument("write_single: The array has no extents.");
    write_with_core_rank(source, path, selector, type, rank, metadata);
}

void write_stack(const_array_ref source, std::string const& path, image_file_write_format_selector const& selector,
                 numerical_type type, image_metadata const& metadata) {
    std::uint64_t const rank = source.get_descriptor().get_extents().size();
    if (rank < 2)
        throw std::invalid_argument(
            "write_stack: The array needs a leading extent to stack along and at least one more for each image or "
            "volume.");
    write_with_core_rank(source, path, selector, type, rank - 1, metadata);
}

}  // namespace nurvel
