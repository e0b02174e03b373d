#pragma once
// The version the library reports about itself.

#include <cstdint>

#include <nurvel/export.hpp>

namespace nurvel {

struct library_version {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t patch;
};

NURVEL_API library_version get_library_version() noexcept;

}  // namespace nurvel
