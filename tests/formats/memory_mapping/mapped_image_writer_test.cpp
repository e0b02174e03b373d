#include "formats/memory_mapping/mapped_image_writer.hpp"

#include <gtest/gtest.h>

#include <nurvel/array.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "formats/file_test_support.hpp"
#include "formats/memory_mapping/image_file_mapping.hpp"
#include "support/immutable_file.hpp"
#include "support/log_capture.hpp"
#include "support/replacement_ways.hpp"

namespace nurvel {
namespace {

using file_test::raised;
using file_test::raised_by;

image_file_layout make_layout(std::vector<std::uint64_t> extents, std::uint64_t byte_offset,
                              numerical_type type = numerical_type::float32,
                              byte_order order = byte_order::little_endian) {
    std::vector<std::int64_t> strides(extents.size());
    std::int64_t stride = 1;
    for (std::size_t i = extents.size(); i-- > 0;) {
        strides[i] = stride;
        if (i > 0) stride *= static_cast<std::int64_t>(extents[i]);
    }
    return image_file_layout(image_descriptor(extents, extents.size(), type), std::move(strides), byte_offset, order);
}

image_transfer_plan make_whole_plan(std::vector<std::uint64_t> const& extents) {
    image_transfer_plan plan(image_transfer_shape(extents, extents.size(), extents.size()));
    std::vector<std::uint64_t> const zero(extents.size(), 0);
    plan.add(zero, zero);
    return plan;
}

using mapped_image_writer_test = file_test::temporary_folder_test;

using bytes_t = std::vector<unsigned char>;

bytes_t bytes_of_floats(std::vector<float> const& values) {
    bytes_t bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

TEST_F(mapped_image_writer_test, creates_the_file_at_full_size_with_the_preamble_and_zeros) {
    std::string const path = path_of("new");
    std::vector<unsigned char> const preamble{'H', 'E', 'A', 'D'};
    {
        mapped_image_writer writer(path, make_layout({2, 3}, 8), preamble.data(), preamble.size());
        EXPECT_EQ(writer.get_descriptor().get_extents()[1], 3u);
        // The second row only.
        std::vector<float> const row{1.5f, 2.5f, 3.5f};
        array_descriptor const descriptor =
            make_contiguous_array_descriptor(std::vector<std::uint64_t>{1, 3}, numerical_type::float32);
        image_transfer_plan plan(image_transfer_shape({1, 3}, 2, 2));
        plan.add(std::vector<std::uint64_t>{1, 0}, std::vector<std::uint64_t>{0, 0});
        writer.write(const_array_ref(std::as_bytes(std::span(row)), descriptor), plan);
        writer.flush();
        writer.flush();
    }
    auto const bytes = file_test::read_file(path);
    ASSERT_EQ(bytes.size(), 8u + 24u);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4), preamble);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 4, bytes.begin() + 20), std::vector<unsigned char>(16, 0));
    float values[3];
    std::memcpy(values, bytes.data() + 20, 12);
    EXPECT_EQ(values[0], 1.5f);
    EXPECT_EQ(values[2], 3.5f);
}

