// What an EER file's stated frame size may cost: a page far larger than any
// detector's frame is refused when the file is opened, before anything is
// made for its images; a file is described without memory for its images;
// and what a render keeps for the next reader stays small once every object
// is gone. Run in children under a limit of their address space, where a
// claim of memory for a stated image fails at once.

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/counting_detector_event_renderer.hpp>
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_fractionation.hpp>
#include <nurvel/detector_event_image_reader_provider.hpp>
#include <nurvel/detector_event_timeline_file_read_format_selector.hpp>
#include <nurvel/file_detector_event_timeline_reader_provider.hpp>
#include <nurvel/image_io.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include "formats/eer/eer_test_writer.hpp"
#include "formats/file_test_support.hpp"
#include "support/address_space_limit.hpp"
#include "support/child_process.hpp"
#include "support/sanitizer_detection.hpp"

namespace nurvel {
namespace {

using file_test::raised;
using file_test::raised_by;

class eer_stated_size_test : public file_test::temporary_folder_test {
protected:
    // A file of one frame of the given size whose one strip holds the
    // events; a few hundred bytes for a frame without any.
    std::string write_frame(std::string const& name, std::uint32_t width, std::uint32_t height,
                            std::vector<eer_test::event> const& events = {}) {
        eer_test::page page;
        page.width = width;
        page.height = height;
        page.strips = {events.empty() ? eer_test::strip_t()
                                      : eer_test::encode_strip(eer_test::widths_65000, width, 0, height, events)};
        std::string const path = path_of(name);
        file_test::write_file(path, eer_test::build_tiff({page}));
        return path;
    }

