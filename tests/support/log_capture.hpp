/*
 * Attaches a sink over an in-memory stream to the library's logger and takes it off again at
 * destruction; get_lines splits the text gathered so far. Records written before or after the
 * object's life are not seen.
 */
#pragma once
// Collects what the library's logger writes while it lives, one line per
// record as "level|source file|function|message".

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include "core/logger.hpp"

namespace nurvel {

class log_capture {
public:
    log_capture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(stream_)) {
        sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l|%s|%!|%v", spdlog::pattern_time_type::local,
                                                                         std::string("\n")));
        get_logger().sinks().push_back(sink_);
    }
    log_capture(log_capture const&) = delete;
    log_capture& operator=(log_capture const&) = delete;
    ~log_capture() {
        auto& sinks = get_logger().sinks();
        for (auto i = sinks.begin(); i != sinks.end(); ++i) {
            // Compares the sink pointer itself, so other sinks stay; the loop must stop after the
            // erase, which invalidates the iterator.
            if (*i == sink_) {
                sinks.erase(i);
                break;
            }
        }
    }

    std::vector<std::string> get_lines() const {
        std::vector<std::string> lines;
        std::istringstream text(stream_.str());
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

private:
    // Declared before sink_, which refers to it and so must be built after it and destroyed first.
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
};

}  // namespace nurvel
