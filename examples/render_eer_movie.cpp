// Makes a small EER file (a counting detector's movie of 6 frames of 8 x 8
// pixels), then reads it like any other image file: as a stack of one image
// per fraction of its frames, each counting the events of its fraction per
// pixel at a binning.
#include <nurvel/nurvel.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

void put(bytes& file, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) file.push_back(static_cast<unsigned char>(value >> 8 * i));
}

// The events of a frame, given by their pixels (row * 8 + column, in
// increasing order), in the code of scheme 65000: per event the count of
// empty pixels before it in 8 bits, then its place within its pixel across
// and down in 2 bits each (2 and 2 put it in the first subpixel), packed
// from the lowest bit of each byte up.
bytes encode_frame(std::vector<std::uint32_t> const& pixels) {
    bytes strip;
    std::uint32_t held = 0, bits = 0, next = 0;
    for (std::uint32_t pixel : pixels) {
        held |= ((pixel - next) | 2u << 8 | 2u << 10) << bits;
        next = pixel + 1;
        for (bits += 12; bits >= 8; bits -= 8, held >>= 8) strip.push_back(static_cast<unsigned char>(held));
    }
    if (bits > 0) strip.push_back(static_cast<unsigned char>(held));
    return strip;
}

// A little-endian TIFF file of one page per frame, each page a single strip
// of the frame's events. EER files come from the detector's software; this
// one is written by hand only to keep the example self-contained.
bytes make_eer_file(std::vector<std::vector<std::uint32_t>> const& frames) {
    bytes file{'I', 'I', 42, 0};
    std::size_t link = file.size();  // where the offset of the next page goes
    put(file, 0, 4);
    for (auto const& frame : frames) {
        bytes const strip = encode_frame(frame);
        auto const strip_offset = static_cast<std::uint32_t>(file.size());
        file.insert(file.end(), strip.begin(), strip.end());
        if (file.size() % 2 != 0) file.push_back(0);
        for (int i = 0; i < 4; ++i) file[link + i] = static_cast<unsigned char>(file.size() >> 8 * i);
        // Tag, type (3 a 16-bit, 4 a 32-bit value), count and value of each
        // field, in increasing tag order.
        std::uint32_t const fields[][4] = {{256, 3, 1, 8},          {257, 3, 1, 8},
                                           {259, 3, 1, 65000},      {273, 4, 1, strip_offset},
                                           {279, 4, 1, static_cast<std::uint32_t>(strip.size())}};
        put(file, 5, 2);
        for (auto const& field : fields) {
            put(file, field[0], 2);
            put(file, field[1], 2);
            put(file, field[2], 4);
            put(file, field[3], 4);
        }
        link = file.size();
        put(file, 0, 4);
    }
    return file;
}

}  // namespace

int main() {
    auto const folder = std::filesystem::temp_directory_path() /
                        ("nurvel-example-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directory(folder);
    std::string const path = (folder / "movie.eer").string();

    // In frame f an event at row f, column f (a spot that moves along the
    // diagonal), and one at row 7, column 0 (a pixel that counts in every
    // frame).
    std::vector<std::vector<std::uint32_t>> frames;
    for (std::uint32_t f = 0; f < 6; ++f) frames.push_back({f * 8 + f, 7 * 8 + 0});
    bytes const file = make_eer_file(frames);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));

    // Event files are opened through the event-file formats, not the image
    // formats. The image reader provider cuts the frames into 3 fractions of
    // 2 frames and counts the events of each in pixels of 2 x 2 detector
    // pixels.
    auto const events = std::make_shared<nurvel::file_detector_event_timeline_reader_provider>(
        nurvel::detector_event_timeline_file_read_format_selector::get_shared());
    auto const renderer = std::make_shared<nurvel::counting_detector_event_renderer>(nurvel::detector_event_binning(2));
    nurvel::detector_event_image_reader_provider provider(events, nurvel::detector_event_fractionation(3), renderer);

    // From here on it is an image file: a stack of 3 images of 4 x 4 pixels,
    // read whole and converted from the counts' uint32 to uint16.
    nurvel::array movie = nurvel::read(path, provider, nurvel::numerical_type::uint16);
    auto const& extents = movie.get_descriptor().get_extents();
    std::cout << "movie: " << extents[0] << " x " << extents[1] << " x " << extents[2] << ' '
              << movie.get_descriptor().get_data_type() << '\n';
    auto const* counts = reinterpret_cast<std::uint16_t const*>(movie.get_data());
    for (std::uint64_t fraction = 0; fraction < extents[0]; ++fraction) {
        std::cout << "fraction " << fraction << ':';
        for (std::uint64_t pixel = 0; pixel < 16; ++pixel)
            std::cout << (pixel % 4 == 0 && pixel > 0 ? " /" : "") << ' ' << counts[fraction * 16 + pixel];
        std::cout << '\n';
    }

    std::filesystem::remove_all(folder);
}
