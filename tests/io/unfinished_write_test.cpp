// A writer of the builtin formats let go before its file is whole (nothing
// written, or 2 of a stack's 5 images), as a job that fails or is cancelled
// lets it go: over a file that exists, the old file stays byte for byte with
// nothing beside it; to a free path, what was written is put there, and
// nothing where nothing was; either way a warning names the path and what
// is missing, whether an exception unwinds through the destruction or not.
// An explicit flush and close put in place what was written.

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/file_test_support.hpp"
#include "support/log_capture.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;
using bytes_t = std::vector<unsigned char>;
constexpr auto own_type = static_cast<numerical_type>(-1);
extents_t const stack_extents{5, 16, 16};
constexpr std::uint64_t image_values = 16 * 16;

using file_test::make_float_stack;

std::vector<float> floats_of(array const& values) {
    std::uint64_t count = 1;
    for (std::uint64_t const extent : values.get_descriptor().get_extents()) count *= extent;
    auto const* const data = reinterpret_cast<float const*>(values.get_data());
    return {data, data + count};
}

struct format_case {
    char const* name;
    char const* extension;
    // Whether a file of pages missing keeps only the pages written (TIFF),
    // rather than its full size with zeros for them (MRC).
    bool keeps_pages_written;
};
constexpr format_case formats[] = {{"MRC", ".mrcs", false}, {"TIFF", ".tif", true}};

// How the user's sequence lets the writer go.
enum class ending {
    provider_destruction,
    provider_destruction_while_unwinding,
    selector_writer_dropped,
    flush_and_close,
};
struct ending_case {
    char const* name;
    ending how;
};
constexpr ending_case endings[] = {
    {"the provider destroyed", ending::provider_destruction},
    {"the provider destroyed while an exception unwinds", ending::provider_destruction_while_unwinding},
    {"the write selector's writer dropped", ending::selector_writer_dropped},
    {"the writer's flush and the provider's close", ending::flush_and_close},
};

using file_test::read_file;

// Writes the region of the file of the shape's extents at the offset from
// the same place of the array.
void write_region(image_writer& writer, array const& values, extents_t const& shape, extents_t const& offset) {
    image_transfer_plan plan(image_transfer_shape(shape, 3, 3));
    plan.add(offset, offset);
    writer.write(const_array_ref(values), plan);
}

class unfinished_write_test : public file_test::temporary_folder_test {
protected:
    unfinished_write_test()
        : reading_(std::make_shared<image_file_read_format_selector>()),
          writing_(std::make_shared<image_file_write_format_selector>()) {
        reading_->register_builtin_formats();
        writing_->register_builtin_formats();
    }

    // Writes the first images of the stack through a writer that the
    // sequence then lets go as it says.
    void write_images(std::string const& path, std::uint64_t images, ending how) {
        array const stack = make_float_stack(stack_extents, 2);
        image_descriptor const descriptor(stack_extents, 2, numerical_type::float32);
        auto const write_to = [&](image_writer& writer) {
            if (images != 0) write_region(writer, stack, {images, 16, 16}, {0, 0, 0});
        };
        if (how == ending::selector_writer_dropped) {
            write_to(*writing_->open(path, descriptor, image_metadata()));
            return;
        }
        try {
            auto const provider = std::make_shared<file_image_writer_provider>(writing_);
            provider->declare(path, descriptor, image_metadata());
            std::shared_ptr<image_writer> const writer = provider->acquire(path);
            write_to(*writer);
            if (how == ending::flush_and_close) {
                writer->flush();
                provider->close(path);
            }
            if (how == ending::provider_destruction_while_unwinding) throw std::runtime_error("the job failed");
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "the job failed");
        }
    }

    std::shared_ptr<image_file_read_format_selector> reading_;
    std::shared_ptr<image_file_write_format_selector> writing_;
};

