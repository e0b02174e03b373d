// The kernel group of uint16 files.

#include "transfer/kernel_template.hpp"
#include "transfer/transfer_tops.hpp"

NURVEL_DEFINE_TRANSFER_TOPS(uint16, std::uint16_t)
