#pragma once
// The library is built with hidden visibility; only what carries this mark is
// part of its binary interface.
#define NURVEL_API __attribute__((visibility("default")))

// The headers hand standard containers and strings to the library and back;
// under _GLIBCXX_DEBUG they have another layout than the library's, and the
// first call that passes one reads past it.
#ifdef _GLIBCXX_DEBUG
#error "nurvel: A program built with _GLIBCXX_DEBUG can not share standard containers with the library, which is built without it; _GLIBCXX_ASSERTIONS checks them and keeps their layout."
#endif
