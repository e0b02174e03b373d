#pragma once
// What a transfer of complex values into real ones is refused with: both
// types, and the complex types that take the values as they are.

#include <string>

#include <nurvel/numerical_type.hpp>

namespace nurvel::transfer_test {

inline std::string refused_conversion(numerical_type file_type, numerical_type array_type, bool reading) {
    std::string const sentence =
        "image_region_transfer: The values of the file can not be converted into the data type asked for: ";
    if (reading)
        return sentence + "The file holds " + to_string(file_type) + " values, which are not converted into real " +
               to_string(array_type) +
               " values: read them into complex_float32 or complex_float64, and take the part or the magnitude "
               "wanted from there";
    return sentence + "The array holds " + to_string(array_type) +
           " values, which are not converted into a file of real " + to_string(file_type) +
           " values: give complex_float32 or complex_float64 as the file's type, or write the part or the magnitude "
           "wanted";
}

}  // namespace nurvel::transfer_test