// The preamble goes with the first values written and the file gets its size
// from its writes, or at the flush where they leave it short: whatever was
// written, and however the writer ends, the file holds its preamble and is
// full size, with zeros where nothing was written; only a writer destroyed
// with nothing written leaves no file.
TEST_F(mapped_image_writer_test, a_file_gets_its_preamble_and_full_size_whichever_rows_were_written) {
    enum class ending { flush, destruction };
    struct case_t {
        char const* name;
        // The rows written, each by a write of its own, in order; a refused
        // write (a complex array) comes first where asked.
        std::vector<std::uint64_t> rows;
        bool refused_first;
    };
    case_t const cases[] = {
        {"nothing written", {}, false},
        {"the first row only", {0}, false},
        {"the last row only", {2}, false},
        {"the last row, then the first", {2, 0}, false},
        {"a refused write, then the middle row", {1}, true},
    };
    std::vector<unsigned char> const preamble{'H', 'E', 'A', 'D'};
    std::vector<float> const row{1.5f, 2.5f, 3.5f};
    std::vector<float> const complex_row{1, 2, 3, 4, 5, 6};
    array_descriptor const one_row =
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{1, 3}, numerical_type::float32);
    array_descriptor const complex =
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{1, 3}, numerical_type::complex_float32);
    for (case_t const& c : cases) {
        for (ending const end : {ending::flush, ending::destruction}) {
            SCOPED_TRACE(std::string(c.name) + (end == ending::flush ? ", flushed" : ", destroyed"));
            std::string const path = path_of("rows");
            {
                mapped_image_writer writer(path, make_layout({3, 3}, 8), preamble.data(), preamble.size());
                auto const plan_of = [](std::uint64_t at) {
                    image_transfer_plan plan(image_transfer_shape({1, 3}, 2, 2));
                    plan.add(std::vector<std::uint64_t>{at, 0}, std::vector<std::uint64_t>{0, 0});
                    return plan;
                };
                if (c.refused_first) {
                    EXPECT_THROW(writer.write(const_array_ref(std::as_bytes(std::span(complex_row)), complex), plan_of(0)),
                                 unsupported_operation_error);
                }
                for (std::uint64_t const at : c.rows)
                    writer.write(const_array_ref(std::as_bytes(std::span(row)), one_row), plan_of(at));
                if (end == ending::flush) writer.flush();
            }
            bytes_t expected(8 + 36, 0);
            std::copy(preamble.begin(), preamble.end(), expected.begin());
            for (std::uint64_t const at : c.rows) {
                bytes_t const values = bytes_of_floats(row);
                std::copy(values.begin(), values.end(), expected.begin() + static_cast<std::ptrdiff_t>(8 + at * 12));
            }
            // A refused write nobody stood by keeps the writer from putting
            // its file in place as it is destroyed; so does a writer given
            // nothing to write.
            if ((c.refused_first || c.rows.empty()) && end == ending::destruction)
                EXPECT_FALSE(std::filesystem::exists(path));
            else
                EXPECT_EQ(file_test::read_file(path), expected);
            std::filesystem::remove(path);
        }
    }
}

TEST_F(mapped_image_writer_test, writes_big_endian_values_rounded_to_the_files_type) {
    std::string const path = path_of("swapped");
    std::vector<double> const source{1.0 / 3.0, -2.5e10};
    {
        mapped_image_writer writer(path, make_layout({1, 2}, 0, numerical_type::float32, byte_order::big_endian),
                                   nullptr, 0);
        array_descriptor const descriptor =
            make_contiguous_array_descriptor(std::vector<std::uint64_t>{1, 2}, numerical_type::float64);
        writer.write(const_array_ref(std::as_bytes(std::span(source)), descriptor), make_whole_plan({1, 2}));
    }
    auto const bytes = file_test::read_file(path);
    ASSERT_EQ(bytes.size(), 8u);
    for (int i = 0; i < 2; ++i) {
        float const expected = static_cast<float>(source[i]);
        unsigned char word[4];
        std::memcpy(word, &expected, 4);
        EXPECT_EQ((std::vector<unsigned char>{word[3], word[2], word[1], word[0]}),
                  std::vector<unsigned char>(bytes.begin() + 4 * i, bytes.begin() + 4 * i + 4));
    }
}

