#pragma once
// A private temporary folder per test, files of given bytes in it, and the
// type and message of what a call raises.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <unistd.h>

#include <nurvel/array.hpp>
#include <nurvel/exceptions.hpp>

namespace nurvel::file_test {

class temporary_folder_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        folder_ = std::filesystem::temp_directory_path() /
                  ("nurvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string path_of(std::string const& name) const { return (folder_ / name).string(); }

    // The names in the folder, sorted.
    std::vector<std::string> list_folder() const {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path folder_;
};

template <class byte_type>
void write_file(std::string const& path, std::vector<byte_type> const& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(stream.good()) << path;
}

inline std::vector<unsigned char> read_file(std::string const& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// What a call raised: its exact type (one of the library's or the standard
// ones the callers expect) and its message; "none" when it raised nothing.
struct raised {
    std::string type;
    std::string message;

    bool operator==(raised const&) const = default;
};

inline std::ostream& operator<<(std::ostream& stream, raised const& value) {
    return stream << value.type << " \"" << value.message << "\"";
}

inline raised raised_by(std::function<void()> const& call) {
    try {
        call();
    } catch (image_file_format_error const& error) {
        return {"image_file_format_error", error.what()};
    } catch (image_file_error const& error) {
        return {"image_file_error", error.what()};
    } catch (unsupported_operation_error const& error) {
        return {"unsupported_operation_error", error.what()};
    } catch (std::invalid_argument const& error) {
        return {"invalid_argument", error.what()};
    } catch (std::out_of_range const& error) {
        return {"out_of_range", error.what()};
    } catch (std::exception const& error) {
        return {typeid(error).name(), error.what()};
    } catch (...) {
        return {"something else", ""};
    }
    return {"none", ""};
}

// A float32 stack of the extents (images, rows, columns) whose values start
// at the seed, so that stacks of two seeds differ everywhere.
inline array make_float_stack(std::vector<std::uint64_t> const& extents, float seed) {
    array values = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    std::uint64_t const count = extents[0] * extents[1] * extents[2];
    auto* const data = reinterpret_cast<float*>(values.get_data());
    for (std::uint64_t i = 0; i < count; ++i) data[i] = seed + 0.25f * static_cast<float>(i % 4093);
    return values;
}

}  // namespace nurvel::file_test
