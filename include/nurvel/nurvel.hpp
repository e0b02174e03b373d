#pragma once
// Every public header of the library.

#include <nurvel/array.hpp>
#include <nurvel/array_descriptor.hpp>
#include <nurvel/exceptions.hpp>
#include <nurvel/export.hpp>
#include <nurvel/library_version.hpp>
#include <nurvel/numerical_type.hpp>
