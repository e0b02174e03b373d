/*
 * Gives the version numbers compiled into the library itself.
 */
#include <nurvel/library_version.hpp>

namespace nurvel {

library_version get_library_version() noexcept {
    return {NURVEL_VERSION_MAJOR, NURVEL_VERSION_MINOR, NURVEL_VERSION_PATCH};
}

}  // namespace nurvel
