#pragma once
// What a call threw: nothing, or the exception's kind and message, in a form
// that tables of cases compare and print.

#include <nurvel/exceptions.hpp>

#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>

namespace nurvel::transfer_test {

struct outcome {
    std::string kind;
    std::string message;

    friend bool operator==(outcome const&, outcome const&) = default;
    friend std::ostream& operator<<(std::ostream& stream, outcome const& o) {
        return stream << (o.kind.empty() ? "no exception" : o.kind + ": " + o.message);
    }
};

template <typename Call>
outcome outcome_of(Call&& call) {
    try {
        call();
        return {};
    } catch (unsupported_operation_error const& error) {
        return {"unsupported_operation_error", error.what()};
    } catch (std::invalid_argument const& error) {
        return {"invalid_argument", error.what()};
    } catch (std::out_of_range const& error) {
        return {"out_of_range", error.what()};
    } catch (std::exception const& error) {
        return {"other exception", error.what()};
    }
}

}  // namespace nurvel::transfer_test
