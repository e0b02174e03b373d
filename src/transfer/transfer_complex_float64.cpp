// The kernel group of complex_float64 files.

#include "transfer/kernel_template.hpp"
#include "transfer/transfer_tops.hpp"

NURVEL_DEFINE_TRANSFER_TOPS(complex_float64, complex_value<double>)
