// The kernel group of float64 files.

#include "transfer/kernel_template.hpp"
#include "transfer/transfer_tops.hpp"

NURVEL_DEFINE_TRANSFER_TOPS(float64, double)
