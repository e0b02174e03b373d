// The kernel group of complex_float32 files.

#include "transfer/kernel_template.hpp"
#include "transfer/transfer_tops.hpp"

NURVEL_DEFINE_TRANSFER_TOPS(complex_float32, complex_value<float>)
