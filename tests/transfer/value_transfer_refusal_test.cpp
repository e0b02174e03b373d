// The transfers that are refused: their exception types and messages, the
// order of the checks, and that nothing moves before the throw, with and
// without regions.

#include <nurvel/array.hpp>
#include <nurvel/array_descriptor.hpp>
#include <nurvel/exceptions.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>
#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/expect_error.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/reference_conversion.hpp"
#include "transfer/refused_conversion.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel {
namespace {

constexpr char const* refused_file_type = "image_region_transfer: Files are not transferred in that data type.";
constexpr char const* unknown_type = "dispatch_numerical_type: The numerical type is unknown.";

// Negative values and both ends of a 32-bit int are included, since a check of only an upper limit
// on a signed value would let the negative ones through. A new numerical type numbered 15 or 16
// would have to leave this list.
constexpr numerical_type unknown_types[] = {static_cast<numerical_type>(15), static_cast<numerical_type>(-1),
                                            static_cast<numerical_type>(16),
                                            static_cast<numerical_type>(0x7FFFFFFF),
                                            static_cast<numerical_type>(-0x7FFFFFFF - 1)};

using transfer_test::refused_conversion;
using testing::expect_error;

// A file and an array of 16-byte elements (room for any type), four regions
// of three elements each, and the same transfer without regions.
class refused_transfer : public ::testing::Test {
protected:
    // make_traversal is static and touches no member, so it can run in the initializer list. The
    // two copies must be taken after the loops, because expect_all_refused compares against them.
    refused_transfer()
        : file_(16 * 16), array_(16 * 16), filled_(make_traversal(4)), empty_(make_traversal(0)) {
        // Both factors are odd, so each buffer of 256 bytes holds every byte value once. The two
        // also differ at every index, since 7i + 1 and 11i + 3 could only match modulo 256 if 4i
        // were 254, so a byte copied to the same offset shows.
        for (std::size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<std::byte>(i * 7 + 1);
        for (std::size_t i = 0; i < array_.size(); ++i) array_[i] = static_cast<std::byte>(i * 11 + 3);
        file_before_ = file_;
        array_before_ = array_;
    }

    // Returns the read traversal first and the write traversal second, both made from one plan.
    static std::pair<image_region_traversal, image_region_traversal> make_traversal(std::uint64_t regions) {
        image_transfer_plan plan(image_transfer_shape({3}, 1, 1));
        // For four regions the first origins run 0, 3, 6, 9 and the second 9, 6, 3, 0, which fills
        // the extent of 12 on both sides in opposite order. More than four would make the unsigned
        // 3 - i wrap around.
        for (std::uint64_t i = 0; i < regions; ++i)
            plan.add(std::vector<std::uint64_t>{3 * i}, std::vector<std::uint64_t>{3 * (3 - i)});
        std::vector<std::uint64_t> const extents{12};
        std::vector<std::int64_t> const strides{1};
        return {make_image_region_read_traversal(plan, extents, strides, extents, strides, 0),
                make_image_region_write_traversal(plan, extents, strides, extents, strides, 0)};
    }

    // Every way in: read, a read of a range (also of no region), write; with
    // regions and without.
    template <typename Error>
    void expect_all_refused(numerical_type file_type, numerical_type array_type, bool reading, bool writing,
                            std::string const& message) {
        // Names the pair in every failure, since one test calls this for many pairs.
        std::string const context = "file type " + std::to_string(static_cast<int>(file_type)) + ", array type " +
                                    std::to_string(static_cast<int>(array_type));
        // The refusal has to come from the types alone. Code that looked at them only while
        // walking the regions would pass the round with four regions and fail the one with none.
        for (auto const* traversals : {&filled_, &empty_}) {
            // Named, not bound: the lambdas below capture them.
            auto const& read_traversal = traversals->first;
            auto const& write_traversal = traversals->second;
            std::uint64_t const count = read_traversal.get_offsets().get_region_count();
            // The flags choose the directions to try: the tests of complex against real types set
            // one of them, those of boolean and unknown types set both.
            if (reading) {
                expect_error<Error>(
                    [&] { transfer_file_to_array(read_traversal, array_.data(), array_type, file_.data(), file_type,
                                                 byte_order::little_endian); },
                    message, context + ", read of " + std::to_string(count) + " regions");
                // The other byte order must refuse with the same message, so the check cannot sit
                // in just one of the two paths.
                expect_error<Error>(
                    [&] { transfer_file_to_array(read_traversal, array_.data(), array_type, file_.data(), file_type,
                                                 byte_order::big_endian); },
                    message, context + ", swapped read of " + std::to_string(count) + " regions");
                expect_error<Error>(
                    [&] { transfer_file_to_array_range(read_traversal, 0, count, array_.data(), array_type,
                                                       file_.data(), file_type, byte_order::little_endian); },
                    message, context + ", read of the range of " + std::to_string(count) + " regions");
                // With four regions this starts at region 2 and takes none, so a filled traversal
                // also has nothing to move, and the types must still be refused.
                expect_error<Error>(
                    [&] { transfer_file_to_array_range(read_traversal, count / 2, 0, array_.data(), array_type,
                                                       file_.data(), file_type, byte_order::big_endian); },
                    message, context + ", read of an empty range");
            }
            if (writing) {
                expect_error<Error>(
                    [&] { transfer_array_to_file(write_traversal, array_.data(), array_type, file_.data(), file_type,
                                                 byte_order::little_endian); },
                    message, context + ", write of " + std::to_string(count) + " regions");
                expect_error<Error>(
                    [&] { transfer_array_to_file(write_traversal, array_.data(), array_type, file_.data(), file_type,
                                                 static_cast<byte_order>(2)); },
                    message, context + ", swapped write of " + std::to_string(count) + " regions");
            }
        }
        // Compared once for all calls above. The copies are never refreshed, so after one pair has
        // moved bytes the later pairs of the same test fail as well, and the first context
        // reported is the one to follow.
        EXPECT_EQ(file_, file_before_) << context;
        EXPECT_EQ(array_, array_before_) << context;
    }

    std::vector<std::byte> file_;
    std::vector<std::byte> array_;
    std::vector<std::byte> file_before_;
    std::vector<std::byte> array_before_;
    std::pair<image_region_traversal, image_region_traversal> filled_;
    std::pair<image_region_traversal, image_region_traversal> empty_;
};

// Tries reads only. The last argument of refused_conversion is true for a read, as here, and false
// for the write in the next test.
TEST_F(refused_transfer, a_complex_file_is_not_read_into_a_real_array) {
    for (auto file_type : reference::all_types)
        for (auto array_type : reference::all_types)
            if (reference::is_complex(file_type) && !reference::is_complex(array_type))
                expect_all_refused<unsupported_operation_error>(file_type, array_type, true, false,
                                                                refused_conversion(file_type, array_type, true));
}

// Boolean has to be left out by hand: it is not complex, but as a file type it is refused earlier
// and with refused_file_type, not with the message for a pair.
TEST_F(refused_transfer, a_complex_array_is_not_written_into_a_real_file) {
    for (auto file_type : reference::all_types)
        for (auto array_type : reference::all_types)
            if (file_type != numerical_type::boolean && !reference::is_complex(file_type) &&
                reference::is_complex(array_type))
                expect_all_refused<unsupported_operation_error>(file_type, array_type, false, true,
                                                                refused_conversion(file_type, array_type, false));
}

// The array type is dispatched before any pair is refused, so a complex file
// with an unknown array type reports the unknown type.
TEST_F(refused_transfer, an_unknown_array_type_is_an_invalid_argument_for_every_file_type) {
    for (auto file_type : reference::all_types) {
        // A boolean file would be refused before the array type is looked at, with
        // unsupported_operation_error instead of std::invalid_argument.
        if (file_type == numerical_type::boolean) continue;
        for (auto array_type : unknown_types)
            expect_all_refused<std::invalid_argument>(file_type, array_type, true, true, unknown_type);
    }
}

// The file type is refused before anything else, the array type included.
TEST_F(refused_transfer, boolean_and_unknown_file_types_are_not_transferred) {
    std::vector<numerical_type> file_types{numerical_type::boolean};
    file_types.insert(file_types.end(), std::begin(unknown_types), std::end(unknown_types));
    // The array types 15 and -1 put two faults into one call. A boolean file with array type 15
    // must report refused_file_type, not unknown_type, which pins the order of the checks.
    for (auto file_type : file_types)
        for (auto array_type : {numerical_type::boolean, numerical_type::float32, numerical_type::complex_float64,
                                static_cast<numerical_type>(15), static_cast<numerical_type>(-1)})
            expect_all_refused<unsupported_operation_error>(file_type, array_type, true, true, refused_file_type);
}

// The counterpart of the tests above, which would still pass if every pair were refused. The
// traversals are empty, so no bytes may move and the same buffers serve all types.
TEST_F(refused_transfer, every_accepted_pair_is_accepted_without_regions) {
    for (auto file_type : reference::all_types) {
        if (file_type == numerical_type::boolean) continue;
        for (auto array_type : reference::all_types) {
            // The bindings can be used directly here because EXPECT_NO_THROW runs its statement in
            // place and not in a lambda.
            auto const& [read_traversal, write_traversal] = empty_;
            if (reference::is_read_accepted(file_type, array_type)) {
                EXPECT_NO_THROW(transfer_file_to_array(read_traversal, array_.data(), array_type, file_.data(),
                                                       file_type, byte_order::big_endian));
            }
            // Both predicates take the source first, so the array type leads here and the file
            // type leads in the read above.
            if (reference::is_write_accepted(array_type, file_type)) {
                EXPECT_NO_THROW(transfer_array_to_file(write_traversal, array_.data(), array_type, file_.data(),
                                                       file_type, byte_order::big_endian));
            }
        }
    }
    EXPECT_EQ(file_, file_before_);
    EXPECT_EQ(array_, array_before_);
}

// Between two arrays the source stands where a file stands.
TEST(refused_array_transfer, follows_the_rules_of_file_types_for_the_source) {
    std::vector<std::uint64_t> const extents{8};
    // Room for 8 elements of up to 16 bytes, aligned for them, so every row below can view the
    // same memory as its own type.
    alignas(16) std::byte source_memory[8 * 16]{};
    alignas(16) std::byte destination_memory[8 * 16]{};
    // The destination holds 1 to 128 and the source only zeros, so any byte copied across would
    // show.
    for (std::size_t i = 0; i < sizeof destination_memory; ++i)
        destination_memory[i] = static_cast<std::byte>(i + 1);
    std::vector<std::byte> const before(std::begin(destination_memory), std::end(destination_memory));
    image_transfer_plan plan(image_transfer_shape({4}, 1, 1));
    // Four elements starting at 0 and at 2 stay within the extent of 8 on both sides, so bounds
    // cannot be the cause of a refusal.
    plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{2});
    image_transfer_plan const empty_plan(image_transfer_shape({4}, 1, 1));

