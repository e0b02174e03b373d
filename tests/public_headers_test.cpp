// Every public header is reachable through the umbrella header, and none of
// them needs an internal dependency.

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#ifndef NURVEL_SOURCE_DIR
#error "NURVEL_SOURCE_DIR must name the source tree"
#endif

namespace {

// A file that can't be opened gives an empty text. For nvl headers that text holds no include at
// all.
std::string read_file(std::filesystem::path const& path) {
    std::ifstream stream(path);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

TEST(public_headers, the_umbrella_header_includes_every_public_header) {
    std::filesystem::path const folder = std::filesystem::path(NURVEL_SOURCE_DIR) / "include" / "nurvel";
    std::string const umbrella = read_file(folder / "nurvel.hpp");
    // The iterator does not descend into subfolders, so this covers the entries directly in the
    // folder.
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        std::string const name = entry.path().filename().string();
        if (name == "nurvel.hpp") continue;
        // The line must be spelled exactly so, with angle brackets and one space.
        EXPECT_NE(umbrella.find("#include <nurvel/" + name + ">"), std::string::npos) << name;
    }
}

TEST(public_headers, include_no_dependency_of_the_implementation) {
    std::filesystem::path const folder = std::filesystem::path(NURVEL_SOURCE_DIR) / "include" / "nurvel";
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        std::string const text = read_file(entry.path());
        // These are beginnings of names: "<tiffio" matches <tiffio.h> and <tiffio.hxx> alike. The
        // lone quotation mark bans every include in quotes, whatever it names.
        for (char const* banned : {"<spdlog/", "<boost/", "<tiffio", "<fmt/", "\"", "<tiff.h>"}) {
            std::string const needle = std::string("#include ") + banned;
            EXPECT_EQ(text.find(needle), std::string::npos) << entry.path().filename() << " includes " << banned;
        }
    }
}

}  // namespace
