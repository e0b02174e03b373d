// What the library says when a request fails: each error is an exception of
// a type that tells what kind of failure it is, with a message that names
// the file, says what failed and gives the facts, and the way out where
// there is one.
#include <nurvel/nurvel.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string folder_name;

// The message with the example's own temporary folder shown as FOLDER, so
// that what it prints is the same on every run.
std::string shown(std::string text) {
    for (std::size_t at; (at = text.find(folder_name)) != std::string::npos;)
        text.replace(at, folder_name.size(), "FOLDER");
    return text;
}

void report(std::function<void()> const& request) {
    try {
        request();
        std::cout << "done\n";
    } catch (nurvel::image_file_error const& error) {  // opening, creating, reading or writing the file
        std::cout << "image_file_error: " << shown(error.what()) << '\n';
    } catch (nurvel::image_file_format_error const& error) {  // contents that break the format
        std::cout << "image_file_format_error: " << shown(error.what()) << '\n';
    } catch (nurvel::unsupported_operation_error const& error) {  // a valid request not served
        std::cout << "unsupported_operation_error: " << shown(error.what()) << '\n';
    } catch (std::out_of_range const& error) {
        std::cout << "out_of_range: " << shown(error.what()) << '\n';
    } catch (std::invalid_argument const& error) {
        std::cout << "invalid_argument: " << shown(error.what()) << '\n';
    }
}

}  // namespace

int main() {
    auto const folder =
        std::filesystem::temp_directory_path() / ("nurvel-example-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directory(folder);
    folder_name = folder.string();
    std::string const stack = (folder / "stack.mrcs").string();

    std::vector<std::uint64_t> const extents{4, 16, 16};
    nurvel::array images =
        nurvel::make_array(nurvel::make_contiguous_array_descriptor(extents, nurvel::numerical_type::float32));
    std::fill_n(images.get_data(), 4 * 16 * 16 * sizeof(float), std::byte{0});
    auto const& formats = *nurvel::image_file_write_format_selector::get_shared();
    nurvel::write_stack(images, stack, formats, nurvel::numerical_type::float32, nurvel::image_metadata{});
    nurvel::file_image_reader_provider provider(nurvel::image_file_read_format_selector::get_shared());

    // A file that is not there.
    report([&] { nurvel::read((folder / "missing.mrc").string(), provider, nurvel::numerical_type::float32); });
    // An image past the end of the stack, in the text form users type.
    report([&] {
        nurvel::image_location location;
        nurvel::parse_image_location("5@" + stack, location);
        nurvel::read(location, provider, nurvel::numerical_type::float32);
    });
    // A name that no format writes (IMOD's name for a tomogram).
    report([&] {
        nurvel::write_stack(images, (folder / "tomogram.rec").string(), formats, nurvel::numerical_type::float32,
                            nurvel::image_metadata{});
    });
    // A type that MRC files do not hold.
    report([&] {
        nurvel::write_stack(images, (folder / "counts.mrc").string(), formats, nurvel::numerical_type::uint32,
                            nurvel::image_metadata{});
    });

    std::filesystem::remove_all(folder);
}