TEST_F(mapped_image_writer_test, refuses_before_creating_a_file) {
    std::string const path = path_of("refused");
    std::vector<unsigned char> const preamble(9, 1);
    std::uint64_t const large = (std::uint64_t{1} << 31) - 1;
    std::int64_t const int64_max = std::numeric_limits<std::int64_t>::max();
    auto const create = [&](image_file_layout layout, std::uint64_t preamble_length) {
        return [&path, layout, preamble_length, &preamble] {
            mapped_image_writer(path, layout, preamble.data(), preamble_length);
        };
    };
    struct case_t {
        char const* name;
        std::function<void()> call;
        raised expected;
    };
    case_t const cases[] = {
        {"preamble past the values", create(make_layout({2}, 8), 9),
         {"invalid_argument", "mapped_image_writer: The preamble reaches past where the values of the file begin."}},
        // [2^31 - 1]^3 float32 values wrap around 64 bits.
        {"size wraps", create(make_layout({large, large, large}, 1024), 0),
         {"out_of_range", "mapped_image_writer: The file would hold more bytes than can be addressed."}},
        {"offset plus size", create(make_layout({(std::uint64_t{1} << 61) - 1}, 64), 0),
         {"out_of_range", "mapped_image_writer: The file would hold more bytes than can be addressed."}},
        {"strides overflow",
         create(image_file_layout(image_descriptor(std::vector<std::uint64_t>{2, 2}, 2, numerical_type::int8),
                                  {int64_max, 1}, 0, byte_order::little_endian),
                0),
         {"out_of_range", "mapped_image_writer: The file would hold more bytes than can be addressed."}},
        {"negative strides",
         create(image_file_layout(image_descriptor(std::vector<std::uint64_t>{2, 2}, 2, numerical_type::int8), {-2, 1},
                                  4, byte_order::little_endian),
                0),
         {"invalid_argument", "mapped_image_writer: The strides of the layout must be positive."}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(raised_by(c.call), c.expected) << c.name;
        EXPECT_EQ(list_folder(), std::vector<std::string>{}) << c.name;
    }
    EXPECT_EQ(raised_by(create(make_layout({0}, 0), 0)),
              (raised{"image_file_error", path + ": create_image_file: A file of no bytes can not be mapped."}));
    EXPECT_EQ(list_folder(), std::vector<std::string>{});
    // A preamble exactly as long as the offset is accepted.
    EXPECT_EQ(raised_by(create(make_layout({2}, 8), 8)), (raised{"none", ""}));
    std::string const inside_missing = path_of("missing/file");
    EXPECT_EQ(raised_by([&] { mapped_image_writer(inside_missing, make_layout({2}, 0), nullptr, 0); }),
              (raised{"image_file_error",
                      inside_missing + ": create_image_file: The file could not be created: No such file or directory"}));
}

TEST_F(mapped_image_writer_test, refused_writes_change_nothing_and_leave_the_writer_usable) {
    std::string const path = path_of("kept");
    mapped_image_writer writer(path, make_layout({2, 2}, 0), nullptr, 0);
    std::vector<float> const complex_values{1, 2, 3, 4, 5, 6, 7, 8};
    array_descriptor const complex =
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{2, 2}, numerical_type::complex_float32);
    array_descriptor const small =
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{1, 2}, numerical_type::float32);
    EXPECT_EQ(raised_by([&] { writer.write(const_array_ref(std::as_bytes(std::span(complex_values)), complex),
                                           make_whole_plan({2, 2})); }),
              (raised{"unsupported_operation_error",
                      "image_region_transfer: The values of the file can not be converted into the data type asked "
                      "for: The array holds complex_float32 values, which are not converted into a file of real "
                      "float32 values: give complex_float32 or complex_float64 as the file's type, or write the part "
                      "or the magnitude wanted"}));
    EXPECT_EQ(raised_by([&] { writer.write(const_array_ref(std::as_bytes(std::span(complex_values)), small),
                                           make_whole_plan({2, 2})); }),
              (raised{"out_of_range", "image_region_offsets: A region does not fit where it is placed."}));
    EXPECT_EQ(raised_by([&] { writer.write(const_array_ref(), make_whole_plan({2, 2})); }),
              (raised{"invalid_argument", "The array is not initialized."}));
    writer.flush();
    EXPECT_EQ(file_test::read_file(path), std::vector<unsigned char>(16, 0));
    writer.write(const_array_ref(std::as_bytes(std::span(complex_values)), small), make_whole_plan({1, 2}));
    writer.flush();
    auto const bytes = file_test::read_file(path);
    float first;
    std::memcpy(&first, bytes.data(), 4);
    EXPECT_EQ(first, 1.0f);
}

