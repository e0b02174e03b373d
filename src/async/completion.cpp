#include <nurvel/completion.hpp>

namespace nurvel {

// Defined here so that the interfaces' type information lives in the library.
completion::~completion() = default;
completion_notifier::~completion_notifier() = default;

}  // namespace nurvel
