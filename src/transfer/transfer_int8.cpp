// The kernel group of int8 files.

#include "transfer/kernel_template.hpp"
#include "transfer/transfer_tops.hpp"

NURVEL_DEFINE_TRANSFER_TOPS(int8, std::int8_t)
