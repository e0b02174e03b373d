#pragma once
// Every public header includes this one before its own declarations, so
// that a program built to an older standard meets this refusal first, not
// the first use of std::span.
#if __cplusplus < 202002L
#error "nurvel: The library's headers need C++20 or later: build the program with -std=c++20 (or a later standard); g++ 12 builds C++17 unless told otherwise."
#endif

// The library is built with hidden visibility; only what carries this mark is
// part of its binary interface.
#define NURVEL_API __attribute__((visibility("default")))

// The headers hand standard containers and strings to the library and back;
// under _GLIBCXX_DEBUG they have another layout than the library's, and the
// first call that passes one reads past it.
#ifdef _GLIBCXX_DEBUG
#error "nurvel: A program built with _GLIBCXX_DEBUG can not share standard containers with the library, which is built without it; _GLIBCXX_ASSERTIONS checks them and keeps their layout."
#endif