    static std::unique_ptr<detector_event_image_reader_provider> make_provider() {
        auto const events = std::make_shared<file_detector_event_timeline_reader_provider>(
            detector_event_timeline_file_read_format_selector::get_shared());
        return std::make_unique<detector_event_image_reader_provider>(
            events, detector_event_fractionation(1),
            std::make_shared<counting_detector_event_renderer const>(detector_event_binning(1)));
    }
};

// Bytes the process's allocations hold, in the heap and in mappings of their
// own.
std::uint64_t get_allocated_bytes() {
    struct mallinfo2 const info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST_F(eer_stated_size_test, frames_far_larger_than_a_detector_makes_are_refused_before_memory_is_taken_for_them) {
    if (testing::built_with_a_sanitizer) GTEST_SKIP() << "the sanitizers map more than the limit allows";
    // Ten rows each: the smallest states 84 million pixels, 335 MB of
    // 32-bit counts, the largest 21 GB; the file is a few hundred bytes.
    std::vector<std::string> paths;
    for (std::uint32_t const width : {1u << 23, 1u << 26, (1u << 29) + 8})
        paths.push_back(write_frame("wide-" + std::to_string(width) + ".eer", width, 10));
    // 65536 on a side is the most opened: described without its 16 GiB image.
    std::string const largest = write_frame("largest.eer", 65536, 65536);
    std::unique_ptr<detector_event_image_reader_provider> const provider = make_provider();
    testing::expect_child_passes(
        [&] {
            if (!testing::limit_address_space(std::uint64_t{256} << 20)) return testing::child_skipped;
            int code = testing::child_passed;
            auto const report = [&](char const* what, std::string const& path, raised const& got) {
                std::fprintf(stderr, "%s of %s: %s: %s\n", what, path.c_str(), got.type.c_str(), got.message.c_str());
                code = 1;
            };
            for (std::string const& path : paths) {
                raised const expected{"image_file_format_error",
                                      path + ": eer: The frames are larger than any detector makes."};
                raised const described = raised_by([&] { (void)query_descriptor(*provider, path); });
                if (described != expected) report("query_descriptor", path, described);
                raised const read_whole = raised_by([&] { (void)read(path, *provider, numerical_type::uint32); });
                if (read_whole != expected) report("read", path, read_whole);
            }
            raised const described = raised_by([&] {
                image_descriptor const descriptor = query_descriptor(*provider, largest);
                if (descriptor.get_extents().size() != 2 || descriptor.get_extents()[0] != 65536 ||
                    descriptor.get_extents()[1] != 65536)
                    throw std::logic_error("another shape");
            });
            if (described.type != "none") report("query_descriptor", largest, described);
            return code;
        },
        "the address space can not be limited");
}

TEST_F(eer_stated_size_test, a_render_keeps_at_most_a_detector_frame_of_memory_once_every_object_is_gone) {
    if (testing::built_with_a_sanitizer) GTEST_SKIP() << "the sanitizers' allocator keeps memory of its own";
    std::vector<eer_test::event> const events = {{0, 0, 1, 2}, {100, 200, 3, 0}, {4095, 4095, 0, 3}};
    // A detector's frame, and one of twice its size, whose image is kept
    // for no next reader.
    std::string const frame = write_frame("frame.eer", 4096, 4096, events);
    std::string const larger = write_frame("larger.eer", 8192, 4096, events);
    testing::expect_child_passes(
        [&] {
            if (!testing::limit_address_space(std::uint64_t{1} << 30)) return testing::child_skipped;
            constexpr std::uint64_t largest_kept = std::uint64_t{64} << 20;
            // Beside the kept image: the caches of the event formats and of
            // libtiff, made on the first read.
            constexpr std::uint64_t slack = std::uint64_t{4} << 20;
            std::uint64_t const before = get_allocated_bytes();
            int code = testing::child_passed;
            for (std::string const& path : {frame, larger, frame}) {
                {
                    std::unique_ptr<detector_event_image_reader_provider> provider = make_provider();
                    array const image = read(path, *provider, numerical_type::uint32);
                    if (image.get_data() == nullptr) code = 2;
                }
                std::uint64_t const after = get_allocated_bytes();
                std::uint64_t const kept = after > before ? after - before : 0;
                if (kept > largest_kept + slack) {
                    std::fprintf(stderr, "%s keeps %llu bytes\n", path.c_str(), static_cast<unsigned long long>(kept));
                    code = 1;
                }
            }
            return code;
        },
        "the address space can not be limited");
}

// A page of 8192 x 16384 pixels: its image at binning 1, 512 MiB of counts,
// is never made; the regions read are counted band by band, within their
// rows, also across the boundary of a band and from two frames.
TEST_F(eer_stated_size_test, regions_of_an_image_too_large_to_count_whole_are_counted_within_their_rows) {
    constexpr std::uint32_t width = 16384;
    constexpr std::uint32_t height = 8192;
    constexpr std::uint32_t rows_per_strip = 64;
    std::vector<std::vector<eer_test::event>> const frames = {
        {{0, 1, 0, 0}, {2, 3, 1, 1}, {1023, 3, 2, 3}, {1024, 2, 0, 0}, {8191, 16383, 3, 3}},
        {{0, 1, 3, 2}, {1025, 3, 1, 0}, {8190, 16382, 0, 1}},
    };
    std::vector<eer_test::page> pages;
    for (auto const& events : frames) {
        eer_test::page page;
        page.width = width;
        page.height = height;
        page.rows_per_strip = rows_per_strip;
        for (std::uint32_t first = 0; first < height; first += rows_per_strip) {
            bool const holds = std::any_of(events.begin(), events.end(), [&](eer_test::event const& e) {
                return e.row >= first && e.row < first + rows_per_strip;
            });
            page.strips.push_back(holds ? eer_test::strip_t(eer_test::encode_strip(eer_test::widths_65000, width, first,
                                                                                   rows_per_strip, events))
                                        : eer_test::strip_t());
        }
        pages.push_back(page);
    }
    std::string const path = path_of("large.eer");
    file_test::write_file(path, eer_test::build_tiff(pages));
    auto const count_at = [&](std::uint64_t row, std::uint64_t column) {
        std::uint32_t count = 0;
        for (auto const& events : frames)
            for (eer_test::event const& e : events) count += e.row == row && e.column == column;
        return count;
    };
    std::unique_ptr<detector_event_image_reader_provider> const provider = make_provider();
    testing::expect_child_passes(
        [&] {
            // The sanitizers map more than the limit allows: under them
            // only the counts are checked.
            if (!testing::built_with_a_sanitizer && !testing::limit_address_space(std::uint64_t{256} << 20))
                return testing::child_skipped;
            std::shared_ptr<image_reader> const reader = provider->acquire(path);
            // 1100 rows of 4 columns from row 0, and 2 x 2 at the far corner,
            // side by side in a 1100 x 6 float32 array.
            std::vector<std::uint64_t> const shape = {1100, 6};
            array target = make_array(make_contiguous_array_descriptor(shape, numerical_type::float32));
            image_transfer_plan tall(image_transfer_shape({1100, 4}, 2, 2));
            tall.add(std::vector<std::uint64_t>{0, 0}, std::vector<std::uint64_t>{0, 0});
            image_transfer_plan corner(image_transfer_shape({2, 2}, 2, 2));
            corner.add(std::vector<std::uint64_t>{height - 2, width - 2}, std::vector<std::uint64_t>{0, 4});
            reader->read(array_ref(target), tall);
            reader->read(array_ref(target), corner);
            auto const* const values = reinterpret_cast<float const*>(target.get_data());
            int code = testing::child_passed;
            for (std::uint64_t r = 0; r < 1100; ++r)
                for (std::uint64_t c = 0; c < 6; ++c) {
                    std::uint32_t const expected =
                        c < 4 ? count_at(r, c) : r < 2 ? count_at(height - 2 + r, width - 6 + c) : 0;
                    if (c >= 4 && r >= 2) continue;
                    if (values[r * 6 + c] != static_cast<float>(expected)) {
                        std::fprintf(stderr, "(%llu, %llu): %g, not %u\n", static_cast<unsigned long long>(r),
                                     static_cast<unsigned long long>(c), values[r * 6 + c], expected);
                        code = 1;
                    }
                }
            return code;
        },
        "the address space can not be limited");
}

}  // namespace
}  // namespace nurvel
