// Readers held by a caching provider, as pipelines hold them, read again
// after what happened to their files between two reads: a file cut short is
// refused, never a fault, whether the reader had mapped it or not, and a
// mapping that can not be made leaves the reader reading the right values
// by pread. Each case runs in a child, so
// that a fault fails the test rather than ending it.

#include <gtest/gtest.h>

#include <nurvel/array.hpp>
#include <nurvel/caching_image_reader_provider.hpp>
#include <nurvel/exceptions.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "formats/dm/dm_test_file.hpp"
#include "formats/mrc/mrc_test_file.hpp"
#include "formats/tiff/tiff_test_files.hpp"
#include "support/child_process.hpp"
#include "support/sanitizer_detection.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;

struct held_file {
    std::string name;
    // Images, rows, columns.
    extents_t extents;
    // Of the file; float32 throughout.
    numerical_type type = numerical_type::float32;
    // TIFF: rows per strip, or tiles of this side; 0 and 0 for MRC.
    std::uint32_t rows_per_strip = 0;
    std::uint32_t tile_side = 0;
    bool is_tiff() const { return rows_per_strip != 0 || tile_side != 0; }
};

std::vector<held_file> get_files() {
    return {
        // Images of 4 MiB, and of 16 KiB: pages on both sides of every size
        // a reader ever decided by, in files too large to be read whole.
        {"large.mrcs", {3, 1024, 1024}},
        {"small.mrcs", {24, 64, 64}},
        {"large.dm4", {3, 1024, 1024}},
        {"large strips.tif", {3, 1024, 1024}, numerical_type::float32, 16},
        {"small strips.tif", {24, 64, 64}, numerical_type::float32, 8},
        {"large tiles.tif", {3, 1024, 1024}, numerical_type::float32, 0, 256},
        {"small tiles.tif", {24, 64, 64}, numerical_type::float32, 0, 32},
    };
}

std::uint64_t count_of(std::span<std::uint64_t const> extents) {
    std::uint64_t count = 1;
    for (auto const extent : extents) count *= extent;
    return count;
}

// Writes the file with values that tell every element apart.
void write_held_file(std::string const& path, held_file const& f) {
    std::uint64_t const count = count_of(f.extents);
    if (f.name.ends_with(".dm4")) {
        dm_test::dm_file_writer const writer(4, true);
        dm_test::bytes_t stored(count * 4);
        for (std::uint64_t i = 0; i < count; ++i) {
            float const value = static_cast<float>(i);
            std::memcpy(stored.data() + i * 4, &value, 4);
        }
        std::vector<std::int64_t> const dimensions{static_cast<std::int64_t>(f.extents[2]),
                                                   static_cast<std::int64_t>(f.extents[1]),
                                                   static_cast<std::int64_t>(f.extents[0])};
        auto const make = [&](std::uint64_t filler) {
            return writer.write({dm_test::group(
                "ImageList", {dm_test::image_group(writer, 2, dimensions, {20, 6, count}, stored, filler)})});
        };
        // Values at an offset float32 can be addressed at.
        std::uint64_t const first = dm_test::dm_file_writer::find_value(make(0), stored);
        dm_test::bytes_t const bytes = make((4 - first % 4) % 4);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return;
    }
    if (!f.is_tiff()) {
        mrc_test::mrc_test_file file;
        file.nx = file.mx = static_cast<std::int32_t>(f.extents[2]);
        file.ny = file.my = static_cast<std::int32_t>(f.extents[1]);
        file.nz = static_cast<std::int32_t>(f.extents[0]);
        file.mz = 1;
        file.values.resize(count * 4);
        for (std::uint64_t i = 0; i < count; ++i) {
            float const value = static_cast<float>(i);
            std::memcpy(file.values.data() + i * 4, &value, 4);
        }
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<char const*>(file.get_bytes().data()),
                   static_cast<std::streamsize>(file.get_bytes().size()));
        return;
    }
    tiff_test::page_options page;
    page.width = static_cast<std::uint32_t>(f.extents[2]);
    page.height = static_cast<std::uint32_t>(f.extents[1]);
    page.type = f.type;
    page.rows_per_strip = f.rows_per_strip;
    page.tile_width = page.tile_height = f.tile_side;
    tiff_test::write_tiff(path, std::vector<tiff_test::page_options>(f.extents[0], page));
}

std::shared_ptr<image_reader_provider> make_held_provider() {
    return std::make_shared<caching_image_reader_provider>(
        std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared()), 4);
}

// A box of side × side elements at the start of the last image, or the
// whole file.
image_transfer_plan make_plan(extents_t const& extents, std::uint64_t side) {
    if (side == 0) {
        image_transfer_plan whole(image_transfer_shape(extents, 3, 3));
        whole.add(extents_t{0, 0, 0}, extents_t{0, 0, 0});
        return whole;
    }
    image_transfer_plan box(image_transfer_shape({side, side}, 3, 2));
    box.add(extents_t{extents[0] - 1, 0, 0}, extents_t{0, 0});
    return box;
}

