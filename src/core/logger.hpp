#pragma once
// The library's one logger: "nurvel", standard error, level info. Internal.

#include <spdlog/logger.h>

namespace nurvel {

spdlog::logger& get_logger();

}  // namespace nurvel