TEST_F(unfinished_write_test, an_unfinished_file_never_replaces_an_old_one_unless_flushed_and_warns_with_the_path) {
    array const old_stack = make_float_stack({3, 8, 8}, 1);
    std::vector<float> const new_values = floats_of(make_float_stack(stack_extents, 2));
    for (format_case const& format : formats) {
        for (bool const old_file : {true, false}) {
            for (std::uint64_t const images : {0u, 2u}) {
                for (ending_case const& end : endings) {
                    SCOPED_TRACE(std::string(format.name) + (old_file ? " over a file" : " to a free path") + ", " +
                                 std::to_string(images) + " of 5 images written, then " + end.name);
                    std::string const name = std::string("stack") + format.extension;
                    std::string const path = path_of(name);
                    if (old_file) write_stack(old_stack, path, *writing_, own_type, image_metadata());
                    bytes_t const old_bytes = read_file(path);
                    log_capture const capture;
                    write_images(path, images, end.how);

                    bool const explicit_end = end.how == ending::flush_and_close;
                    // An MRC file's flush puts it in place, zeros and all; a
                    // TIFF file of no page is no file.
                    bool const put = images != 0 ? explicit_end || !old_file
                                                 : explicit_end && !format.keeps_pages_written;
                    std::vector<std::string> const lines = capture.get_lines();
                    bool const warned = !(explicit_end && !format.keeps_pages_written);
                    EXPECT_EQ(lines.size(), warned ? 1u : 0u);
                    if (warned && !lines.empty()) {
                        EXPECT_EQ(lines[0].rfind("warning|", 0), 0u) << lines[0];
                        EXPECT_NE(lines[0].find(" is closed with " + std::to_string(images) + " of its 5 "),
                                  std::string::npos)
                            << lines[0];
                        EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
                    }
                    if (!put) {
                        EXPECT_EQ(read_file(path), old_bytes);
                        EXPECT_EQ(list_folder(),
                                  old_file ? std::vector<std::string>{name} : std::vector<std::string>{});
                    } else {
                        EXPECT_EQ(list_folder(), std::vector<std::string>{name});
                        file_image_reader_provider direct(reading_);
                        std::vector<float> const values = floats_of(read(path, direct, own_type));
                        std::vector<float> expected(new_values.begin(),
                                                    new_values.begin() + static_cast<std::ptrdiff_t>(images * image_values));
                        if (!format.keeps_pages_written) expected.resize(5 * image_values, 0.0f);
                        EXPECT_EQ(values, expected);
                    }
                    std::filesystem::remove(path);
                }
            }
        }
    }
}

// A region of the second image of a 2-image stack: rows and columns from,
// and how many.
struct band {
    std::uint64_t row, rows, column, columns;
};
struct coverage_case {
    char const* name;
    std::vector<band> bands;
    bool whole;
};

// Image 0 is written whole, image 1 in the bands given: an image is whole
// only where its bands cover every value, whatever was written twice.
TEST_F(unfinished_write_test, an_image_counts_as_whole_only_where_its_regions_cover_every_value) {
    extents_t const extents{2, 16, 16};
    coverage_case const cases[] = {
        {"the top half twice", {{0, 8, 0, 16}, {0, 8, 0, 16}}, false},
        {"the left half twice", {{0, 16, 0, 8}, {0, 16, 0, 8}}, false},
        {"all rows but the last, one twice", {{0, 8, 0, 16}, {4, 4, 0, 16}, {8, 7, 0, 16}}, false},
        {"four bands of rows, each once", {{0, 4, 0, 16}, {4, 4, 0, 16}, {8, 4, 0, 16}, {12, 4, 0, 16}}, true},
        {"two overlapping bands of rows", {{0, 10, 0, 16}, {6, 10, 0, 16}}, true},
        {"the left and the right half", {{0, 16, 0, 8}, {0, 16, 8, 8}}, true},
        {"four quarters, one twice", {{0, 8, 0, 8}, {0, 8, 8, 8}, {0, 8, 0, 8}, {8, 8, 0, 8}, {8, 8, 8, 8}}, true},
    };
    array const old_stack = make_float_stack({3, 8, 8}, 1);
    array const stack = make_float_stack(extents, 2);
    std::string const name = "stack.mrcs";
    std::string const path = path_of(name);
    for (coverage_case const& coverage : cases) {
        for (bool const unwinding : {false, true}) {
            SCOPED_TRACE(std::string("image 1 written as ") + coverage.name + (unwinding ? ", while unwinding" : ""));
            write_stack(old_stack, path, *writing_, own_type, image_metadata());
            bytes_t const old_bytes = read_file(path);
            log_capture const capture;
            try {
                auto const provider = std::make_shared<file_image_writer_provider>(writing_);
                provider->declare(path, image_descriptor(extents, 2, numerical_type::float32), image_metadata());
                std::shared_ptr<image_writer> const writer = provider->acquire(path);
                write_region(*writer, stack, {1, 16, 16}, {0, 0, 0});
                for (band const& part : coverage.bands)
                    write_region(*writer, stack, {part.rows, part.columns}, {1, part.row, part.column});
                if (unwinding) throw std::runtime_error("the job failed");
            } catch (std::runtime_error const& error) {
                EXPECT_STREQ(error.what(), "the job failed");
            }
            std::vector<std::string> const lines = capture.get_lines();
            EXPECT_EQ(list_folder(), std::vector<std::string>{name});
            if (coverage.whole) {
                EXPECT_EQ(lines, std::vector<std::string>{});
                file_image_reader_provider direct(reading_);
                EXPECT_EQ(floats_of(read(path, direct, own_type)), floats_of(stack));
            } else {
                EXPECT_EQ(read_file(path), old_bytes);
                EXPECT_EQ(lines.size(), 1u);
                if (!lines.empty()) {
                    EXPECT_EQ(lines[0].rfind("warning|", 0), 0u) << lines[0];
                    EXPECT_NE(lines[0].find(" is closed with 1 of its 2 images"), std::string::npos) << lines[0];
                    EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
                }
            }
            std::filesystem::remove(path);
        }
    }
}

