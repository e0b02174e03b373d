#include "core/logger.hpp"

#include <memory>

#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/ansicolor_sink.h>

namespace nurvel {

spdlog::logger& get_logger() {
    // Built by hand rather than through the registry, so that the library
    // neither replaces nor is reached through the application's loggers.
    static spdlog::logger logger(
        "nurvel", std::make_shared<spdlog::sinks::ansicolor_stderr_sink<spdlog::details::console_mutex>>(
                      spdlog::color_mode::automatic));
    return logger;
}

}  // namespace nurvel
