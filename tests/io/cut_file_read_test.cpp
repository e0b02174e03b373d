// A file cut short after its reader was made is refused with
// image_file_format_error by every read that does not map it: a fresh
// reader's, whether it converts the values or not, and a held reader's that
// finds the file cut when it is to map it; and a DM file cut while its
// tags are parsed is refused by the parse. Each case runs in a child
// process, where a fault ends the child alone and fails the case.

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "formats/dm/dm_test_file.hpp"
#include "support/child_process.hpp"
#include "support/file_cut_again_and_again.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;

// Larger than a file read whole at its open, and than the windows a
// converted read goes through: 2 MiB of float32 values.
extents_t const extents{2, 512, 512};

enum class kind { mrc, dm3, dm4_unaligned };

std::vector<float> make_values() {
    std::vector<float> values(extents[0] * extents[1] * extents[2]);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 4099);
    return values;
}

void write_file(std::string const& path, kind what) {
    std::vector<float> const values = make_values();
    if (what == kind::mrc) {
        array stack = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
        std::memcpy(stack.get_data(), values.data(), values.size() * sizeof(float));
        write_stack(stack, path, *image_file_write_format_selector::get_shared(), numerical_type::float32,
                    image_metadata());
        return;
    }
    dm_test::dm_file_writer const writer(what == kind::dm3 ? 3 : 4, true);
    dm_test::bytes_t stored(values.size() * sizeof(float));
    std::memcpy(stored.data(), values.data(), stored.size());
    std::vector<std::int64_t> const dimensions{static_cast<std::int64_t>(extents[2]),
                                               static_cast<std::int64_t>(extents[1]),
                                               static_cast<std::int64_t>(extents[0])};
    auto const bytes = writer.write({dm_test::group(
        "ImageList", {dm_test::image_group(writer, 2, dimensions, {20, 6, values.size()}, stored,
                                           what == kind::dm4_unaligned ? 1 : 0)})});
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!stream) throw std::runtime_error(path + ": not written");
}

// Reads the whole file into a new array of the type; answers what it raised.
std::string read_whole(image_reader const& reader, numerical_type type) {
    array target = make_array(make_contiguous_array_descriptor(extents, type));
    image_transfer_plan plan(image_transfer_shape(extents, 3, 3));
    plan.add(extents_t{0, 0, 0}, extents_t{0, 0, 0});
    try {
        reader.read(array_ref(target), plan);
    } catch (image_file_format_error const& error) {
        return std::string("image_file_format_error: ") + error.what();
    } catch (std::exception const& error) {
        return std::string("other: ") + error.what();
    }
    return "none";
}

struct cut_case {
    char const* name;
    kind what;
    char const* extension;
    // Read once, whole, before the file is cut, as a held reader is.
    bool held;
    numerical_type type;
};

TEST(cut_file_read, a_file_cut_after_its_reader_was_made_is_refused_by_reads_that_do_not_map_it) {
    constexpr auto f32 = numerical_type::float32;
    constexpr auto f64 = numerical_type::float64;
    cut_case const cases[] = {
        {"MRC, converted", kind::mrc, ".mrc", false, f64},
        {"MRC, same type", kind::mrc, ".mrc", false, f32},
        {"MRC, held, converted", kind::mrc, ".mrc", true, f64},
        {"MRC, held, same type", kind::mrc, ".mrc", true, f32},
        {"DM3, converted", kind::dm3, ".dm3", false, f64},
        {"DM3, same type", kind::dm3, ".dm3", false, f32},
        {"DM3, held, converted", kind::dm3, ".dm3", true, f64},
        {"DM4 of unaligned values, converted", kind::dm4_unaligned, ".dm4", false, f64},
        {"DM4 of unaligned values, held, same type", kind::dm4_unaligned, ".dm4", true, f32},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        testing::temporary_directory const folder;
        std::string const path = folder.path_of(std::string("cut") + c.extension);
        write_file(path, c.what);
        testing::expect_child_passes(
            [&] {
                file_image_reader_provider provider(image_file_read_format_selector::get_shared());
                std::shared_ptr<image_reader> const reader = provider.acquire(path);
                if (c.held && read_whole(*reader, c.type) != "none") return 1;
                if (::truncate(path.c_str(), 1024 * 1024) != 0) return 2;
                std::string const outcome = read_whole(*reader, c.type);
                if (outcome.rfind("image_file_format_error: " + path + ": ", 0) != 0 ||
                    outcome.find("The file is shorter than the values it is said to hold: It holds ") == std::string::npos) {
                    std::fprintf(stderr, "%s: %s\n", c.name, outcome.c_str());
                    return 3;
                }
                return testing::child_passed;
            },
            "");
    }
}

