/*
 * Reads and writes small files of a raw test format through the free functions of the image
 * interface, and compares values, extents and whole refusal messages. The fixture writes files
 * whose values equal their element indices, so a value read back tells where in the file it came
 * from. The plan that turns a location into a region of the file is tested by itself first,
 * without a file. The last test replaces the raw format with scripted doubles that record into a
 * log owned by the test, which shows when a writer is flushed and when it is released.
 */
#include <nurvel/caching_image_reader_provider.hpp>
#include <nurvel/exceptions.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/image_io.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "io/image_location_plan.hpp"
#include "support/message_of.hpp"
#include "support/raw_test_format.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;
// Asks a read or a write to keep the type of its source: a uint16 file reads back as uint16 and a
// float32 array is written as float32.
constexpr numerical_type own_type = static_cast<numerical_type>(-1);

// Copies a span into a vector because std::span has no operator==, while vectors compare by length
// and then by element.
template <typename T>
extents_t to_vector(std::span<T const> values) {
    return {values.begin(), values.end()};
}

using testing::message_of;

// T has to be the array's own element type, as the bytes are copied without conversion, and the
// elements have to be contiguous. A caller that wants another type lets read convert first and
// then asks for that type here.
template <typename T>
std::vector<T> values_of(array const& source) {
    std::uint64_t count = 1;
    for (std::uint64_t const extent : source.get_descriptor().get_extents()) count *= extent;
    std::vector<T> values(count);
    std::memcpy(values.data(), source.get_data(), count * sizeof(T));
    return values;
}

TEST(make_location_plan, names_the_whole_file_or_the_image_at_the_index) {
    struct case_ {
        extents_t extents;
        std::uint64_t core_rank;
        std::uint64_t index;
        extents_t region;
        std::uint64_t array_rank;
        extents_t file_offset;
    };
    // A value apart from the real indices, since 0 already names the first image. For a stack the
    // two differ: the whole of {10, 64, 32} keeps rank 3, while an index drops the leading extent.
    std::uint64_t const whole = image_location::no_stack_index;
    // An index goes into the first file offset, and the region keeps the last core_rank extents:
    // index 3 of {10, 64, 32} gives {64, 32} at {3, 0, 0}. The same holds where there is no stack
    // axis: index 2 of the single line {7} gives a region of 7 at offset 2, which reaches past the
    // file, so a bounds check made later can refuse it.
    case_ const cases[] = {
        {{10, 64, 32}, 2, whole, {10, 64, 32}, 3, {0, 0, 0}},
        {{10, 64, 32}, 2, 3, {64, 32}, 2, {3, 0, 0}},
        // The index is not checked against the stack here.
        {{10, 64, 32}, 2, 10, {64, 32}, 2, {10, 0, 0}},
        {{64, 32}, 2, 0, {64, 32}, 2, {0, 0}},
        {{64, 32}, 2, whole, {64, 32}, 2, {0, 0}},
        {{5, 4, 3, 2}, 3, 4, {4, 3, 2}, 3, {4, 0, 0, 0}},
        {{7}, 1, 2, {7}, 1, {2}},
    };
    for (case_ const& c : cases) {
        image_descriptor const descriptor(c.extents, c.core_rank, numerical_type::uint8);
        image_transfer_plan const plan = make_location_plan(descriptor, image_location("key", c.index));
        EXPECT_EQ(to_vector(plan.get_shape().get_extents()), c.region);
        EXPECT_EQ(plan.get_shape().get_file_rank(), c.extents.size());
        EXPECT_EQ(plan.get_shape().get_array_rank(), c.array_rank);
        // Stops here if the count is wrong, because the two checks below ask for the offsets of
        // region 0.
        ASSERT_EQ(plan.get_region_count(), 1u);
        EXPECT_EQ(to_vector(plan.get_file_offset(0)), c.file_offset);
        EXPECT_EQ(to_vector(plan.get_array_offset(0)), extents_t(c.array_rank, 0));
    }
}

class image_io_test : public ::testing::Test {
protected:
    // A uint16 stack whose every value is its own element index.
    std::string make_stack(char const* name, extents_t const& extents, std::uint64_t core_rank) {
        std::uint64_t count = 1;
        for (std::uint64_t const extent : extents) count *= extent;
        std::vector<std::uint16_t> values(count);
        // The cast wraps from 65536 on. The largest stack made here has 10 * 64 * 32 = 20480
        // elements, so its values are all different.
        for (std::uint64_t i = 0; i < count; ++i) values[i] = static_cast<std::uint16_t>(i);
        std::string const path = folder_.path_of(name);
        // The file comes from the test helper and not from the library's write functions, so a
        // fault in writing can not hide one in reading.
        testing::write_raw_test_file(path, image_descriptor(extents, core_rank, numerical_type::uint16),
                                     std::as_bytes(std::span(values)));
        return path;
    }