TEST_F(mapped_image_writer_test, the_file_at_the_path_stays_until_the_first_flush_puts_the_new_one_in_place) {
    std::string const path = path_of("image");
    bytes_t const old_bytes(64, 0xab);
    file_test::write_file(path, old_bytes);
    // A reader's mapping holds the old file whatever happens at the path.
    image_file_mapping const old_mapping(path, 0);

    std::vector<float> const values{1, 2, 3, 4};
    array_descriptor const descriptor =
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{2, 2}, numerical_type::float32);
    mapped_image_writer writer(path, make_layout({2, 2}, 0), nullptr, 0);
    writer.write(const_array_ref(std::as_bytes(std::span(values)), descriptor), make_whole_plan({2, 2}));
    EXPECT_EQ(file_test::read_file(path), old_bytes);
    // Beside it, the new file's hidden name where it has one.
    EXPECT_EQ(list_folder().size(), testing::offers_unnamed_files(folder_.string()) ? 1u : 2u);

    writer.flush();
    EXPECT_EQ(file_test::read_file(path), bytes_of_floats(values));
    EXPECT_EQ(list_folder(), std::vector<std::string>{"image"});
    EXPECT_EQ(bytes_t(reinterpret_cast<unsigned char const*>(old_mapping.get_data()),
                      reinterpret_cast<unsigned char const*>(old_mapping.get_data()) + old_mapping.get_size()),
              old_bytes);

    // In place, the file is written where it stands.
    std::vector<float> const more{5, 6, 7, 8};
    writer.write(const_array_ref(std::as_bytes(std::span(more)), descriptor), make_whole_plan({2, 2}));
    writer.flush();
    EXPECT_EQ(file_test::read_file(path), bytes_of_floats(more));
}

// Put in place, the writer holds no descriptor of its file: a later write
// opens the path again, and refuses what another party put there since.
TEST_F(mapped_image_writer_test, a_write_after_the_file_was_put_in_place_refuses_a_file_put_there_since) {
    std::string const path = path_of("image");
    std::vector<float> const values{1, 2, 3, 4};
    array_descriptor const descriptor =
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{2, 2}, numerical_type::float32);
    mapped_image_writer writer(path, make_layout({2, 2}, 0), nullptr, 0);
    writer.write(const_array_ref(std::as_bytes(std::span(values)), descriptor), make_whole_plan({2, 2}));
    writer.flush();
    std::string const other = path_of("other");
    bytes_t const other_bytes(16, 0x77);
    file_test::write_file(other, other_bytes);
    std::filesystem::rename(other, path);
    EXPECT_EQ(raised_by([&] {
                  writer.write(const_array_ref(std::as_bytes(std::span(values)), descriptor), make_whole_plan({2, 2}));
              }).type,
              "image_file_error");
    EXPECT_EQ(file_test::read_file(path), other_bytes);
}

// Values written where the file stands, after a flush put it in place, are
// asked of a file system that tells of a write error only at close (as
// FUSE does) or at sync (as NFS does) as the first ones were: the next
// flush raises the error with the path and the system's reason, as does
// every flush after it, rather than returning as if the file held them; a
// writer let go unflushed logs it, as a failed final flush.
TEST_F(mapped_image_writer_test, a_write_error_told_late_of_values_written_in_place_fails_the_next_flush) {
    std::vector<float> const values{1, 2, 3, 4};
    array_descriptor const descriptor =
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{2, 2}, numerical_type::float32);
    for (testing::late_write_error_case const& t : testing::late_write_error_cases) {
        for (bool const flushed : {true, false}) {
            SCOPED_TRACE(std::string(t.name) + (flushed ? ", flushed" : ", let go"));
            std::string const path = path_of("image");
            std::string const expected = path +
                                         ": mapped_image_writer: The values of the file could not all be written: " +
                                         std::strerror(t.error);
            testing::way_file_system calls;
            calls.file_system_type = t.file_system_type;
            log_capture const capture;
            {
                mapped_image_writer writer(path, make_layout({2, 2}, 0), nullptr, 0,
                                           image_file_value_writer::default_buffer_bytes, nullptr, calls);
                writer.write(const_array_ref(std::as_bytes(std::span(values)), descriptor), make_whole_plan({2, 2}));
                writer.flush();
                calls.error_at_close = t.error_at_close;
                calls.error_at_sync = t.error_at_sync;
                writer.write(const_array_ref(std::as_bytes(std::span(values)), descriptor), make_whole_plan({2, 2}));
                if (flushed) {
                    EXPECT_EQ(raised_by([&] { writer.flush(); }), (raised{"image_file_error", expected}));
                    EXPECT_EQ(raised_by([&] { writer.flush(); }), (raised{"image_file_error", expected}));
                }
            }
            std::vector<std::string> const lines = capture.get_lines();
            if (flushed) {
                EXPECT_EQ(lines, std::vector<std::string>{});
            } else {
                EXPECT_EQ(lines, std::vector<std::string>{"error|mapped_image_writer.cpp|~mapped_image_writer|Failed "
                                                          "to flush an image file while closing it: " +
                                                          expected});
            }
        }
    }
}

