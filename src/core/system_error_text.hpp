#pragma once
// The text the system gives for an error number, as strerror does but
// without strerror's shared buffer. Internal.

#include <string>
#include <system_error>

namespace nurvel {

inline std::string get_system_error_text(int error) { return std::generic_category().message(error); }

}  // namespace nurvel
