#include "formats/builtin_image_file_formats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace nurvel {
namespace {

// The names, in order, that the factories' formats answer.
template <typename Factories>
std::vector<std::string> get_names(Factories const& factories) {
    std::vector<std::string> names;
    for (auto const factory : factories) {
        auto const format = factory();
        EXPECT_NE(format, nullptr);
        if (format != nullptr) names.push_back(format->get_name());
    }
    return names;
}

// True when every name is one of the expected ones, each at most once and in
// the expected order; formats that are not built yet may be missing.
bool is_ordered_subset(std::vector<std::string> const& names, std::vector<std::string> const& order) {
    auto next = order.begin();
    for (std::string const& name : names) {
        next = std::find(next, order.end(), name);
        if (next == order.end()) return false;
        ++next;
    }
    return true;
}

TEST(builtin_image_file_formats, come_in_the_order_that_breaks_ties) {
    std::vector<std::string> const read_names = get_names(get_builtin_image_file_read_format_factories());
    std::vector<std::string> const write_names = get_names(get_builtin_image_file_write_format_factories());
    EXPECT_TRUE(is_ordered_subset(read_names, {"DM", "MRC", "TIFF"})) << ::testing::PrintToString(read_names);
    EXPECT_TRUE(is_ordered_subset(write_names, {"MRC", "TIFF"})) << ::testing::PrintToString(write_names);
}

}  // namespace
}  // namespace nurvel