    // Declared first and so destroyed last: the provider and the selector are gone before the
    // folder is.
    testing::temporary_directory folder_;
    file_image_reader_provider provider_{testing::make_raw_test_read_selector()};
    std::shared_ptr<image_file_write_format_selector const> write_selector_ = testing::make_raw_test_write_selector();
};

TEST_F(image_io_test, reads_a_whole_stack_or_one_image_of_it) {
    std::string const path = make_stack("stack.bin", {10, 64, 32}, 2);

    array const whole = read(path, provider_, own_type);
    EXPECT_EQ(whole.get_descriptor().get_data_type(), numerical_type::uint16);
    EXPECT_EQ(to_vector(whole.get_descriptor().get_extents()), (extents_t{10, 64, 32}));
    std::vector<std::uint16_t> const all = values_of<std::uint16_t>(whole);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<std::uint16_t>(i)) << i;

    // Index 3 starts at element 3 * 64 * 32 = 6144, so the image holds 6144 to 8191. Asking for
    // float32 makes the same read convert from the file's uint16; these whole numbers are exact in
    // a float.
    array const fourth = read(image_location(path, 3), provider_, numerical_type::float32);
    EXPECT_EQ(fourth.get_descriptor().get_data_type(), numerical_type::float32);
    EXPECT_EQ(to_vector(fourth.get_descriptor().get_extents()), (extents_t{64, 32}));
    std::vector<float> const image = values_of<float>(fourth);
    for (std::size_t i = 0; i < image.size(); ++i)
        ASSERT_EQ(image[i], static_cast<float>(static_cast<std::uint16_t>(3 * 64 * 32 + i))) << i;

    // The first index past the end. The message has to give the range in both counts, from 1 as in
    // the text form and from 0 as in the index.
    EXPECT_EQ(message_of<std::out_of_range>([&] { read(image_location(path, 10), provider_, own_type); }),
              path + ": image_region_offsets: A region does not fit where it is placed: The file holds 10 images, "
                     "1@ to 10@ (indices 0 to 9), and 11@" + path + " (index 10) was asked for.");

    image_descriptor const descriptor = query_descriptor(provider_, path);
    EXPECT_EQ(to_vector(descriptor.get_extents()), (extents_t{10, 64, 32}));
    EXPECT_EQ(descriptor.get_core_rank(), 2u);
    EXPECT_EQ(descriptor.get_data_type(), numerical_type::uint16);
}

TEST_F(image_io_test, index_0_of_a_single_image_is_the_image) {
    // Rank and core rank are both 2, so there is no stack axis. Index 0 still names the image and
    // index 1 is out of range, as for a stack of one.
    std::string const path = make_stack("single.bin", {64, 32}, 2);
    array const image = read(image_location(path, 0), provider_, own_type);
    EXPECT_EQ(to_vector(image.get_descriptor().get_extents()), (extents_t{64, 32}));
    EXPECT_EQ(values_of<std::uint16_t>(image)[64 * 32 - 1], static_cast<std::uint16_t>(64 * 32 - 1));
    EXPECT_THROW(read(image_location(path, 1), provider_, own_type), std::out_of_range);
}

TEST_F(image_io_test, reads_into_a_caller_array_of_exactly_the_named_extents) {
    std::string const path = make_stack("one.bin", {1, 4, 3}, 2);

    // The file's values are 0 to 11, so -7 marks an element that no read has touched.
    std::vector<std::int32_t> memory(12, -7);
    // Has the same 12 elements as the file, but the whole file is 1 by 4 by 3. A leading extent of
    // 1 is not dropped to make the two match.
    array_descriptor const flat = make_contiguous_array_descriptor(extents_t{4, 3}, numerical_type::int32);
    array_ref const flat_view(std::as_writable_bytes(std::span(memory)), flat);
    image_location const whole(path, image_location::no_stack_index);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { read(flat_view, whole, provider_); }),
              path +
                  ": read: The extents of the array are not those of what the location names: The array's extents "
                  "are 4 by 3, and " +
                  path + " names 1 by 4 by 3.");
    // The extents are compared before anything is transferred, so a refused read leaves the
    // caller's memory as it was.
    EXPECT_EQ(memory, std::vector<std::int32_t>(12, -7));

    // The image of index 0 has those extents; the caller's array may lie
    // transposed in its memory.
    array_descriptor const transposed(extents_t{4, 3}, {1, 4}, 0, numerical_type::int32);
    // The strides {1, 4} count elements and put neighbouring rows next to each other. Row 2,
    // column 1 is value 2 * 3 + 1 = 7 in the file and lands at memory[2 + 4 * 1], which is
    // memory[6].
    read(array_ref(std::as_writable_bytes(std::span(memory)), transposed), image_location(path, 0), provider_);
    for (std::int32_t row = 0; row < 4; ++row)
        for (std::int32_t column = 0; column < 3; ++column)
            EXPECT_EQ(memory[static_cast<std::size_t>(row + 4 * column)], row * 3 + column);
}

