#pragma once
// The library is built with hidden visibility; only what carries this mark is
// part of its binary interface.
#define NURVEL_API __attribute__((visibility("default")))