// A DM file whose tags take 4 MiB, cut to a random length and extended again
// in place every two milliseconds (cut for half of it) while it is opened
// again and again: each open parses the tags or refuses the file, none ends
// in a signal, however far into the tags the parse has come.
TEST(cut_file_read, a_dm_file_of_many_tags_cut_while_it_is_opened_is_refused_not_a_fault) {
    testing::temporary_directory const folder;
    std::string const path = folder.path_of("tags.dm4");
    {
        dm_test::dm_file_writer const writer(4, true);
        std::vector<dm_test::entry> many;
        for (int i = 0; i < 65536; ++i)
            many.push_back(dm_test::datum("Note " + std::to_string(i), {20, 2, 24}, dm_test::bytes_t(48, 7)));
        dm_test::bytes_t stored(64 * 64 * 4, 0);
        auto const bytes = writer.write(
            {dm_test::group("Notes", std::move(many)),
             dm_test::group("ImageList", {dm_test::image_group(writer, 2, {64, 64}, {20, 6, 64 * 64}, stored, 0)})});
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_GT(std::filesystem::file_size(path), std::uint64_t{4} << 20);
    testing::expect_child_passes(
        [&] {
            int const failures = testing::count_reads_refused_otherwise_while_cut(
                path, std::chrono::microseconds(1000), std::chrono::milliseconds(150),
                [&] { (void)image_file_read_format_selector::get_shared()->open(path); });
            return failures == 0 ? testing::child_passed : 1;
        },
        "");
}

// What opening a file raises: its type and message.
std::string open_outcome(std::string const& path) {
    try {
        (void)image_file_read_format_selector::get_shared()->open(path);
    } catch (image_file_format_error const& error) {
        return std::string("image_file_format_error: ") + error.what();
    } catch (unsupported_operation_error const& error) {
        return std::string("unsupported_operation_error: ") + error.what();
    } catch (std::exception const& error) {
        return std::string("other: ") + error.what();
    }
    return "none";
}

TEST(cut_file_read, a_file_cut_below_its_header_is_a_bad_file_of_the_format_its_name_or_bytes_name) {
    testing::temporary_directory const folder;
    std::string const mrc = folder.path_of("whole.mrc");
    std::string const dm4 = folder.path_of("whole.dm4");
    write_file(mrc, kind::mrc);
    write_file(dm4, kind::dm4_unaligned);
    std::vector<char> tiff_header{'I', 'I', 42, 0, 8, 0, 0, 0};
    struct short_case {
        char const* name;
        std::string source;  // empty: the bytes below
        std::uint64_t size;
        char const* expected;  // empty: no format named, no format error
    };
    short_case const cases[] = {
        {"cut.mrc", mrc, 0, "an MRC file: it holds 0 bytes, the header 1024."},
        {"cut.mrc", mrc, 200, "an MRC file: it holds 200 bytes, the header 1024."},
        {"cut.dm4", dm4, 17, "a DM file: it holds 17 bytes, the header 18."},
        {"cut.bin", dm4, 10, "a DM file: it holds 10 bytes, the header 18."},
        {"cut.tif", {}, 3, "a TIFF file: it holds 3 bytes, the header 8."},
        {"cut.eer", {}, 1, "an EER file: it holds 1 byte, the header 8."},
        {"cut.txt", {}, 3, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.size) + " bytes");
        std::string const path = folder.path_of(c.name);
        std::vector<char> bytes = tiff_header;
        if (!c.source.empty()) {
            std::ifstream in(c.source, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        bytes.resize(c.size);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::string const outcome = open_outcome(path);
        if (*c.expected == '\0') {
            EXPECT_EQ(outcome.rfind("unsupported_operation_error: ", 0), 0u) << outcome;
        } else {
            EXPECT_EQ(outcome, "image_file_format_error: " + path +
                                   ": image_file_read_format_selector::open: The file is too short for the header of " +
                                   c.expected);
        }
    }
}

}  // namespace
}  // namespace nurvel