// Answers null, as a provider may (a caching provider caches that answer).
class null_provider final : public image_reader_provider {
public:
    std::shared_ptr<image_reader> acquire(std::string const&) override { return nullptr; }
};

TEST_F(image_io_test, refuses_a_provider_that_hands_out_no_reader) {
    // With the cache in between, the null answer has to pass through it and be refused by the
    // functions that use the provider, on the first request and on the repeated ones for the same
    // path.
    caching_image_reader_provider provider(std::make_shared<null_provider>(), 2);
    std::string const path = folder_.path_of("any.bin");
    std::string const read_message = path + ": read: The provider handed out no reader.";
    EXPECT_EQ(message_of<std::invalid_argument>([&] { read(path, provider, own_type); }), read_message);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { read(image_location(path, 2), provider, own_type); }),
              read_message);
    // The array is valid, with more memory than its 4 elements need, so the missing reader is the
    // one reason left for a refusal.
    std::vector<std::byte> memory(64);
    array_descriptor const layout = make_contiguous_array_descriptor(extents_t{4}, numerical_type::uint8);
    array_ref const view(memory, layout);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { read(view, image_location(path, 0), provider); }),
              read_message);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { query_descriptor(provider, path); }),
              path + ": query_descriptor: The provider handed out no reader.");
}

TEST_F(image_io_test, refuses_arrays_that_do_not_fit_before_creating_a_file) {
    std::vector<float> const values(20, 1.0f);
    array_descriptor const four_by_five = make_contiguous_array_descriptor(extents_t{4, 5}, numerical_type::float32);
    const_array_ref const source(std::as_bytes(std::span(values)), four_by_five);
    array_descriptor const line = make_contiguous_array_descriptor(extents_t{20}, numerical_type::float32);
    const_array_ref const one_dimensional(std::as_bytes(std::span(values)), line);
    std::string const path = folder_.path_of("refused.rawtest");

    // Both sets of extents follow.
    std::pair<extents_t, char const*> const cases[] = {{{5, 4}, "5 by 4"}, {{4, 5, 1}, "4 by 5 by 1"}, {{4}, "4"}};
    // The first two cases have the 20 elements of the array, so a comparison of element counts
    // would let them through. The extents have to agree in number and in order.
    for (auto const& [extents, text] : cases) {
        image_descriptor const descriptor(extents, 1, numerical_type::float32);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { write(source, path, *write_selector_, descriptor, {}); }),
                  path +
                      ": write: The extents of the array are not those of the descriptor: The array's extents are "
                      "4 by 5, and the descriptor's " +
                      text + ".");
    }
    // These two refusals concern the array alone, and their messages carry no path. An array
    // without extents has no image to describe, and one of a single extent leaves nothing for each
    // image once the stack axis is taken.
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { write_single(const_array_ref(), path, *write_selector_, own_type, {}); }),
              "write_single: The array has no extents.");
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { write_stack(one_dimensional, path, *write_selector_, own_type, {}); }),
              "write_stack: The array needs a leading extent to stack along and at least one more for each image or "
              "volume.");
    // One check serves all the refusals above, as they share the path: had any of them created the
    // file first, it would be found here.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(image_io_test, write_single_and_write_stack_derive_the_descriptor_from_the_array) {
    std::vector<float> values(64 * 32);
    // The fraction 0.75 is exact in a float and tells truncation from rounding. The remainder
    // keeps the values below 1000, well within int16, for the converted case.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000) + 0.75f;
    array_descriptor const layout = make_contiguous_array_descriptor(extents_t{64, 32}, numerical_type::float32);
    const_array_ref const source(std::as_bytes(std::span(values)), layout);

    struct case_ {
        char const* name;
        bool stack;
        numerical_type type;
        std::uint64_t core_rank;
        numerical_type file_type;
    };
    case_ const cases[] = {
        {"single.rawtest", false, own_type, 2, numerical_type::float32},
        {"stack.rawtest", true, own_type, 1, numerical_type::float32},
        {"converted.rawtest", false, numerical_type::int16, 2, numerical_type::int16},
    };
    for (case_ const& c : cases) {
        std::string const path = folder_.path_of(c.name);
        if (c.stack)
            write_stack(source, path, *write_selector_, c.type, {});
        else
            write_single(source, path, *write_selector_, c.type, {});
        // The same 64 by 32 array gives core rank 2 when written as a single image and core rank 1
        // when written as a stack of 64 lines. The extents are the same either way, so the core
        // rank is what tells the two apart.
        image_descriptor const written = query_descriptor(provider_, path);
        EXPECT_EQ(to_vector(written.get_extents()), (extents_t{64, 32})) << c.name;
        EXPECT_EQ(written.get_core_rank(), c.core_rank) << c.name;
        EXPECT_EQ(written.get_data_type(), c.file_type) << c.name;

        std::vector<float> const back = values_of<float>(read(path, provider_, numerical_type::float32));
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Conversion to int16 drops the fraction: 999.75 is stored as 999 and reads back as
            // 999.0f.
            float const expected = c.file_type == numerical_type::int16 ? static_cast<float>(i % 1000) : values[i];
            ASSERT_EQ(back[i], expected) << c.name << " " << i;
        }
    }
}

