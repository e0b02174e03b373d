// The kernel group of int64 files.

#include "transfer/kernel_template.hpp"
#include "transfer/transfer_tops.hpp"

NURVEL_DEFINE_TRANSFER_TOPS(int64, std::int64_t)