    struct row {
        numerical_type source;
        numerical_type destination;
        std::string message;
    };
    // Boolean into boolean shows that equal types are no shortcut past the check of the source.
    // The complex rows expect the wording of a read, with the source in the place of the file
    // type.
    row const rows[] = {
        {numerical_type::boolean, numerical_type::uint8, refused_file_type},
        {numerical_type::boolean, numerical_type::boolean, refused_file_type},
        {numerical_type::complex_float32, numerical_type::float32,
         refused_conversion(numerical_type::complex_float32, numerical_type::float32, true)},
        {numerical_type::complex_float16, numerical_type::boolean,
         refused_conversion(numerical_type::complex_float16, numerical_type::boolean, true)}};
    for (auto const& r : rows) {
        array_descriptor const source = make_contiguous_array_descriptor(extents, r.source);
        array_descriptor const destination = make_contiguous_array_descriptor(extents, r.destination);
        const_array_ref const source_view(source_memory, source);
        array_ref const destination_view(destination_memory, destination);
        expect_error<unsupported_operation_error>(
            [&] { transfer_array_regions(source_view, destination_view, plan); }, r.message,
            std::string(to_string(r.source)) + " into " + to_string(r.destination));
    }
    // One comparison covers all rows, as none of them may have written anything.
    EXPECT_EQ(std::vector<std::byte>(std::begin(destination_memory), std::end(destination_memory)), before);

    // An uninitialized view is refused even when there is nothing to transfer.
    array_descriptor const source = make_contiguous_array_descriptor(extents, numerical_type::float32);
    const_array_ref const source_view(source_memory, source);
    // Source and destination share the float32 descriptor, so the pair of types is acceptable and
    // only a missing array can cause the two errors below.
    array_ref const destination_view(destination_memory, source);
    expect_error<std::invalid_argument>([&] { transfer_array_regions(source_view, array_ref(), empty_plan); },
                                          "The array is not initialized.", "empty destination");
    // Each side is left out in turn, so checking only one of the views would not be enough.
    expect_error<std::invalid_argument>(
        [&] { transfer_array_regions(const_array_ref(), destination_view, empty_plan); },
        "The array is not initialized.", "empty source");
    // The same views and the same empty plan pass once both arrays are present, which shows that
    // the empty plan did not cause the errors.
    EXPECT_NO_THROW(transfer_array_regions(source_view, destination_view, empty_plan));
}

}  // namespace
}  // namespace nurvel