array read_with(image_reader_provider& provider, std::string const& path, numerical_type type,
                std::uint64_t side) {
    auto const reader = provider.acquire(path);
    auto const found = reader->get_descriptor().get_extents();
    extents_t const extents(found.begin(), found.end());
    array target = make_array(make_contiguous_array_descriptor(side == 0 ? extents : extents_t{side, side}, type));
    reader->read(array_ref(target), make_plan(extents, side));
    return target;
}

bool same_values(array const& a, array const& b) {
    std::uint64_t const bytes = count_of(a.get_descriptor().get_extents()) * get_size(a.get_descriptor().get_data_type());
    return std::ranges::equal(a.get_descriptor().get_extents(), b.get_descriptor().get_extents()) &&
           std::memcmp(a.get_data(), b.get_data(), bytes) == 0;
}

class held_image_reader_test : public ::testing::Test {
protected:
    std::string path_of(std::string const& name) const { return (directory_.get_path() / name).string(); }

    testing::temporary_directory directory_;
};

// What a held reader has read before its file is cut: the whole file once,
// or boxes again and again after it, for which it maps the file.
enum class reads_before { whole, boxes };

// A held reader read so, its file then cut to its first image, and read
// again: whole or a box of the last image, in the file's type or converted,
// each read refused, none a fault.
TEST_F(held_image_reader_test, a_file_cut_between_two_reads_of_a_held_reader_is_refused_not_a_fault) {
    struct second_read {
        char const* name;
        numerical_type type;
        std::uint64_t side;
    };
    second_read const reads[] = {
        {"whole, same type", numerical_type::float32, 0},
        {"whole, converted", numerical_type::float64, 0},
        {"a box, same type", numerical_type::float32, 16},
        {"a box, converted", numerical_type::float64, 16},
    };
    // Each case cuts its file: a copy of one written once, as making the
    // values of the large files takes longer than reading them.
    std::vector<held_file> const files = get_files();
    for (held_file const& f : files) write_held_file(path_of("uncut " + f.name), f);
    for (reads_before const before : {reads_before::whole, reads_before::boxes}) {
        for (held_file const& f : files) {
            for (second_read const& second : reads) {
                bool const mapped = before == reads_before::boxes;
                // Of a mapped file, a box in the file's type and the whole
                // converted are enough.
                if (mapped && (second.side == 0) == (second.type == numerical_type::float32)) continue;
                SCOPED_TRACE(f.name + ", " + second.name + (mapped ? ", mapped" : ""));
                std::string const path = path_of(f.name);
                std::filesystem::copy_file(path_of("uncut " + f.name), path,
                                           std::filesystem::copy_options::overwrite_existing);
                testing::expect_child_passes(
                    [&] {
                        auto const provider = make_held_provider();
                        (void)read_with(*provider, path, numerical_type::float32, 0);
                        if (mapped)
                            for (int read = 0; read < 3; ++read)
                                (void)read_with(*provider, path, numerical_type::float32, 16);
                        std::filesystem::resize_file(path, std::filesystem::file_size(path) / f.extents[0]);
                        for (int attempt = 0; attempt < 2; ++attempt) {
                            try {
                                (void)read_with(*provider, path, second.type, second.side);
                                std::fprintf(stderr, "read %d of the cut file was not refused\n", attempt);
                                return 1;
                            } catch (image_file_format_error const&) {
                            }
                        }
                        return testing::child_passed;
                    },
                    "");
            }
        }
    }
}

// How much address space the process holds now.
std::uint64_t get_address_space_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A held reader read once, then held under an address-space limit that
// leaves no room to map its file: each later read, of boxes (which a held
// reader maps for) and whole, reads what a fresh reader does.
TEST_F(held_image_reader_test, a_held_reader_that_can_not_map_its_file_reads_by_pread) {
    if (testing::built_with_a_sanitizer)
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
    for (held_file f : get_files()) {
        // At least 8 MiB: more than the limit leaves room for.
        if (f.extents[1] == 64) f.extents[0] = 512;
        SCOPED_TRACE(f.name);
        std::string const path = path_of(f.name);
        write_held_file(path, f);
        auto const fresh = std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
        array const whole = read_with(*fresh, path, numerical_type::float64, 0);
        array const box = read_with(*fresh, path, numerical_type::float32, 16);
        testing::expect_child_passes(
            [&] {
                auto const provider = make_held_provider();
                (void)read_with(*provider, path, numerical_type::float32, 0);
                array box_read = make_array(box.get_descriptor());
                array whole_read = make_array(whole.get_descriptor());
                rlimit const limit{get_address_space_bytes() + 4 * 1024 * 1024, RLIM_INFINITY};
                if (::setrlimit(RLIMIT_AS, &limit) != 0) return testing::child_skipped;
                auto const reader = provider->acquire(path);
                auto const found = reader->get_descriptor().get_extents();
                extents_t const extents(found.begin(), found.end());
                for (int read = 0; read < 3; ++read) {
                    reader->read(array_ref(box_read), make_plan(extents, 16));
                    reader->read(array_ref(whole_read), make_plan(extents, 0));
                    if (!same_values(box_read, box) || !same_values(whole_read, whole)) return 1;
                }
                return testing::child_passed;
            },
            "the address space could not be limited");
    }
}

}  // namespace
}  // namespace nurvel
