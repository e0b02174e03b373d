// The kernel group of uint64 files.

#include "transfer/kernel_template.hpp"
#include "transfer/transfer_tops.hpp"

NURVEL_DEFINE_TRANSFER_TOPS(uint64, std::uint64_t)
