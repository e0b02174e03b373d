/*
 * Checks three small parts of the library: the version numbers it reports, the exception types it
 * throws and the logger it writes to.
 */
#include <nurvel/exceptions.hpp>
#include <nurvel/library_version.hpp>

#include <gtest/gtest.h>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include "core/logger.hpp"

namespace nurvel {
namespace {

TEST(library_version, is_0_1_4) {
    auto const version = get_library_version();
    EXPECT_EQ(version.major, 0u);
    EXPECT_EQ(version.minor, 1u);
    EXPECT_EQ(version.patch, 4u);
}

TEST(exceptions, are_runtime_errors_carrying_their_message) {
    auto check = [](auto const& error) {
        // Binding to this reference compiles only for types derived from std::runtime_error, and
        // the message is then read as a handler of the base type would read it.
        std::runtime_error const& base = error;
        EXPECT_STREQ(base.what(), "x: A sentence.");
    };
    check(image_file_error("x: A sentence."));
    check(image_file_format_error(std::string("x: A sentence.")));
    check(unsupported_operation_error("x: A sentence."));
}

TEST(logger, is_named_nurvel_at_info_with_one_stderr_colour_sink_outside_the_registry) {
    auto& logger = get_logger();
    // Both calls must give the same object, so a level set through one reference holds for later
    // callers.
    EXPECT_EQ(&logger, &get_logger());
    EXPECT_EQ(logger.name(), "nurvel");
    EXPECT_EQ(logger.level(), spdlog::level::info);
    EXPECT_EQ(logger.flush_level(), spdlog::level::off);
    ASSERT_EQ(logger.sinks().size(), 1u);
    using sink_type = spdlog::sinks::ansicolor_stderr_sink<spdlog::details::console_mutex>;
    // dynamic_cast gives null for a sink of another type.
    EXPECT_NE(dynamic_cast<sink_type*>(logger.sinks().front().get()), nullptr);
    // The name stays free in spdlog's global registry, so a program can register its own logger
    // under it.
    EXPECT_EQ(spdlog::get("nurvel"), nullptr);
}

}  // namespace
}  // namespace nurvel
