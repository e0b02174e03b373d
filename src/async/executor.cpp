#include <nurvel/executor.hpp>

namespace nurvel {

// Defined here so that the interfaces' type information lives in the library.
task::~task() = default;
executor::~executor() = default;

}  // namespace nurvel
