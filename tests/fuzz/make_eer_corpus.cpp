// Writes the seeds of the EER fuzzer into the folder given: small EER files
// of each scheme and layout, made by the tests' writer. Built by hand:
//   g++ -std=c++20 -Itests tests/fuzz/make_eer_corpus.cpp -o make_eer_corpus
#include <fstream>
#include <string>

#include "formats/eer/eer_test_writer.hpp"

namespace t = nurvel::eer_test;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string const folder = argv[1];
    auto const save = [&](std::string const& name, t::bytes_t const& bytes) {
        std::ofstream(folder + "/" + name, std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    t::movie const m0 = t::make_movie(12, 6, t::widths_65000, 3, 0.2, 1, {1});
    save("65000-strips", t::build_tiff(t::make_pages(m0, 2, 65000)));
    t::movie const m1 = t::make_movie(9, 4, t::widths_65001, 2, 0.3, 2);
    save("65001-bigtiff-mm", t::build_tiff(t::make_pages(m1, 4, 65001), {true, true}));
    t::movie const m2 = t::make_movie(10, 5, {5, 3, 1}, 2, 0.3, 3);
    save("65002-short", t::build_tiff(t::make_pages(m2, 3, 65002, 3)));
    save("65002-long-mm", t::build_tiff(t::make_pages(m2, 1, 65002, 4), {true, false}));
    auto holes = t::make_pages(m0, 3, 65000);
    holes[0].strips[1] = std::nullopt;
    holes[2].strips.clear();
    save("65000-holes", t::build_tiff(holes));
    // Chains of frames that run in a loop, and a frame whose one strip is
    // stated to hold no bytes.
    save("65001-loop", t::build_looping_tiff(t::make_pages(m1, 4, 65001), 0));
    save("65000-bigtiff-mm-loop", t::build_looping_tiff(t::make_pages(m0, 6, 65000), 1, {true, true}));
    auto empty = t::make_pages_sharing_one_strip(8, 2, {{0, 3, 1, 2}, {5, 7, 3, 0}});
    empty[1].states_empty_strips = true;
    save("65001-empty-strip", t::build_tiff(empty));
    // Raw strips for the decoder half of the target: widths, row width,
    // rows, then the stream.
    save("strip-7-2-2", {6, 0x22, 3, 1, 0x02, 0x03, 0x28});
    save("strip-8-2-2", {7, 0x22, 255, 2, 0xFF, 0x01, 0x0A});
    save("strip-8-2-2-escapes-of-12", {0x17, 0x22, 255, 2, 0xFF, 0x01, 0x0A});
    // A frame of 65000 whose gaps need escapes.
    t::movie const m3 = t::make_movie(40, 20, t::widths_65000, 1, 0.004, 4);
    save("65000-escapes", t::build_tiff(t::make_pages(m3, 20, 65000)));
    return 0;
}
