// libFuzzer target over DM files: the header parser, the tag tree, the image
// search, the read format's scoring and opening, and a small read from each
// corner of the values. Any input must end in a value or an exception of the
// library, never in a crash, a read outside the file or an unbounded
// allocation.

#include <nurvel/array.hpp>
#include <nurvel/exceptions.hpp>
#include <nurvel/image_file_probe.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "formats/dm/dm_file_formats.hpp"
#include "formats/dm/dm_header.hpp"
#include "formats/dm/dm_image_location.hpp"
#include "formats/dm/dm_tag_tree.hpp"

namespace {

using namespace nurvel;

// The input as a file that needs no disk; closed when it goes.
class memory_file {
public:
    memory_file(std::uint8_t const* data, std::size_t size) : descriptor_(::memfd_create("dm-fuzz", MFD_CLOEXEC)) {
        if (descriptor_ < 0) std::abort();
        for (std::size_t written = 0; written < size;) {
            ssize_t const count = ::write(descriptor_, data + written, size - written);
            if (count <= 0) std::abort();
            written += static_cast<std::size_t>(count);
        }
    }
    ~memory_file() { ::close(descriptor_); }
    std::string get_path() const { return "/proc/self/fd/" + std::to_string(descriptor_); }

private:
    int descriptor_;
};

// Reads at most 3 values along each axis at the first and at the last
// place of the values, into an array of the file's own type.
void read_corners(image_reader const& reader) {
    auto const& descriptor = reader.get_descriptor();
    auto const extents = descriptor.get_extents();
    std::vector<std::uint64_t> shape(extents.size());
    for (std::size_t i = 0; i < extents.size(); ++i) shape[i] = std::min<std::uint64_t>(extents[i], 3);
    array target = make_array(make_contiguous_array_descriptor(shape, descriptor.get_data_type()));
    image_transfer_plan plan(image_transfer_shape(shape, shape.size(), shape.size()));
    std::vector<std::uint64_t> const zero(shape.size(), 0);
    std::vector<std::uint64_t> last(shape.size());
    for (std::size_t i = 0; i < extents.size(); ++i) last[i] = extents[i] - shape[i];
    plan.add(zero, zero);
    plan.add(last, zero);
    reader.read(array_ref(target), plan);
}

// Every datum of the tree lies inside the file.
void check_tree(dm::tag_node const& node, std::uint64_t size) {
    if (!node.is_group()) {
        if (node.get_data_offset() > size || node.get_data_size() > size - node.get_data_offset()) std::abort();
        return;
    }
    for (std::uint64_t i = 0; i < node.get_child_count(); ++i) check_tree(node.get_child(i), size);
}

void fuzz_one(std::uint8_t const* data, std::size_t size) {
    auto const* const bytes = reinterpret_cast<std::byte const*>(data);
    try {
        dm::dm_header const header = dm::parse_header(bytes, size);
        dm::tag_node const root = dm::parse_tags(bytes, size, header);
        check_tree(root, size);
        dm::located_image const image = dm::locate_image(root, bytes, size, header.get_byte_order());
        if (image.get_data_offset() > size) std::abort();
    } catch (image_file_format_error const&) {
        return;
    } catch (unsupported_operation_error const&) {
        return;
    }

    memory_file const file(data, size);
    try {
        image_file_probe const probe(file.get_path());
        dm::dm_file_read_format format;
        (void)format.get_suitability(probe);
        read_corners(*format.open(probe));
    } catch (std::exception const&) {
        // Every refusal is an exception of the library or the standard
        // library; anything else would escape and be reported.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    fuzz_one(data, size);
    return 0;
}
