#pragma once
// The library's own exception classes; invalid arguments and ranges use the
// standard exceptions.

#include <stdexcept>

#include <nurvel/export.hpp>

namespace nurvel {

// A file that can not be found, opened, created, sized, mapped, flushed,
// written, locked or listed.
class NURVEL_API image_file_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// File contents that break the rules of their format.
class NURVEL_API image_file_format_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A valid request that the library does not serve.
class NURVEL_API unsupported_operation_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace nurvel
