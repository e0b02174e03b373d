// libFuzzer target over TIFF files: opening through libtiff, the checks of
// every page's layout, the queries the event format makes of a page (strips,
// raw strips, unsigned tags), and through the TIFF reader the decoding of the
// first and the last page and a small read from each. Any input must end in
// values or an exception, never in a crash, an access outside a buffer or an
// allocation that the file's size does not justify.

#include <nurvel/array.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "formats/tiff/tiff_byte_buffer.hpp"
#include "formats/tiff/tiff_file.hpp"
#include "formats/tiff/tiff_file_formats.hpp"
#include "formats/tiff/tiff_image_reader.hpp"
#include "formats/tiff/tiff_page_layout.hpp"
#include "fuzz_support.hpp"

namespace nurvel {
namespace {

// Pages and blocks up to this size are decoded. Larger ones are refused
// only when libtiff finds their data missing, after their buffers are had;
// they stay below the fuzzer's memory cap.
constexpr std::uint64_t largest_decoded_bytes = std::uint64_t{64} << 20;
constexpr std::uint64_t pages_examined = 8;
constexpr std::uint64_t strips_examined = 4;

std::uint64_t get_largest_block(tiff::tiff_page_layout const& layout) {
    // A strip page's first block is its largest.
    return layout.get_block_size(0);
}

// Examines the page as the event format and the decoder would; answers
// whether its buffers are small enough to be decoded here.
bool examine_page(tiff::tiff_file& file, tiff::tiff_byte_buffer& strip) {
    bool small = false;
    try {
        (void)file.get_page_size();
        (void)file.get_compression();
        tiff::tiff_page_layout const layout = file.get_page_layout();
        small = tiff::get_page_bytes(layout) <= largest_decoded_bytes &&
                get_largest_block(layout) <= largest_decoded_bytes;
    } catch (std::exception const&) {
    }
    try {
        std::uint64_t value = 0;
        for (int tag : {65001, 65007, 65008, 65009}) (void)file.get_unsigned_tag(tag, value);
    } catch (std::exception const&) {
    }
    try {
        (void)file.get_rows_per_strip();
        std::uint64_t const strips = std::min(file.get_strip_count(), strips_examined);
        for (std::uint64_t s = 0; s < strips; ++s) file.read_raw_strip(static_cast<std::uint32_t>(s), strip);
    } catch (std::exception const&) {
    }
    return small;
}

// At most 3 rows and columns at the first and the last corner of the first
// and the last page, through the regions path; then the whole first page,
// decoded straight into the array when it is cut into strips.
void read_pages(image_reader const& reader) {
    auto const& descriptor = reader.get_descriptor();
    auto const extents = descriptor.get_extents();
    std::uint64_t const rank = extents.size();
    std::uint64_t const height = extents[rank - 2];
    std::uint64_t const width = extents[rank - 1];
    std::vector<std::uint64_t> shape = {std::min<std::uint64_t>(height, 3), std::min<std::uint64_t>(width, 3)};
    array corners = make_array(make_contiguous_array_descriptor(shape, descriptor.get_data_type()));
    image_transfer_plan plan(image_transfer_shape(shape, rank, 2));
    std::uint64_t const last_page = rank == 3 ? extents[0] - 1 : 0;
    for (std::uint64_t page : {std::uint64_t{0}, last_page}) {
        for (auto [row, column] : {std::pair<std::uint64_t, std::uint64_t>{0, 0},
                                   std::pair{height - shape[0], width - shape[1]}}) {
            std::vector<std::uint64_t> offset = {row, column};
            if (rank == 3) offset.insert(offset.begin(), page);
            plan.add(offset, std::vector<std::uint64_t>{0, 0});
        }
    }
    reader.read(array_ref(corners), plan);

    std::vector<std::uint64_t> const page_shape = {height, width};
    array whole = make_array(make_contiguous_array_descriptor(page_shape, descriptor.get_data_type()));
    image_transfer_plan page_plan(image_transfer_shape(page_shape, rank, 2));
    page_plan.add(std::vector<std::uint64_t>(rank, 0), std::vector<std::uint64_t>{0, 0});
    reader.read(array_ref(whole), page_plan);
}

void fuzz_one(std::uint8_t const* data, std::size_t size) {
    fuzz::memory_file const input("tiff-fuzz", data, size);
    std::string const path = input.get_path();
    bool small = true;
    try {
        tiff::tiff_file file(path, tiff::tiff_file::read_mode);
        tiff::tiff_byte_buffer strip;
        std::uint64_t const pages = file.get_page_count();
        // The first pages, and the last, which the reader decodes too.
        std::vector<std::uint64_t> examined;
        for (std::uint64_t p = 0; p < std::min(pages, pages_examined); ++p) examined.push_back(p);
        if (pages > pages_examined) examined.push_back(pages - 1);
        for (std::uint64_t page : examined) {
            try {
                file.select_page(static_cast<std::uint32_t>(page));
            } catch (std::exception const&) {
                small = false;
                continue;
            }
            small = examine_page(file, strip) && small;
        }
    } catch (std::exception const&) {
        return;
    }
    if (!small) return;
    try {
        image_file_probe const probe(path);
        tiff::tiff_file_read_format format;
        (void)format.get_suitability(probe);
        read_pages(*format.open(probe));
    } catch (std::exception const&) {
        // Every refusal is an exception of the library, of libtiff's
        // reports or of the standard library; anything else escapes.
    }
}

}  // namespace
}  // namespace nurvel

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    nurvel::fuzz_one(data, size);
    return 0;
}