// A whole stack written, then one write refused (complex values into a file
// of floats) and caught, then the provider destroyed without a flush: the
// refusal keeps the old file, and a free path empty, and a warning says so,
// naming the path as a terminal shows it.
TEST_F(unfinished_write_test, a_write_refused_since_the_last_flush_keeps_the_old_file_and_warns_with_the_path) {
    array const old_stack = make_float_stack({3, 8, 8}, 1);
    array const stack = make_float_stack(stack_extents, 2);
    array const complex_values =
        make_array(make_contiguous_array_descriptor(extents_t{1, 16, 16}, numerical_type::complex_float32));
    for (format_case const& format : formats) {
        for (bool const old_file : {true, false}) {
            SCOPED_TRACE(std::string(format.name) + (old_file ? " over a file" : " to a free path"));
            // A name read from a line that ended in "\r\n".
            std::string const name = std::string("stack\r") + format.extension;
            std::string const path = path_of(name);
            if (old_file) write_stack(old_stack, path, *writing_, own_type, image_metadata());
            bytes_t const old_bytes = old_file ? read_file(path) : bytes_t{};
            log_capture const capture;
            {
                auto const provider = std::make_shared<file_image_writer_provider>(writing_);
                provider->declare(path, image_descriptor(stack_extents, 2, numerical_type::float32), image_metadata());
                std::shared_ptr<image_writer> const writer = provider->acquire(path);
                write_region(*writer, stack, {5, 16, 16}, {0, 0, 0});
                EXPECT_ANY_THROW(write_region(*writer, complex_values, {1, 16, 16}, {0, 0, 0}));
            }
            EXPECT_EQ(list_folder(), old_file ? std::vector<std::string>{name} : std::vector<std::string>{});
            if (old_file) {
                EXPECT_EQ(read_file(path), old_bytes);
            }
            std::vector<std::string> const lines = capture.get_lines();
            EXPECT_EQ(lines.size(), 1u);
            if (!lines.empty()) {
                EXPECT_EQ(lines[0].rfind("warning|", 0), 0u) << lines[0];
                EXPECT_NE(lines[0].find("a write was refused since the last flush"), std::string::npos) << lines[0];
                std::string const shown = path.substr(0, path.size() - name.size()) + "stack\\r" + format.extension;
                EXPECT_NE(lines[0].find(shown), std::string::npos) << lines[0];
                EXPECT_EQ(lines[0].find('\r'), std::string::npos) << lines[0];
            }
            std::filesystem::remove(path);
        }
    }
}

}  // namespace
}  // namespace nurvel
