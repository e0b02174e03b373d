// Reads a list of particle images, one "N@stack" line each (as a RELION
// STAR file names them), into one array on a thread pool; then reads the
// list again through a scratch directory, twice: the first pass fills the
// scratch from the stacks, the second is served by it.
#include <nurvel/nurvel.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Bytes this process has read from files so far (read and pread calls):
// what a pass costs the disk. Values served from a scratch are not read so.
std::uint64_t bytes_read_from_files() {
    std::ifstream io("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:") return value;
    return 0;
}

}  // namespace

int main() {
    auto const folder =
        std::filesystem::temp_directory_path() / ("nurvel-example-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directory(folder);

    // Three stacks of 40 particle images of 128 x 128 float32 values; a pixel
    // of image i of stack s holds s * 1000 + i.
    std::uint64_t const box = 128, images_per_stack = 40;
    for (std::uint64_t s = 0; s < 3; ++s) {
        std::vector<std::uint64_t> const extents{images_per_stack, box, box};
        nurvel::array stack = nurvel::make_array(
            nurvel::make_contiguous_array_descriptor(extents, nurvel::numerical_type::float32));
        auto* pixels = reinterpret_cast<float*>(stack.get_data());
        for (std::uint64_t i = 0; i < images_per_stack * box * box; ++i)
            pixels[i] = static_cast<float>(s * 1000 + i / (box * box));
        nurvel::write_stack(stack, (folder / ("stack_" + std::to_string(s) + ".mrcs")).string(),
                            *nurvel::image_file_write_format_selector::get_shared(),
                            nurvel::numerical_type::float32, nurvel::image_metadata{});
    }

    // The particle list: every third image of each stack, as "N@path" lines
    // that count from 1.
    std::ostringstream star;
    for (std::uint64_t s = 0; s < 3; ++s)
        for (std::uint64_t n = 1; n <= images_per_stack; n += 3)
            star << n << '@' << (folder / ("stack_" + std::to_string(s) + ".mrcs")).string() << '\n';

    std::vector<nurvel::image_location> particles;
    std::istringstream lines(star.str());
    for (std::string line; std::getline(lines, line);) {
        nurvel::image_location location;
        if (!nurvel::parse_image_location(line, location)) {
            std::cerr << "not a location: " << line << '\n';
            return 1;
        }
        particles.push_back(location);
    }

    // One array of all particles, its first axis counting them.
    std::vector<std::uint64_t> const extents{particles.size(), box, box};
    auto const descriptor =
        nurvel::make_contiguous_array_descriptor(extents, nurvel::numerical_type::float32);
    std::uint64_t const particle_bytes = particles.size() * box * box * sizeof(float);

    // A pool of 4 threads reads the stacks, one task per file, each through a
    // reader of the provider.
    auto const pool = std::make_shared<nurvel::thread_pool_executor>(4);
    auto const files = std::make_shared<nurvel::file_image_reader_provider>(
        nurvel::image_file_read_format_selector::get_shared());
    nurvel::executor_image_loader const loader(files, pool);

    // Reads every particle through the loader into a new array; the array
    // itself moves into the batch, and a further handle of it comes back.
    auto const read_particles = [&](nurvel::image_loader const& through, std::string const& what) {
        nurvel::array batch = nurvel::make_array(descriptor);
        nurvel::const_array result = batch.share_const();
        std::uint64_t const before = bytes_read_from_files();
        nurvel::read_batch_async(through, std::move(batch), particles)->get();  // get rethrows an error
        std::uint64_t const read = bytes_read_from_files() - before;
        std::cout << what << ": read from the stacks "
                  << (read >= particle_bytes ? "every particle's bytes"
                      // Each pass still opens every stack and reads its first
                      // bytes, a few KiB a stack: what the scratch serves is
                      // the rest.
                      : read < particle_bytes / 10
                          ? "less than a tenth of the particles' bytes: the scratch served them"
                          : "some particles' bytes")
                  << '\n';
        return result;
    };

    nurvel::const_array const particle_images = read_particles(loader, "on the pool");
    auto const* values = reinterpret_cast<float const*>(particle_images.get_data());
    std::cout << particles.size() << " particles of " << box << " x " << box << "; particle 0 holds "
              << values[0] << ", particle 14 holds " << values[14 * box * box] << ", particle 41 holds "
              << values[41 * box * box] << '\n';

    // A scratch over the same locations in a directory that many processes
    // may share. It holds the images the list names, loads them in runs of
    // 8 of a stack at a time, and takes at most 64 MiB of the directory
    // (these particles take 2.6 MiB; what does not fit is read from the
    // stacks each time). Its reader provider serves what the scratch holds,
    // and loads into it, through the file provider, what it lacks.
    nurvel::image_location_grouping const grouping(particles);
    auto const scratch = nurvel::create_directory_image_scratch(
        grouping, *files, (folder / "scratch").string(), 8, std::uint64_t{64} << 20);
    auto const cached = std::make_shared<nurvel::scratch_image_reader_provider>(files, scratch);
    nurvel::executor_image_loader const cached_loader(cached, pool);
    for (int pass = 1; pass <= 2; ++pass) {
        nurvel::const_array const again =
            read_particles(cached_loader, "through the scratch, pass " + std::to_string(pass));
        bool const same = std::equal(values, values + particles.size() * box * box,
                                     reinterpret_cast<float const*>(again.get_data()));
        std::cout << "  " << (same ? "the same values as on the pool" : "other values than on the pool") << '\n';
    }

    std::filesystem::remove_all(folder);
}
