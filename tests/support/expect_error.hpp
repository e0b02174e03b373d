#pragma once
// Expects a call to raise an exception of a given type with exactly the given
// message; nothing raised, or another type, fails the test as well.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "support/message_of.hpp"

namespace nurvel::testing {

template <typename Error, typename Call>
void expect_error(Call&& call, std::string_view message) {
    EXPECT_EQ(message_of<Error>(call), message);
}

// The same, naming the case in whatever fails.
template <typename Error, typename Call>
void expect_error(Call&& call, std::string_view message, std::string const& context) {
    SCOPED_TRACE(context);
    expect_error<Error>(std::forward<Call>(call), message);
}

}  // namespace nurvel::testing
