// The table of conversions between types in docs/reference.md, carried
// out: every example in it is read from a file of its first type into an
// array of its second, and written from an array of its first type into a
// file of its second, through the public read and write functions.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <nurvel/nurvel.hpp>

#include "support/message_of.hpp"
#include "support/temporary_directory.hpp"
#include "transfer/half_precision.hpp"
#include "transfer/refused_conversion.hpp"

namespace nurvel {
namespace {

using bytes_t = std::vector<unsigned char>;

// Value and result stay as the text of the table, because how a text is parsed depends on the type
// beside it.
struct example {
    numerical_type from;
    std::string value;
    numerical_type into;
    std::string result;  // "refused" for a refused conversion
};

// A file that can't be opened gives an empty string, in which find_examples finds no marker, so
// the run fails at the test's check of the number of examples.
std::string read_readme() {
    std::ifstream stream(std::string(NURVEL_SOURCE_DIR) + "/docs/reference.md");
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

std::optional<numerical_type> find_type(std::string const& name) {
    // The search relies on the enumerators having the values 0 to 14. A type with a higher value
    // would not be found, and find_examples would report its examples as failures.
    for (int value = 0; value <= 14; ++value)
        if (name == to_string(static_cast<numerical_type>(value))) return static_cast<numerical_type>(value);
    return std::nullopt;
}

// The examples of the table that follows the marker line, one per
// "type value → type value" in its last column.
std::vector<example> find_examples(std::string const& readme) {
    std::vector<example> examples;
    std::size_t const marker = readme.find("<!-- conversion table:");
    if (marker == std::string::npos) return examples;
    std::istringstream lines(readme.substr(marker));
    std::string line;
    // Drops the marker line itself. The table must start on the next line, since the loop below
    // ends at the first line that does not begin with '|'.
    std::getline(lines, line);
    // The groups are type, value, type, value. A value in parentheses may hold a space, as in "(1,
    // 2)"; another value ends at white space, ';' or '|', so several examples separated by ';' can
    // share a cell.
    std::regex const item(R"(([a-z_0-9]+) (\([^)]*\)|[^\s;|]+) → ([a-z_0-9]+) (\([^)]*\)|[^\s;|]+))");
    while (std::getline(lines, line) && line.starts_with('|')) {
        // Starting at size - 2 steps over the closing '|' of the row. In "| a | b |", of 9
        // characters, the search starts at 7 and finds the '|' at 4, which leaves "| b |".
        std::string const last = line.substr(line.rfind('|', line.size() - 2));
        for (std::sregex_iterator match(last.begin(), last.end(), item), end; match != end; ++match) {
            auto const from = find_type((*match)[1]);
            auto const into = find_type((*match)[3]);
            if (!from || !into) {
                ADD_FAILURE() << "no type of that name in " << match->str();
                // The failure is recorded, but the remaining examples are still collected and run.
                continue;
            }
            examples.push_back({*from, (*match)[2], *into, (*match)[4]});
        }
    }
    return examples;
}

// The bytes are in the machine's own order, as in an array's memory. The test compares such bytes
// and not numbers, so a NaN can equal a NaN and -0.0 differs from 0.0.
template <typename T>
bytes_t bytes_of(T value) {
    bytes_t bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// An integer that the type holds exactly, so that a slip in the table does
// not pass as a value that wraps.
template <typename T>
bytes_t parse_integer(std::string const& text) {
    // Receives the number of characters parsed. For "12x" it is 2 and not 3, which fails the check
    // below.
    std::size_t used = 0;
    if constexpr (std::is_signed_v<T>) {
        long long const value = std::stoll(text, &used);
        EXPECT_TRUE(used == text.size() && value >= std::numeric_limits<T>::min() &&
                    value <= std::numeric_limits<T>::max())
            << text;
        return bytes_of(static_cast<T>(value));
    } else {
        unsigned long long const value = std::stoull(text, &used);
        // stoull takes "-1" and returns 18446744073709551615, which is within the range of uint64,
        // so the sign has to be checked in the text.
        EXPECT_TRUE(used == text.size() && text[0] != '-' && value <= std::numeric_limits<T>::max()) << text;
        return bytes_of(static_cast<T>(value));
    }
}

bytes_t parse_real(numerical_type type, std::string const& text) {
    switch (type) {
    case numerical_type::boolean: return parse_integer<std::uint8_t>(text);
    case numerical_type::int8: return parse_integer<std::int8_t>(text);
    case numerical_type::uint8: return parse_integer<std::uint8_t>(text);
    case numerical_type::int16: return parse_integer<std::int16_t>(text);
    case numerical_type::uint16: return parse_integer<std::uint16_t>(text);
    case numerical_type::int32: return parse_integer<std::int32_t>(text);
    case numerical_type::uint32: return parse_integer<std::uint32_t>(text);
    case numerical_type::int64: return parse_integer<std::int64_t>(text);
    case numerical_type::uint64: return parse_integer<std::uint64_t>(text);
    // strtof also reads "inf" and "nan". The half is made from the float32 value by the library's
    // own internal conversion.
    case numerical_type::float16: return bytes_of(convert_float32_to_float16(std::strtof(text.c_str(), nullptr)));
    case numerical_type::float32: return bytes_of(std::strtof(text.c_str(), nullptr));
    case numerical_type::float64: return bytes_of(std::strtod(text.c_str(), nullptr));
    default: ADD_FAILURE() << "no real type"; return {};
    }
}

// A real type comes back unchanged, which is how parse_value tells real types from complex ones.
numerical_type get_component_type(numerical_type type) {
    switch (type) {
    case numerical_type::complex_float16: return numerical_type::float16;
    case numerical_type::complex_float32: return numerical_type::float32;
    case numerical_type::complex_float64: return numerical_type::float64;
    default: return type;
    }
}

// A value as the table writes it: a number, or "(real, imaginary)".
bytes_t parse_value(numerical_type type, std::string const& text) {
    numerical_type const component = get_component_type(type);
    if (component == type) return parse_real(type, text);
    std::smatch parts;
    // "(1.5, -2)" gives the parts "1.5" and "-2". The pattern needs exactly one space after the
    // comma.
    if (!std::regex_match(text, parts, std::regex(R"(\((\S+), (\S+)\))"))) {
        ADD_FAILURE() << text << " is no complex value";
        return {};
    }
    bytes_t bytes = parse_real(component, parts[1]);
    bytes_t const imaginary = parse_real(component, parts[2]);
    // The real part comes first and the imaginary part follows without a gap, so a complex_float32
    // value takes 4 + 4 bytes.
    bytes.insert(bytes.end(), imaginary.begin(), imaginary.end());
    return bytes;
}

// Makes an image of one element. The value must have the size of the type, as parse_value returns
// it; the empty bytes of a failed parse copy nothing.
array make_image(numerical_type type, bytes_t const& value) {
    std::vector<std::uint64_t> const extents{1, 1};
    array image = make_array(make_contiguous_array_descriptor(extents, type));
    std::memcpy(image.get_data(), value.data(), value.size());
    return image;
}

// Takes the first element alone, which is the whole of the 1 by 1 images used here.
bytes_t get_bytes(array const& image) {
    auto const* data = reinterpret_cast<unsigned char const*>(image.get_data());
    return {data, data + get_size(image.get_descriptor().get_data_type())};
}

// TIFF files hold every type but boolean and complex_float16.
bool has_tiff_files(numerical_type type) {
    return type != numerical_type::boolean && type != numerical_type::complex_float16;
}

TEST(readme_conversion_table, every_example_is_what_the_library_reads_and_writes) {
    std::vector<example> const examples = find_examples(read_readme());
    // Without a lower bound, a lost marker or a changed table format would leave the loop below
    // empty and the test would pass.
    ASSERT_GE(examples.size(), 20u) << "docs/reference.md has no conversion table after a line <!-- conversion table: -->";

    testing::temporary_directory const folder;
    auto const& selector = *image_file_write_format_selector::get_shared();
    file_image_reader_provider provider(image_file_read_format_selector::get_shared());
    int number = 0;
    for (example const& e : examples) {
        std::string const name = std::string(to_string(e.from)) + " " + e.value + " → " + to_string(e.into);
        ASSERT_TRUE(has_tiff_files(e.from)) << name << ": examples begin at a type TIFF files hold";
        array const source = make_image(e.from, parse_value(e.from, e.value));
        // An example takes two numbers: the first uses 0.tif as its source and 1.tif for the
        // converted file, the second 2.tif and 3.tif.
        std::string const file = folder.path_of(std::to_string(number++) + ".tif");
        // The file has the array's own type, so a conversion can first happen when read_into reads
        // it as e.into.
        write_single(source, file, selector, e.from, image_metadata());
        std::string const written = folder.path_of(std::to_string(number++) + ".tif");
        // Both directions are lambdas so that message_of can run them and catch the refusal.
        auto const read_into = [&] { return get_bytes(read(file, provider, e.into)); };
        // Here the conversion is in the writing: the file is read back as the type it was written
        // in.
        auto const write_into = [&] {
            write_single(source, written, selector, e.into, image_metadata());
            return get_bytes(read(written, provider, e.into));
        };

        if (e.result == "refused") {
            // The table's sentence, then the types.
            EXPECT_EQ(testing::message_of<unsupported_operation_error>(read_into),
                      transfer_test::refused_conversion(e.from, e.into, true))
                << name << ", read";
            if (has_tiff_files(e.into)) {
                // The file's type is the first argument in both expectations, so the two types
                // change places for writing, and the flag is false.
                EXPECT_EQ(testing::message_of<unsupported_operation_error>(write_into),
                          transfer_test::refused_conversion(e.into, e.from, false))
                    << name << ", written";
            }
            continue;
        }
        // The result is parsed as the second type, so its bytes can be compared directly with the
        // element read.
        bytes_t const expected = parse_value(e.into, e.result);
        EXPECT_EQ(read_into(), expected) << name << " " << e.result << ", read";
        if (has_tiff_files(e.into)) {
            EXPECT_EQ(write_into(), expected) << name << " " << e.result << ", written";
        }
    }
}

}  // namespace
}  // namespace nurvel