// Filled in by the format and its writer through references, so it has to outlive both.
struct writer_log {
    int writes = 0;
    int flushes = 0;
    // Weak, so that the log does not keep the writer alive itself; the test can then see whether
    // write let go of it.
    std::weak_ptr<image_writer> last;
};

class scripted_writer final : public image_writer {
public:
    scripted_writer(writer_log& log, bool failing) : log_(log), failing_(failing) {}
    image_descriptor const& get_descriptor() override { return descriptor_; }
    void write(const_array_ref, image_transfer_plan const&) override {
        // Counted before the throw, so a failed write shows as one write in the log.
        ++log_.writes;
        if (failing_) throw image_file_error("write failed");
    }
    void flush() override { ++log_.flushes; }

private:
    writer_log& log_;
    bool failing_;
    // A fixed answer that does not follow the descriptor given to open; the cases below pass with
    // it.
    image_descriptor descriptor_{extents_t{1}, 1, numerical_type::uint8};
};

class scripted_write_format final : public image_file_write_format {
public:
    enum class behaviour { create, fail_writes, answer_null };
    scripted_write_format(writer_log& log, behaviour mode) : log_(log), mode_(mode) {}
    std::string get_name() override { return "SCRIPTED"; }
    // A suitability of 0 is enough to be chosen when no other format is registered: the cases
    // below all reach open.
    int get_suitability(image_file_probe const&) override { return 0; }
    std::shared_ptr<image_writer> open(image_file_probe const&, image_descriptor const&,
                                       image_metadata const&) override {
        // Returns before the log is touched, so last stays empty, and an empty weak_ptr counts as
        // expired in the check that closes each case.
        if (mode_ == behaviour::answer_null) return nullptr;
        auto writer = std::make_shared<scripted_writer>(log_, mode_ == behaviour::fail_writes);
        log_.last = writer;
        return writer;
    }

private:
    writer_log& log_;
    behaviour mode_;
};

TEST_F(image_io_test, write_flushes_once_after_a_write_and_never_after_a_failed_one) {
    std::vector<std::uint8_t> const values(3, 1);
    array_descriptor const layout = make_contiguous_array_descriptor(extents_t{3}, numerical_type::uint8);
    const_array_ref const source(std::as_bytes(std::span(values)), layout);
    image_descriptor const descriptor(extents_t{3}, 1, numerical_type::uint8);

    struct case_ {
        scripted_write_format::behaviour mode;
        int writes;
        int flushes;
    };
    case_ const cases[] = {
        {scripted_write_format::behaviour::create, 1, 1},
        {scripted_write_format::behaviour::fail_writes, 1, 0},
        {scripted_write_format::behaviour::answer_null, 0, 0},
    };
    for (case_ const& c : cases) {
        // Declared before the selector, which owns the format that refers to it, so the log is
        // destroyed after them.
        writer_log log;
        image_file_write_format_selector selector;
        selector.register_format(std::make_unique<scripted_write_format>(log, c.mode));
        std::string const path = folder_.path_of("scripted.out");
        switch (c.mode) {
            case scripted_write_format::behaviour::create:
                write(source, path, selector, descriptor, {});
                break;
            case scripted_write_format::behaviour::fail_writes:
                EXPECT_EQ(message_of<image_file_error>([&] { write(source, path, selector, descriptor, {}); }),
                          "write failed");
                break;
            case scripted_write_format::behaviour::answer_null:
                EXPECT_EQ(message_of<std::invalid_argument>([&] { write(source, path, selector, descriptor, {}); }),
                          path + ": write: The format selector handed out no writer.");
                break;
        }
        EXPECT_EQ(log.writes, c.writes);
        // A flush after a failed write would complete a file whose values never arrived. The
        // failing case therefore expects one write and no flush, and the case without a writer
        // neither.
        EXPECT_EQ(log.flushes, c.flushes);
        // The writer is gone, its file closed, when write returns.
        EXPECT_TRUE(log.last.expired());
    }
}

}  // namespace
}  // namespace nurvel
