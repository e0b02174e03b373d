/*
 * Checks how reads of a mapped image file are planned and carried out. The schedule tests look at
 * pure arithmetic: regions become page-aligned ranges, ranges merge across small gaps, and ranges
 * are grouped into batches. The reader tests then write files whose values count up from zero, so
 * a value that is read tells where in the file it came from. They compare reads through a mapping
 * with reads through an open file, and check what is refused when a file is too short or shrinks.
 * For the open-file reader the order of calls matters, since its first read and its later ones
 * take different paths.
 */
#include "formats/memory_mapping/mapped_image_reader.hpp"

#include <gtest/gtest.h>

#include <nurvel/array.hpp>
#include <nurvel/exceptions.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "formats/file_test_support.hpp"
#include "io/probed_image_file.hpp"
#include "support/mapped_pages.hpp"

namespace nurvel {
namespace {

using file_test::raised;
using file_test::raised_by;

// The 64-bit type is needed: a product such as 2048 * mib is 2^31, which an int can not hold.
constexpr std::uint64_t mib = 1 << 20;

// Address space without memory behind it, for schedules over large files.
class reserved_addresses {
public:
    // PROT_NONE makes the pages unreadable, which is enough here because a schedule computes with
    // addresses and the tests do not look at the bytes. A failed mapping leaves a null pointer
    // rather than throwing, so a test has to assert on get_data() before using it.
    explicit reserved_addresses(std::uint64_t size) : size_(size) {
        void* const data = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data_ = data == MAP_FAILED ? nullptr : static_cast<std::byte*>(data);
    }
    // The object owns its addresses, so pointers taken from it, including those in a schedule's
    // ranges, must not be used after it is gone.
    ~reserved_addresses() {
        if (data_) ::munmap(data_, size_);
    }
    std::byte* get_data() const noexcept { return data_; }

private:
    std::byte* data_;
    std::uint64_t size_;
};

// A range as its distance from the start of the mapping, so that expected values can be written as
// constants although the address differs from run to run. The defaulted comparison lets whole
// vectors be compared.
struct range_offsets {
    std::uint64_t begin;
    std::uint64_t size;
    bool operator==(range_offsets const&) const = default;
};

// Turns the pointers of a schedule into offsets by subtracting base, which must be the same
// address the schedule was made with.
std::vector<range_offsets> get_ranges(mapped_read_schedule const& schedule, std::byte const* base) {
    std::vector<range_offsets> ranges;
    for (auto const& range : schedule.ranges)
        ranges.push_back({static_cast<std::uint64_t>(static_cast<std::byte const*>(range.get_data()) - base),
                          range.get_size()});
    return ranges;
}

using offsets = std::vector<std::int64_t>;
using counts = std::vector<std::uint64_t>;

// The span is clamped from both sides: 10 is raised to the page size of 4096, 10000 lies between
// the bounds and is kept, and 1 MiB is cut to 131072. The batch size of 67108864 bytes is 64 MiB.
TEST(mapped_read_limits, the_merge_gap_is_the_region_span_within_a_page_and_128_kib) {
    EXPECT_EQ(make_mapped_read_limits(10, 4096).merge_gap, 4096u);
    EXPECT_EQ(make_mapped_read_limits(10000, 4096).merge_gap, 10000u);
    EXPECT_EQ(make_mapped_read_limits(mib, 4096).merge_gap, 131072u);
    EXPECT_EQ(make_mapped_read_limits(0, 4096).batch_size, 67108864u);
    EXPECT_EQ(make_mapped_read_limits(0, 4096).page_size, 4096u);
}

TEST(mapped_read_schedule, no_regions_give_no_batch_and_empty_regions_one_batch_without_ranges) {
    std::byte storage[16];
    auto const limits = make_mapped_read_limits(0, 4096);
    // The arguments are the region offsets counted in values, the bytes of a value, the bytes a
    // region spans, the byte offset of the first value, and the start and size of the mapping.
    auto const none = make_mapped_read_schedule({}, 4, 0, 0, storage, 16, limits);
    EXPECT_EQ(none.get_batch_count(), 0u);
    EXPECT_TRUE(none.ranges.empty());

    offsets const three{0, 1, 2};
    auto const empty = make_mapped_read_schedule(three, 4, 0, 0, storage, 16, limits);
    EXPECT_EQ(empty.get_batch_count(), 1u);
    EXPECT_TRUE(empty.ranges.empty());
    // The first-index vectors hold one entry more than there are batches, so batch b covers the
    // entries from [b] up to [b + 1]. Here batch 0 has ranges 0 to 0, which is none, but regions 0
    // to 3: regions without bytes still have to belong to a batch.
    EXPECT_EQ(empty.batch_first_ranges, (counts{0, 0}));
    EXPECT_EQ(empty.batch_first_regions, (counts{0, 3}));
}

// The gap is measured from the end of one range to the page-aligned start of the next. For offsets
// 0 and 8000 the second start is rounded down to 4096, which is 4086 bytes after the end at 10, so
// the two merge. For 8192 the distance is 8182 and they stay apart.
TEST(mapped_read_schedule, ranges_within_the_merge_gap_of_each_other_merge) {
    reserved_addresses const file(64 * mib);
    ASSERT_NE(file.get_data(), nullptr);
    auto const limits = make_mapped_read_limits(10, 4096);
    struct case_t {
        offsets file_offsets;
        std::uint64_t byte_offset;
        std::vector<range_offsets> ranges;
        counts batch_first_regions;
    };
    case_t const cases[] = {
        // Page 1 begins within 4096 bytes of the end of the first range.
        {{0, 8000}, 0, {{0, 8010}}, {0, 2}},
        {{0, 8192}, 0, {{0, 10}, {8192, 10}}, {0, 2}},
        {{100, 200, 300}, 0, {{0, 310}}, {0, 3}},
        // The byte offset moves every start; a range is page-aligned.
        {{5000}, 4, {{4096, 5004 - 4096 + 10}}, {0, 1}},
    };
    for (auto const& c : cases) {
        // With values of one byte the file offsets are byte offsets. In the last case the region
        // starts at 5000 + 4 = 5004, its range starts at 4096, and it ends at 5014, which makes
        // 918 bytes.
        auto const schedule = make_mapped_read_schedule(c.file_offsets, 1, 10, c.byte_offset, file.get_data(),
                                                        64 * mib, limits);
        EXPECT_EQ(get_ranges(schedule, file.get_data()), c.ranges) << c.file_offsets.size();
        EXPECT_EQ(schedule.batch_first_regions, c.batch_first_regions);
    }
    // With a region span of 1 MiB the gap is 128 KiB.
    auto const wide = make_mapped_read_limits(mib, 4096);
    // The values have 4 bytes, hence the division. The first range ends at 1 MiB and the second
    // starts exactly 131072 bytes later, so this pins that a distance equal to the gap still
    // merges. One page more, as in the next line, does not.
    offsets const near{0, (mib + 131072) / 4};
    offsets const far{0, (mib + 131072 + 4096) / 4};
    EXPECT_EQ(make_mapped_read_schedule(near, 4, mib, 0, file.get_data(), 64 * mib, wide).ranges.size(), 1u);
    EXPECT_EQ(make_mapped_read_schedule(far, 4, mib, 0, file.get_data(), 64 * mib, wide).ranges.size(), 2u);
}

// The mapping is said to hold 8050 bytes. The region at 8000 would end at 8100 and is cut to 8050,
// and the one at 9000 starts past the end and gives no range. Both are still counted in the batch,
// so its regions run from 0 to 2.
TEST(mapped_read_schedule, ranges_end_at_the_mapping_and_regions_past_it_add_none) {
    // An array on the stack need not start at a page boundary. The expected start of 4096
    // therefore holds because pages are counted from the start of the mapping and not from address
    // zero.
    std::byte storage[8192];
    auto const limits = make_mapped_read_limits(100, 4096);
    offsets const file_offsets{8000, 9000};
    auto const schedule = make_mapped_read_schedule(file_offsets, 1, 100, 0, storage, 8050, limits);
    EXPECT_EQ(get_ranges(schedule, storage), (std::vector<range_offsets>{{4096, 8050 - 4096}}));
    EXPECT_EQ(schedule.batch_first_regions, (counts{0, 2}));
}

// A batch is closed before the range that would take it past 64 MiB. A single range larger than
// that is not split but gets a batch of its own, as the two cases with spans of 100 MiB show.
TEST(mapped_read_schedule, batches_hold_at_most_64_mib_of_ranges_unless_one_range_is_larger) {
    reserved_addresses const file(2048 * mib);
    ASSERT_NE(file.get_data(), nullptr);
    struct case_t {
        char const* name;
        offsets file_offsets;
        std::uint64_t region_span;
        std::uint64_t range_count;
        counts batch_first_ranges;
        counts batch_first_regions;
    };
    // Both lists hold 100 regions of 1 MiB. Those in apart start 16 MiB from each other, far
    // beyond the merge gap of 128 KiB, so they stay 100 ranges, of which 64 fill the first batch
    // and 36 go to the second. Those in adjacent touch, and merge into one range of 64 MiB and one
    // of 36 MiB.
    offsets apart;
    offsets adjacent;
    for (std::int64_t i = 0; i < 100; ++i) {
        apart.push_back(i * 16 * static_cast<std::int64_t>(mib));
        adjacent.push_back(i * static_cast<std::int64_t>(mib));
    }
    case_t const cases[] = {
        {"apart", apart, mib, 100, {0, 64, 100}, {0, 64, 100}},
        // Merging stops where the merged range would pass 64 MiB.
        {"adjacent", adjacent, mib, 2, {0, 1, 2}, {0, 64, 100}},
        {"one large", {0}, 100 * mib, 1, {0, 1}, {0, 1}},
        {"two large", {0, 200 * mib}, 100 * mib, 2, {0, 1, 2}, {0, 1, 2}},
    };
    for (auto const& c : cases) {
        // The limits are made from the span of the case, since the merge gap depends on it.
        auto const schedule = make_mapped_read_schedule(c.file_offsets, 1, c.region_span, 0, file.get_data(),
                                                        2048 * mib, make_mapped_read_limits(c.region_span, 4096));
        EXPECT_EQ(schedule.ranges.size(), c.range_count) << c.name;
        EXPECT_EQ(schedule.batch_first_ranges, c.batch_first_ranges) << c.name;
        EXPECT_EQ(schedule.batch_first_regions, c.batch_first_regions) << c.name;
    }
}

// Gives the reader tests files in which the value at index n is n. The counts used stay below
// 2^24, up to which a float holds whole numbers exactly, so a wrong stride or offset shows as a
// wrong number.
class mapped_image_reader_test : public file_test::temporary_folder_test {
protected:
    // A file of the given header bytes followed by float32 values 0, 1, ...
    std::string write_float_file(char const* name, std::uint64_t header_bytes, std::uint64_t count,
                                 bool big_endian = false) {
        // The header is filled with a byte other than zero, so that a read starting too early does
        // not pass for the value 0.
        std::vector<unsigned char> bytes(header_bytes, 0xEE);
        for (std::uint64_t i = 0; i < count; ++i) {
            float const value = static_cast<float>(i);
            unsigned char word[4];
            std::memcpy(word, &value, 4);
            // The copy above yields the bytes in the order of the host. On a little-endian host,
            // reversing the four bytes gives the big-endian form.
            if (big_endian) std::swap(word[0], word[3]), std::swap(word[1], word[2]);
            bytes.insert(bytes.end(), word, word + 4);
        }
        std::string const path = path_of(name);
        file_test::write_file(path, bytes);
        return path;
    }
};

// Strides are counted in values, while byte_offset is counted in bytes and skips the header. With
// extents {3, 4} and strides {1, 3}, the value at (i, j) has index i + 3 * j after the header.
image_file_layout make_layout(std::vector<std::uint64_t> extents, std::vector<std::int64_t> strides,
                              std::uint64_t byte_offset, numerical_type type = numerical_type::float32,
                              byte_order order = byte_order::little_endian) {
    return image_file_layout(image_descriptor(extents, extents.size(), type), std::move(strides), byte_offset,
                             order);
}

// Plans a single region that covers the whole image, with its origin at zero in the file and in
// the array.
image_transfer_plan make_whole_plan(std::vector<std::uint64_t> const& extents) {
    image_transfer_plan plan(image_transfer_shape(extents, extents.size(), extents.size()));
    std::vector<std::uint64_t> const zero(extents.size(), 0);
    plan.add(zero, zero);
    return plan;
}

// Reads the whole image into a new contiguous array and copies it out in row-major order. The size
// of value must match that of type, because the copy takes count * sizeof(value) bytes from the
// array and nothing here compares the two.
template <class value>
std::vector<value> read_all(image_reader const& reader, numerical_type type) {
    auto const extents = reader.get_descriptor().get_extents();
    array target = make_array(make_contiguous_array_descriptor(extents, type));
    reader.read(array_ref(target), make_whole_plan({extents.begin(), extents.end()}));
    std::uint64_t count = 1;
    for (auto extent : extents) count *= extent;
    std::vector<value> values(count);
    std::memcpy(values.data(), target.get_data(), count * sizeof(value));
    return values;
}

TEST_F(mapped_image_reader_test, reads_values_at_the_layouts_strides_and_byte_order) {
    std::string const path = write_float_file("transposed", 16, 12);
    // The first extent varies fastest in this file, so row 0 of the result gathers the indices 0,
    // 3, 6 and 9, and row 1 starts at 1.
    mapped_image_reader const reader(path, make_layout({3, 4}, {1, 3}, 16), image_metadata());
    EXPECT_EQ(reader.get_descriptor().get_extents()[0], 3u);
    EXPECT_EQ(read_all<float>(reader, numerical_type::float32),
              (std::vector<float>{0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}));
    // Into another type, and from a big-endian file.
    std::string const swapped = write_float_file("swapped", 8, 6, true);
    mapped_image_reader const big(swapped, make_layout({2, 3}, {3, 1}, 8, numerical_type::float32, byte_order::big_endian),
                                  image_metadata());
    EXPECT_EQ(read_all<double>(big, numerical_type::float64), (std::vector<double>{0, 1, 2, 3, 4, 5}));
}

TEST_F(mapped_image_reader_test, reads_regions_into_places_of_the_array) {
    std::string const path = write_float_file("stack", 0, 3 * 2 * 2);
    mapped_image_reader const reader(path, make_layout({3, 2, 2}, {4, 2, 1}, 0), image_metadata());
    // Images 2 and 0, one row each, into a [2, 2] array.
    image_transfer_plan plan(image_transfer_shape({2}, 3, 2));
    // The first origin is in the file and the second in the array. Image 2, row 1 starts at index
    // 2 * 4 + 1 * 2 = 10, so 10 and 11 land in row 0 of the array. The region has one dimension
    // and runs along the last one of both sides.
    plan.add(std::vector<std::uint64_t>{2, 1, 0}, std::vector<std::uint64_t>{0, 0});
    plan.add(std::vector<std::uint64_t>{0, 0, 0}, std::vector<std::uint64_t>{1, 0});
    std::vector<float> values(4, -1);
    array_descriptor const descriptor = make_contiguous_array_descriptor(std::vector<std::uint64_t>{2, 2},
                                                                         numerical_type::float32);
    reader.read(array_ref(std::as_writable_bytes(std::span(values)), descriptor), plan);
    EXPECT_EQ(values, (std::vector<float>{10, 11, 0, 1}));
}

// The refusals come from the constructor, before a value is read. The length needed is the byte
// offset plus the index after the last value times the size of a value: strides {5, 1} over {3, 4}
// put the last value at 2 * 5 + 3 = 13, so 4 + 14 * 4 = 60 bytes.
TEST_F(mapped_image_reader_test, refuses_files_that_do_not_hold_the_values) {
    std::string const exact = write_float_file("exact", 4, 12);
    std::string const shorter = write_float_file("shorter", 3, 12);
    std::string const empty = write_float_file("empty", 0, 0);
    // Returns a callable that makes the reader and drops it at once, so that raised_by can catch
    // what the constructor throws.
    auto const open = [](std::string const& path, image_file_layout layout) {
        return [path, layout] { mapped_image_reader(path, layout, image_metadata()); };
    };
    auto const too_short = [](std::string const& path, std::string const& facts) {
        return raised{"image_file_format_error",
                      path + ": mapped_image_reader: The file is shorter than the values it is said to hold: " + facts};
    };
    std::string const past = "and the values reach past the largest offset a file can have.";
    // Three extents of 2^31 give 2^93 values, a count that does not fit in 64 bits. The check has
    // to notice this rather than compare a wrapped product with the file size.
    std::uint64_t const large = std::uint64_t{1} << 31;
    std::int64_t const int64_max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(raised_by(open(exact, make_layout({3, 4}, {4, 1}, 4))), (raised{"none", ""}));
    // Trailing bytes are never read, so they are no fault.
    EXPECT_EQ(raised_by(open(exact, make_layout({2, 4}, {4, 1}, 4))), (raised{"none", ""}));
    EXPECT_EQ(raised_by(open(shorter, make_layout({3, 4}, {4, 1}, 4))), too_short(shorter, "It holds 51 bytes, and the values reach over 52 bytes."));
    EXPECT_EQ(raised_by(open(exact, make_layout({large, large, large}, {1, 1, 1}, 0))), too_short(exact, "It holds 52 bytes, " + past));
    // Strides that reach past the file, or overflow, whatever the count says.
    EXPECT_EQ(raised_by(open(exact, make_layout({3, 4}, {5, 1}, 4))), too_short(exact, "It holds 52 bytes, and the values reach over 60 bytes."));
    // Here there are only two values, but the second lies at index int64_max, so its byte offset
    // overflows. Checking the count alone would accept this layout.
    EXPECT_EQ(raised_by(open(exact, make_layout({2, 1}, {int64_max, 1}, 4))), too_short(exact, "It holds 52 bytes, " + past));
    EXPECT_EQ(raised_by(open(exact, make_layout({3, 4}, {-4, 1}, 4))),
              (raised{"invalid_argument", "mapped_image_reader: The strides of the layout must be positive."}));
    EXPECT_EQ(raised_by(open(exact, make_layout({3, 4}, {0, 1}, 4))),
              (raised{"invalid_argument", "mapped_image_reader: The strides of the layout must be positive."}));
    // No values at all: nothing to reach, whatever the strides.
    EXPECT_EQ(raised_by(open(exact, make_layout({0, 4}, {0, -1}, 52))), (raised{"none", ""}));
    // An empty file fails while it is being mapped, before the length check, hence the other error
    // type. Just the start of the message is compared.
    auto const mapping_error = raised_by(open(empty, make_layout({1}, {1}, 0)));
    EXPECT_EQ(mapping_error.type, "image_file_error");
    EXPECT_EQ(mapping_error.message.rfind(empty + ": image_file_mapping: ", 0), 0u) << mapping_error;
}

// The arrays are filled with -1 beforehand, a value the file does not hold, so that a read that
// writes something before it refuses is noticed.
TEST_F(mapped_image_reader_test, refused_reads_change_nothing_and_leave_the_reader_usable) {
    std::string const path = write_float_file("values", 0, 8);
    // The 8 floats in the file are taken as 4 complex values of 8 bytes, which fill the 2 x 2
    // layout exactly.
    mapped_image_reader const reader(path, make_layout({2, 2}, {2, 1}, 0, numerical_type::complex_float32),
                                     image_metadata());
    std::vector<float> values(4, -1);
    array_descriptor const real = make_contiguous_array_descriptor(std::vector<std::uint64_t>{2, 2},
                                                                   numerical_type::float32);
    array_descriptor const complex = make_contiguous_array_descriptor(std::vector<std::uint64_t>{2, 2},
                                                                      numerical_type::complex_float32);
    array_descriptor const small = make_contiguous_array_descriptor(std::vector<std::uint64_t>{1, 2},
                                                                    numerical_type::complex_float32);
    auto const bytes = std::as_writable_bytes(std::span(values));
    std::vector<float> complex_values(8, -1);
    auto const complex_bytes = std::as_writable_bytes(std::span(complex_values));
    auto const whole = make_whole_plan({2, 2});

    EXPECT_EQ(raised_by([&] { reader.read(array_ref(bytes, real), whole); }),
              (raised{"unsupported_operation_error",
                      "image_region_transfer: The values of the file can not be converted into the data type asked "
                      "for: The file holds complex_float32 values, which are not converted into real float32 values: "
                      "read them into complex_float32 or complex_float64, and take the part or the magnitude wanted "
                      "from there"}));
    // The descriptor has one row, but the buffer behind it has room for two. A write outside the
    // described array would therefore land in complex_values and be seen by the comparison below.
    EXPECT_EQ(raised_by([&] { reader.read(array_ref(complex_bytes, small), whole); }),
              (raised{"out_of_range", "image_region_offsets: A region does not fit where it is placed."}));
    EXPECT_EQ(raised_by([&] { reader.read(array_ref(), whole); }), (raised{"invalid_argument", "The array is not initialized."}));
    EXPECT_EQ(values, std::vector<float>(4, -1));
    EXPECT_EQ(complex_values, std::vector<float>(8, -1));

    // Without regions, or with regions of no values, nothing moves.
    reader.read(array_ref(complex_bytes, complex), image_transfer_plan(image_transfer_shape({2, 2}, 2, 2)));
    // Regions with a zero extent are accepted even though an origin is given for them.
    image_transfer_plan empty_regions(image_transfer_shape({0, 2}, 2, 2));
    empty_regions.add(std::vector<std::uint64_t>{1, 0}, std::vector<std::uint64_t>{0, 0});
    reader.read(array_ref(complex_bytes, complex), empty_regions);
    EXPECT_EQ(complex_values, std::vector<float>(8, -1));

    // The same reader now succeeds, which shows that the refusals above left no state behind that
    // stops later reads.
    reader.read(array_ref(complex_bytes, complex), whole);
    EXPECT_EQ(complex_values, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(mapped_image_reader_test, reads_a_file_whose_regions_span_several_batches) {
    // 80 MiB of int8 values in 5 images: the whole read advises and converts
    // two batches.
    std::uint64_t const image_bytes = 16 * mib;
    std::string const path = path_of("large");
    {
        // The inner block frees these 80 MiB before the read allocates its own arrays of the same
        // size.
        std::vector<unsigned char> bytes(5 * image_bytes);
        for (std::uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 >> 12);
        file_test::write_file(path, bytes);
    }
    mapped_image_reader const reader(path, make_layout({5, 4096, 4096}, {16 * 1024 * 1024, 4096, 1}, 0, numerical_type::int8),
                                     image_metadata());
    auto const values = read_all<unsigned char>(reader, numerical_type::int8);
    ASSERT_EQ(values.size(), 5 * image_bytes);
    // A step of 4093 instead of 4096 moves the sample by three bytes within its page from one step
    // to the next, so different places in the rows are looked at. The last index, 83886079, is not
    // a multiple of the step, which is why it is checked separately.
    for (std::uint64_t i = 0; i < values.size(); i += 4093)
        ASSERT_EQ(values[i], static_cast<unsigned char>(i * 131 >> 12)) << i;
    EXPECT_EQ(values.back(), static_cast<unsigned char>((values.size() - 1) * 131 >> 12));
}

// The reader made on an open file reads by pread on its first read, into
// place or through the thread's windows, and from its mapping after that;
// every way gives what the mapping gives.
struct open_file_read_case {
    // Also used as the file name in the temporary folder, so it must not contain a slash.
    char const* name;
    // Float32 values 0, 1, ... after a header of these bytes.
    std::uint64_t header_bytes;
    // The last extent is the row length. Cases that read every other row need an even number of
    // rows, because the array is given half as many.
    std::vector<std::uint64_t> extents;
    byte_order order;
    numerical_type array_type;
    // The whole file, or every other row of its last image.
    bool every_other_row;
};

// Opens the file first and hands it to the reader, unlike the constructor that takes just a path
// and maps. A null result is turned into an exception, so a failed open ends the test with the
// path in its message.
std::unique_ptr<mapped_image_reader> open_file_reader(std::string const& path, image_file_layout layout) {
    auto file = probed_image_file::open(path);
    if (file == nullptr) throw std::runtime_error(path + ": not opened");
    return std::make_unique<mapped_image_reader>(path, std::move(file), std::move(layout), image_metadata());
}

// Each stride is the product of the extents after it, worked out from the back: {2, 64, 64} gives
// {4096, 64, 1}. There must be at least one extent, as size() - 1 would wrap around for none.
std::vector<std::int64_t> get_row_major_strides(std::vector<std::uint64_t> const& extents) {
    std::vector<std::int64_t> strides(extents.size(), 1);
    for (std::size_t i = extents.size() - 1; i > 0; --i)
        strides[i - 1] = strides[i] * static_cast<std::int64_t>(extents[i]);
    return strides;
}

// The bytes of the read into an array of the case's type.
std::vector<std::byte> read_case(image_reader const& reader, open_file_read_case const& c) {
    auto const& extents = c.extents;
    std::vector<std::uint64_t> array_extents = extents;
    image_transfer_plan plan(image_transfer_shape(extents, extents.size(), extents.size()));
    if (!c.every_other_row) {
        std::vector<std::uint64_t> const zero(extents.size(), 0);
        plan.add(zero, zero);
    } else {
        // Rows 0, 2, ... of the last image, into the rows of a [rows / 2, columns] array.
        std::size_t const rank = extents.size();
        // The plan is replaced by one with a region per row. For extents {2, 64, 64} it holds 32
        // regions with file origins {1, 0, 0}, {1, 2, 0} up to {1, 62, 0}, which go to array rows
        // 0 to 31.
        plan = image_transfer_plan(image_transfer_shape({extents[rank - 1]}, rank, 2));
        array_extents = {extents[rank - 2] / 2, extents[rank - 1]};
        for (std::uint64_t row = 0; row < extents[rank - 2]; row += 2) {
            std::vector<std::uint64_t> file_origin(rank, 0);
            // With two dimensions there is no image index: element 0 is then the row, which the
            // next line sets.
            if (rank > 2) file_origin[0] = extents[0] - 1;
            file_origin[rank - 2] = row;
            plan.add(file_origin, std::vector<std::uint64_t>{row / 2, 0});
        }
    }
    array target = make_array(make_contiguous_array_descriptor(array_extents, c.array_type));
    std::uint64_t bytes = get_size(c.array_type);
    for (auto const extent : array_extents) bytes *= extent;
    // A fixed fill gives unwritten bytes a known content, so values that one path leaves out
    // differ from those the other path wrote.
    std::memset(target.get_data(), 0x77, bytes);
    reader.read(array_ref(target), plan);
    auto const* const data = target.get_data();
    return std::vector<std::byte>(data, data + bytes);
}

TEST_F(mapped_image_reader_test, a_reader_of_an_open_file_reads_what_the_mapping_reads_on_every_path) {
    // 64 x 64 float32 values are read whole at the open, 2 x 128 x 128 (128
    // KiB) and 640 x 512 (1.25 MiB) through the windows where they convert.
    static_assert(1024 + 2 * 64 * 64 * 4 <= probed_image_file::most_bytes_read_whole);
    // The two bounds hold the cases to their paths: 33792 bytes must still be read whole at the
    // open, and 132096 bytes must not.
    static_assert(1024 + 2 * 128 * 128 * 4 > probed_image_file::most_bytes_read_whole);
    // The names tell the path a case is laid out for. The loop compares just the bytes, so the
    // sizes have to be kept in step with the limits that choose the path.
    open_file_read_case const cases[] = {
        {"read whole, same type", 1024, {2, 64, 64}, byte_order::little_endian, numerical_type::float32, false},
        {"read whole, rows", 1024, {2, 64, 64}, byte_order::little_endian, numerical_type::float32, true},
        {"read whole, converted", 1024, {2, 64, 64}, byte_order::little_endian, numerical_type::float64, false},
        {"read whole, swapped rows", 1024, {2, 64, 64}, byte_order::big_endian, numerical_type::int32, true},
        {"in place, whole", 1024, {2, 128, 128}, byte_order::little_endian, numerical_type::float32, false},
        {"in place, rows", 1024, {3, 64, 16384}, byte_order::little_endian, numerical_type::float32, true},
        {"windows, rows too short to read in place", 1024, {2, 128, 128}, byte_order::little_endian,
         numerical_type::float32, true},
        {"windows, converted", 1024, {2, 128, 128}, byte_order::little_endian, numerical_type::float64, false},
        {"windows, swapped", 1024, {2, 128, 128}, byte_order::big_endian, numerical_type::float32, false},
        {"windows, swapped rows", 1024, {2, 128, 128}, byte_order::big_endian, numerical_type::int32, true},
        {"windows, one image past a page", 4100, {128, 128}, byte_order::little_endian, numerical_type::float64,
         false},
        {"windows, converted, large", 1024, {640, 512}, byte_order::little_endian, numerical_type::float64, false},
        {"windows, swapped, large", 1024, {640, 512}, byte_order::big_endian, numerical_type::float32, false},
        {"in place, large", 1024, {640, 512}, byte_order::little_endian, numerical_type::float32, false},
        {"windows, short rows of a large file", 1024, {640, 512}, byte_order::little_endian,
         numerical_type::float32, true},
    };
    for (auto const& c : cases) {
        std::uint64_t count = 1;
        for (auto const extent : c.extents) count *= extent;
        std::string const path = write_float_file(c.name, c.header_bytes, count, c.order == byte_order::big_endian);
        auto const layout = make_layout(c.extents, get_row_major_strides(c.extents), c.header_bytes,
                                        numerical_type::float32, c.order);
        // The reader that maps the file serves as the reference, which ties the expected bytes to
        // the mapping rather than to numbers written here.
        mapped_image_reader const mapped(path, layout, image_metadata());
        auto const expected = read_case(mapped, c);
        // A new reader is made for each case, because only its first read goes the way the case is
        // about.
        auto const reader = open_file_reader(path, layout);
        EXPECT_EQ(read_case(*reader, c), expected) << c.name;
        // Again, as a held reader does, from the mapping.
        EXPECT_EQ(read_case(*reader, c), expected) << c.name;
    }
}

// Touching a mapped page past the end of a file raises SIGBUS instead of an exception. The reader
// must therefore compare the length again when it reads or maps, not just when it is made.
TEST_F(mapped_image_reader_test, a_file_cut_short_while_a_reader_holds_it_is_refused_where_it_is_not_mapped) {
    // Too large to be read whole at the open.
    static_assert(1024 + 2 * 128 * 128 * 4 > probed_image_file::most_bytes_read_whole);
    std::string const path = write_float_file("cut", 1024, 2 * 128 * 128);
    auto const layout = make_layout({2, 128, 128}, {16384, 128, 1}, 1024);
    auto const reader = open_file_reader(path, layout);
    // The cut comes after the reader was made, so the constructor still saw the full length. What
    // is left is the header and the first image: 1024 + 16384 * 4 = 66560 bytes.
    ASSERT_EQ(::truncate(path.c_str(), 1024 + 16384 * 4), 0);
    raised const too_short{"image_file_format_error",
                           path + ": mapped_image_reader: The file is shorter than the values it is said to hold: It "
                                  "holds 66560 bytes, and the values reach over 132096 bytes."};
    // Read in place, and by a held reader, which finds the file cut short
    // when it is to map it, and so does not.
    EXPECT_EQ(raised_by([&] { read_all<float>(*reader, numerical_type::float32); }), too_short);
    EXPECT_EQ(raised_by([&] { read_all<double>(*reader, numerical_type::float64); }), too_short);
    EXPECT_EQ(raised_by([&] { read_all<double>(*reader, numerical_type::float64); }), too_short);
    // The first image is still there, and is read.
    image_transfer_plan first(image_transfer_shape({128, 128}, 3, 2));
    first.add(std::vector<std::uint64_t>{0, 0, 0}, std::vector<std::uint64_t>{0, 0});
    std::vector<float> values(128 * 128);
    array_descriptor const image =
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{128, 128}, numerical_type::float32);
    reader->read(array_ref(std::as_writable_bytes(std::span(values)), image), first);
    // Index 16383 is the last value before the cut, ending exactly at byte 66560, so a region that
    // reaches the very end of the file is still accepted.
    EXPECT_EQ(values[16383], 16383.0f);
}

TEST_F(mapped_image_reader_test, a_large_file_cut_short_before_its_first_read_of_short_rows_is_refused) {
    // Rows of 2 KiB, 320 of them: the first read takes them through windows.
    std::string const path = write_float_file("cut large", 1024, 640 * 512);
    open_file_read_case const rows{"rows", 1024, {640, 512}, byte_order::little_endian, numerical_type::float32, true};
    auto const reader = open_file_reader(path, make_layout(rows.extents, {512, 1}, 1024));
    // Keeps rows 0 to 319. The read asks for the even rows up to 638, so its first rows are there
    // and the later ones are missing.
    ASSERT_EQ(::truncate(path.c_str(), 1024 + 320 * 512 * 4), 0);
    // The reach reported is 1024 + 383 * 2048 = 785408, the end of row 382, and not the end of row
    // 638, the last one asked for. The message thus speaks of the part of the read that failed.
    EXPECT_EQ(raised_by([&] { read_case(*reader, rows); }),
              (raised{"image_file_format_error",
                      path + ": mapped_image_reader: The file is shorter than the values it is said to hold: It holds "
                             "656384 bytes, and the values reach over 785408 bytes."}));
}

TEST_F(mapped_image_reader_test, a_small_file_is_read_as_it_was_opened_whatever_is_done_to_it_later) {
    std::string const path = write_float_file("small", 1024, 2 * 64 * 64);
    auto const layout = make_layout({2, 64, 64}, {4096, 64, 1}, 1024);
    auto const reader = open_file_reader(path, layout);
    std::vector<float> expected(2 * 64 * 64);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<float>(i);
    // Cut short, then written over in place with other values.
    ASSERT_EQ(::truncate(path.c_str(), 1024), 0);
    // The new file has no header and is longer than the old one. Its byte 1024 holds the value
    // 256, so a reader that went back to the file would not get 0 as its first value.
    write_float_file("small", 0, 1024 + 2 * 64 * 64);
    EXPECT_EQ(read_all<float>(*reader, numerical_type::float32), expected);
    std::vector<double> const widened(expected.begin(), expected.end());
    // A second read, which for a larger file would come from a mapping, must also be served from
    // the bytes taken at the open.
    EXPECT_EQ(read_all<double>(*reader, numerical_type::float64), widened);
}

TEST_F(mapped_image_reader_test, a_small_file_cut_short_before_it_was_read_whole_is_refused) {
    // The size was taken before the file was cut, and the read that took
    // its bytes came after: fewer bytes than the size.
    std::uint64_t const size = 1024 + 2 * 64 * 64 * 4;
    std::string const path = write_float_file("cut_small", 1024, 2 * 64 * 64);
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    image_file_identity identity;
    // The identity claims 33792 bytes while the contents hold 17408, the header and the first
    // image. The object is put together by hand because this state otherwise depends on the file
    // being cut between two calls.
    identity.size = size;
    std::uint64_t const read = 1024 + 4096 * 4;
    std::unique_ptr<std::byte[]> contents(new std::byte[read]);
    ASSERT_EQ(read_file_at(descriptor, 0, std::span<std::byte>(contents.get(), read)), static_cast<std::int64_t>(read));
    auto file = std::make_shared<probed_image_file const>(descriptor, identity, std::move(contents), read);
    // Making the reader succeeds, as the claimed size covers the layout. The missing bytes are
    // found by the reads below, with and without conversion.
    mapped_image_reader const reader(path, std::move(file), make_layout({2, 64, 64}, {4096, 64, 1}, 1024),
                                     image_metadata());
    raised const too_short{"image_file_format_error",
                           path + ": mapped_image_reader: The file is shorter than the values it is said to hold: It "
                                  "holds 17408 bytes, and the values reach over 33792 bytes."};
    EXPECT_EQ(raised_by([&] { read_all<float>(reader, numerical_type::float32); }), too_short);
    EXPECT_EQ(raised_by([&] { read_all<double>(reader, numerical_type::float64); }), too_short);
}

// A read that drops its pages leaves mapped only what other reads may still
// want: the pages wholly inside frames it read, one run of values each in
// the file, go (with a page two frames read together share, and the file's
// last page with its last frame); a box of rows narrower than its frame
// drops none, its pages holding the rows of the boxes beside it. The
// values are the file's either way, and read again alike. (Frames this
// small drop their pages wherever their read took a fault.)
TEST_F(mapped_image_reader_test, a_dropping_read_unmaps_only_the_pages_of_its_frames) {
    // Three frames of three pages each, after a header of 1024 bytes: the
    // file ends a quarter into its tenth page.
    std::uint64_t const page = get_page_size();
    if (page != 4096) GTEST_SKIP() << "the frames are laid out for pages of 4 KiB";
    std::vector<std::uint64_t> const extents{3, 48, 64};
    std::string const path = write_float_file("frames", 1024, 3 * 48 * 64);
    // One region shape, read at each of the file origins in offsets. The flags in mapped tell, for
    // the ten pages of the file, which are expected to be mapped after the read.
    struct case_ {
        char const* name;
        std::vector<std::uint64_t> shape;
        std::vector<std::vector<std::uint64_t>> offsets;
        std::vector<bool> mapped;
    };
    // Frame 1 covers bytes 13312 to 25600, so pages 4 and 5 lie wholly inside it, while pages 3
    // and 6 are shared with its neighbours and stay. With frame 0 read as well, page 3 is covered
    // by the two together and goes too.
    case_ const cases[] = {
        {"a frame", {1, 48, 64}, {{1, 0, 0}}, {1, 1, 1, 1, 0, 0, 1, 1, 1, 1}},
        {"two frames that touch", {1, 48, 64}, {{0, 0, 0}, {1, 0, 0}}, {1, 0, 0, 0, 0, 0, 1, 1, 1, 1}},
        {"the last frame", {1, 48, 64}, {{2, 0, 0}}, {1, 1, 1, 1, 1, 1, 1, 0, 0, 0}},
        {"a box of rows", {1, 48, 32}, {{1, 0, 16}}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.name);
        // The mapping is made here so that its address and size can be noted before it is moved
        // into the reader. The page checks below rely on the address staying the same after the
        // move.
        image_file_mapping mapping(path, 0);
        std::byte const* const data = mapping.get_data();
        std::uint64_t const size = mapping.get_size();
        mapped_image_reader const reader(std::move(mapping), make_layout(extents, {3072, 64, 1}, 1024),
                                         image_metadata());
        // Serves as the reference values and also touches the whole file, so that its pages are
        // mapped before the case starts.
        std::vector<double> const all = read_all<double>(reader, numerical_type::float64);
        std::vector<bool> const before = testing::find_mapped_pages(data, size);
        if (before.size() != 10 || std::find(before.begin(), before.end(), false) != before.end())
            GTEST_SKIP() << "the kernel does not tell which pages are mapped";
        // The read faults its frames' pages in again, as a first read does:
        // a read that finds its pages mapped already leaves them.
        for (auto const& offsets : c.offsets) {
            // Rounds the start of the frame down and its end up to whole pages, as madvise needs
            // an aligned start. Frame 1 gives 12288 to 28672. For the last frame the end is cut to
            // the file size, 37888.
            std::uint64_t const first = (1024 + offsets[0] * 12288) / page * page;
            std::uint64_t const end = std::min(size, (1024 + (offsets[0] + 1) * 12288 + page - 1) / page * page);
            ASSERT_EQ(::madvise(const_cast<std::byte*>(data) + first, end - first, MADV_DONTNEED), 0);
        }
        image_transfer_plan plan(image_transfer_shape(c.shape, 3, 3));
        std::vector<std::uint64_t> array_extents = c.shape;
        array_extents[0] = c.offsets.size();
        // Region i goes to slot i of the array, whose first extent was set to the number of
        // regions.
        for (std::uint64_t i = 0; i < c.offsets.size(); ++i) plan.add(c.offsets[i], std::vector<std::uint64_t>{i, 0, 0});
        auto const read = [&] {
            array target = make_array(make_contiguous_array_descriptor(array_extents, numerical_type::float64));
            reader.read_dropping_pages(array_ref(target), plan);
            auto const* const values = reinterpret_cast<double const*>(target.get_data());
            std::uint64_t wrong = 0;
            // Counts the differences, so that a failure gives one number instead of thousands of
            // messages. The row origin is left out of the index because it is zero in these cases;
            // the column origin, 16 in the box of rows, is added.
            for (std::uint64_t i = 0; i < c.offsets.size(); ++i)
                for (std::uint64_t r = 0; r < c.shape[1]; ++r)
                    for (std::uint64_t k = 0; k < c.shape[2]; ++k)
                        wrong += values[(i * c.shape[1] + r) * c.shape[2] + k] !=
                                 all[(c.offsets[i][0] * 48 + r) * 64 + c.offsets[i][2] + k];
            return wrong;
        };
        EXPECT_EQ(read(), 0u);
        // Looked at before the second read, which needs the dropped pages again and must get the
        // same values from the file.
        EXPECT_EQ(testing::find_mapped_pages(data, size), c.mapped);
        EXPECT_EQ(read(), 0u);
    }
}

}  // namespace
}  // namespace nurvel
