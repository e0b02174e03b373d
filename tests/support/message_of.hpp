#pragma once
// The message of the exception of a given type that a call raises; the test
// fails when the call raises nothing or an exception of another type.

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace nurvel::testing {

template <typename Error, typename Call>
std::string message_of(Call&& call) {
    try {
        call();
    } catch (Error const& error) {
        return error.what();
    } catch (std::exception const& error) {
        ADD_FAILURE() << "a different exception was raised: " << error.what();
        return {};
    } catch (...) {
        ADD_FAILURE() << "a different exception was raised";
        return {};
    }
    ADD_FAILURE() << "nothing was raised";
    return {};
}

}  // namespace nurvel::testing
