// Writes a stack of three images to an MRC file, then reads it back: the
// whole file, one image of the stack, and a region of one image through a plan.
#include <nurvel/nurvel.hpp>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

int main() {
    auto const folder = std::filesystem::temp_directory_path() /
                        ("nurvel-example-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directory(folder);
    std::string const path = (folder / "stack.mrcs").string();

    // Three 64 x 64 float32 images; a pixel's value tells where it lies.
    std::vector<std::uint64_t> const extents{3, 64, 64};
    nurvel::array stack = nurvel::make_array(
        nurvel::make_contiguous_array_descriptor(extents, nurvel::numerical_type::float32));
    auto* pixels = reinterpret_cast<float*>(stack.get_data());
    for (std::uint64_t i = 0; i < 3 * 64 * 64; ++i)
        pixels[i] = static_cast<float>(i / 4096 * 10000 + i / 64 % 64 * 100 + i % 64);

    // Written as a stack along the first axis; the file name picks the format.
    nurvel::write_stack(stack, path, *nurvel::image_file_write_format_selector::get_shared(),
                        nurvel::numerical_type::float32, nurvel::image_metadata{});

    // Readers come from a provider; this one opens files by path.
    nurvel::file_image_reader_provider provider(nurvel::image_file_read_format_selector::get_shared());

    // The whole file, in the file's own type (a type of -1).
    nurvel::array whole = nurvel::read(path, provider, static_cast<nurvel::numerical_type>(-1));
    auto const& whole_extents = whole.get_descriptor().get_extents();
    std::cout << "whole file: " << whole_extents[0] << " x " << whole_extents[1] << " x " << whole_extents[2]
              << ' ' << whole.get_descriptor().get_data_type() << '\n';

    // Image 2 of the stack, converted to float64. In code the index counts
    // from 0; the text form of the same location counts from 1: "3@path".
    nurvel::image_location parsed;
    nurvel::parse_image_location("3@" + path, parsed);
    std::cout << "3@path names image " << parsed.get_index_in_stack() << '\n';
    nurvel::array image = nurvel::read(nurvel::image_location(path, 2), provider, nurvel::numerical_type::float64);
    std::cout << "image 2: row 1, column 5 = " << reinterpret_cast<double const*>(image.get_data())[64 + 5]
              << '\n';

    // A 16 x 16 region of image 1 from row 8, column 24, converted to int32:
    // the plan's regions span the last two axes of the file and of the array.
    std::shared_ptr<nurvel::image_reader> reader = provider.acquire(path);
    nurvel::image_transfer_plan plan(nurvel::image_transfer_shape({16, 16}, 3, 2));
    std::vector<std::uint64_t> const file_offset{1, 8, 24};
    std::vector<std::uint64_t> const array_offset{0, 0};
    plan.add(file_offset, array_offset);
    std::vector<std::uint64_t> const patch_extents{16, 16};
    nurvel::array patch = nurvel::make_array(
        nurvel::make_contiguous_array_descriptor(patch_extents, nurvel::numerical_type::int32));
    reader->read(patch, plan);
    auto const* region = reinterpret_cast<std::int32_t const*>(patch.get_data());
    std::cout << "region: " << region[0] << " to " << region[16 * 16 - 1] << '\n';

    reader.reset();
    std::filesystem::remove_all(folder);
}
