// The kernel group of complex_float16 files.

#include "transfer/kernel_template.hpp"
#include "transfer/transfer_tops.hpp"

NURVEL_DEFINE_TRANSFER_TOPS(complex_float16, complex_value<float16_value>)
