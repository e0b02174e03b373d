#pragma once
// Which sanitizers the test executable was built with. GCC says so with
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang with __has_feature.

namespace nurvel::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool built_with_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool built_with_address_sanitizer = true;
#else
inline constexpr bool built_with_address_sanitizer = false;
#endif
#else
inline constexpr bool built_with_address_sanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool built_with_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool built_with_thread_sanitizer = true;
#else
inline constexpr bool built_with_thread_sanitizer = false;
#endif
#else
inline constexpr bool built_with_thread_sanitizer = false;
#endif

inline constexpr bool built_with_a_sanitizer = built_with_address_sanitizer || built_with_thread_sanitizer;

}  // namespace nurvel::testing
