// Contiguous complex rows are converted as real rows of twice the length, part
// by part. Where the source and the destination share memory that would store
// a part before its partner is read, so such rows must still give the result
// of converting one complex value at a time in visiting order.

#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "transfer/unsigned_file_rows.hpp"

namespace nurvel {
namespace {

constexpr numerical_type complex_types[] = {numerical_type::complex_float16, numerical_type::complex_float32,
                                            numerical_type::complex_float64};

TEST(complex_rows, convert_one_value_at_a_time_where_source_and_destination_overlap) {
    std::vector<numerical_type> const array_types(std::begin(complex_types), std::end(complex_types));
    for (auto file_type : complex_types) {
        SCOPED_TRACE(to_string(file_type));
        transfer_test::expect_one_value_at_a_time_under_overlap(file_type, array_types);
    }
}

}  // namespace
}  // namespace nurvel