TEST_F(mapped_image_writer_test, a_write_that_failed_since_the_last_flush_keeps_the_old_file_at_destruction) {
    std::vector<float> const values{1, 2, 3, 4};
    array_descriptor const descriptor =
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{2, 2}, numerical_type::float32);
    array_descriptor const complex =
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{1, 2}, numerical_type::complex_float32);
    bytes_t const old_bytes(16, 0x55);
    bytes_t const written = bytes_of_floats(values);
    bytes_t const zeros(16, 0);
    // Steps: w writes the values, f is a refused write, s a flush.
    struct case_t {
        char const* steps;
        bytes_t const* expected;
    };
    case_t const cases[] = {
        {"", &old_bytes},   {"w", &written},    {"f", &old_bytes},  {"wf", &old_bytes},
        {"fw", &old_bytes}, {"fs", &zeros},     {"wfs", &written},  {"wsf", &written},
    };
    for (auto const& c : cases) {
        std::string const path = path_of("image");
        file_test::write_file(path, old_bytes);
        {
            mapped_image_writer writer(path, make_layout({2, 2}, 0), nullptr, 0);
            for (char const* step = c.steps; *step != 0; ++step) {
                if (*step == 'w')
                    writer.write(const_array_ref(std::as_bytes(std::span(values)), descriptor), make_whole_plan({2, 2}));
                if (*step == 'f') {
                    EXPECT_THROW(writer.write(const_array_ref(std::as_bytes(std::span(values)), complex),
                                              make_whole_plan({1, 2})),
                                 unsupported_operation_error);
                }
                if (*step == 's') writer.flush();
            }
        }
        EXPECT_EQ(file_test::read_file(path), *c.expected) << c.steps;
        EXPECT_EQ(list_folder(), std::vector<std::string>{"image"}) << c.steps;
    }
}

TEST_F(mapped_image_writer_test, a_failed_flush_while_closing_is_logged_once_and_not_raised) {
    std::string const folder = path_of("gone");
    std::filesystem::create_directory(folder);
    std::string const path = folder + "/unflushable";
    log_capture const capture;
    std::string expected;
    {
        mapped_image_writer writer(path, make_layout({4}, 0), nullptr, 0);
        std::vector<float> const values{1, 2, 3, 4};
        array_descriptor const descriptor =
            make_contiguous_array_descriptor(std::vector<std::uint64_t>{4}, numerical_type::float32);
        writer.write(const_array_ref(std::as_bytes(std::span(values)), descriptor), make_whole_plan({4}));
        // With its folder gone, the file has nowhere to be put in place.
        std::filesystem::remove_all(folder);
        // Never flushed by the caller: the destructor's flush is the first
        // to fail, and nobody else is told.
        expected = path + ": mapped_image_writer: The file could not be put in place: " + std::strerror(ENOENT);
    }
    auto const lines = capture.get_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error|mapped_image_writer.cpp|~mapped_image_writer|Failed to flush an image file while "
                        "closing it: " + expected);
}

TEST_F(mapped_image_writer_test, a_file_that_could_not_be_put_in_place_is_neither_put_there_nor_logged_at_destruction) {
    std::string const path = path_of("image");
    bytes_t const old_bytes{1, 2, 3};
    testing::for_each_offered_replacement_way(folder_.string(), [&](testing::way_file_system& calls) {
        file_test::write_file(path, old_bytes);
        log_capture const capture;
        {
            mapped_image_writer writer(path, make_layout({4}, 0), nullptr, 0, image_file_value_writer::default_buffer_bytes,
                                       nullptr, calls);
            // An immutable file is not renamed over: the cause is gone by
            // the time the writer is destroyed.
            testing::immutable_file const guard(path);
            if (!guard.is_set()) GTEST_SKIP() << "files can't be made immutable here";
            EXPECT_EQ(raised_by([&] { writer.flush(); }),
                      (raised{"image_file_error",
                              path + ": mapped_image_writer: The file could not be put in place: " +
                                  std::generic_category().message(EPERM)}));
        }
        EXPECT_EQ(capture.get_lines(), std::vector<std::string>{});
        EXPECT_EQ(file_test::read_file(path), old_bytes);
        EXPECT_EQ(list_folder(), std::vector<std::string>{"image"});
    });
}

}  // namespace
}  // namespace nurvel
