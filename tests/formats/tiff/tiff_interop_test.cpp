// Files exchanged with two TIFF writers and readers independent of this
// library: tifffile (Debian's python3-tifffile), which shares no code with
// libtiff, and libtiff's own tiffcp (libtiff-tools), which rewrites a file
// in another layout, compression or byte order.

#include <gtest/gtest.h>

#include <nurvel/array.hpp>
#include <nurvel/image_file_probe.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/file_test_support.hpp"
#include "formats/tiff/tiff_file_formats.hpp"
#include "formats/tiff/tiff_image_reader.hpp"
#include "formats/tiff/tiff_test_files.hpp"
#include "formats/tiff/tiff_test_reading.hpp"

namespace nurvel::tiff {
namespace {

using tiff_test::bytes_t;
using tiff_test::extents_t;
using tiff_test::page_options;

// The path is joined to NURVEL_SOURCE_DIR as adjacent literals, so the build has to define that
// macro as a string literal.
std::string const script = NURVEL_SOURCE_DIR "/tests/formats/tiff/tifffile_interop.py";

// The first interpreter that has tifffile and numpy; empty when none has.
// Looked for once: starting an interpreter is slow.
std::string const& find_python() {
    static std::string const found = [] {
        // A python3 found first on the PATH may lack the modules while the system's own has them,
        // so the second name is still tried.
        for (char const* candidate : {"python3", "/usr/bin/python3"}) {
            // The import fails with a non-zero status when either module is missing, and so does
            // the shell when there is no such interpreter.
            std::string const command = std::string(candidate) + " -c 'import tifffile, numpy' >/dev/null 2>&1";
            if (std::system(command.c_str()) == 0) return std::string(candidate);
        }
        return std::string();
    }();
    return found;
}

bool has_tiffcp() { return std::system("command -v tiffcp >/dev/null 2>&1") == 0; }

// One line of manifest.txt, its four fields parted by blanks, as in "a.tif a.raw uint8 3,17,23".
// The raw file holds the samples expected from the image file.
struct manifest_entry {
    std::string file;
    std::string raw;
    std::string type;
    // Outermost first: the last two are the extents of one page.
    extents_t extents;
};

// A file that can't be opened gives no entries rather than an error, so the caller has to check
// the count. An extent that is not a number makes std::stoull throw.
std::vector<manifest_entry> read_manifest(std::string const& path) {
    std::vector<manifest_entry> entries;
    std::ifstream stream(path);
    for (std::string line; std::getline(stream, line);) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        manifest_entry entry;
        std::string extents;
        fields >> entry.file >> entry.raw >> entry.type >> extents;
        std::istringstream list(extents);
        for (std::string extent; std::getline(list, extent, ',');) entry.extents.push_back(std::stoull(extent));
        entries.push_back(entry);
    }
    return entries;
}

class tifffile_interop_test : public file_test::temporary_folder_test {
protected:
    void SetUp() override {
        file_test::temporary_folder_test::SetUp();
        python_ = find_python();
        // A skip in SetUp keeps the test body from running, so run_script never meets an empty
        // python_.
        if (python_.empty()) GTEST_SKIP() << "no python3 with tifffile and numpy (python3-tifffile, python3-numpy)";
    }

    // Runs the script's command on the test's folder and returns the status of std::system, to be
    // compared with 0 alone. That call hands back no text, so both output streams go to a file,
    // which is read into output_ for the failure message.
    int run_script(char const* command) {
        std::string const output = path_of("script-output.txt");
        std::string const line =
            python_ + " '" + script + "' " + command + " '" + folder_.string() + "' >'" + output + "' 2>&1";
        int const status = std::system(line.c_str());
        std::ifstream stream(output);
        output_.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
        return status;
    }

    std::string python_;
    std::string output_;
};

TEST_F(tifffile_interop_test, files_written_by_tifffile_read_bit_exactly) {
    ASSERT_EQ(run_script("write"), 0) << output_;
    auto const entries = read_manifest(path_of("manifest.txt"));
    // Pins the number of files the script writes: with an empty or shortened manifest the loop
    // below would pass while checking little or nothing. It changes together with the script.
    ASSERT_EQ(entries.size(), 130u);
    for (auto const& entry : entries) {
        SCOPED_TRACE(entry.file);
        auto const reader = tiff_file_read_format().open(image_file_probe(path_of(entry.file)));
        EXPECT_EQ(to_string(reader->get_descriptor().get_data_type()), entry.type);
        EXPECT_EQ(tiff_test::extents_of(*reader), entry.extents);
        bytes_t const raw = file_test::read_file(path_of(entry.raw));
        EXPECT_EQ(tiff_test::read_whole(*reader), raw);
        // The bytes of one page: for extents 3,17,23 of a two-byte type, 17 * 23 * 2 = 782. The
        // raw file ends with the last page, so its last 782 bytes are that page.
        std::uint64_t const page_bytes = entry.extents[entry.extents.size() - 1] *
                                         entry.extents[entry.extents.size() - 2] *
                                         get_size(reader->get_descriptor().get_data_type());
        tiff_test::expect_last_page_corner(*reader, bytes_t(raw.end() - static_cast<std::ptrdiff_t>(page_bytes), raw.end()),
                                           11, 2);
    }
}

// The opposite direction: the manifest is written here, in the fields read_manifest takes, and the
// script's check command judges the files.
TEST_F(tifffile_interop_test, files_written_here_read_alike_in_tifffile) {
    std::ofstream manifest(path_of("manifest.txt"));
    std::uint32_t seed = 0;
    for (numerical_type const type : tiff_test::storable_types) {
        for (extents_t const& extents : {extents_t{3, 17, 23}, extents_t{17, 23}}) {
            std::string const name = std::string(to_string(type)) + "-" + std::to_string(extents.size()) + ".tif";
            std::uint64_t const count = extents.size() == 3 ? 3 * 17 * 23 : 17 * 23;
            bytes_t const samples = tiff_test::make_samples(type, count, ++seed);
            {
                // The writer is destroyed at the end of this block, so whatever its destructor
                // still does to the file is done before the script opens it.
                auto const writer = tiff_file_write_format().open(image_file_probe(path_of(name)),
                                                                  image_descriptor(extents, 2, type), image_metadata());
                array_descriptor const source = make_contiguous_array_descriptor(extents, type);
                writer->write(const_array_ref(std::as_bytes(std::span(samples)), source),
                              tiff_test::make_whole_plan(extents));
            }
            file_test::write_file(path_of(name + ".raw"), samples);
            manifest << name << " " << name << ".raw " << to_string(type) << " ";
            for (std::size_t i = 0; i < extents.size(); ++i) manifest << (i ? "," : "") << extents[i];
            manifest << "\n";
        }
    }
    // Closed before the script starts: lines still in the stream's buffer would be missing for
    // another process.
    manifest.close();
    EXPECT_EQ(run_script("check"), 0) << output_;
}

// A fixture apart from the Python one, so that a machine with one of the tools still runs that
// tool's tests.
class tiffcp_interop_test : public file_test::temporary_folder_test {
protected:
    void SetUp() override {
        file_test::temporary_folder_test::SetUp();
        if (!has_tiffcp()) GTEST_SKIP() << "no tiffcp (libtiff-tools)";
    }
};

TEST_F(tiffcp_interop_test, files_rewritten_by_tiffcp_read_bit_exactly) {
    using enum numerical_type;
    // Each rewrite on a few types, so that every type meets several layouts,
    // compressions and both byte orders; one tiffcp run costs a process.
    struct rewrite_case {
        // Put into the command unquoted, so that the shell splits it into separate arguments.
        char const* options;
        std::vector<numerical_type> types;
    };
    // The pages are 37 rows of 45 samples, so the layouts also cut them unevenly: -r 7 gives six
    // strips, the last of 2 rows, and tiles of 16 by 16 make a 3 by 3 grid reaching past the right
    // and lower edges.
    rewrite_case const rewrites[] = {
        {"-c none -r 37", {int8, float64}},
        {"-c lzw", {uint8, float16, complex_float64}},
        {"-c lzw:2", {int16, uint32, uint64}},
        {"-c zip:2", {uint16, int64}},
        {"-c packbits", {int32, float32}},
        {"-r 1", {uint64, complex_float32}},
        {"-r 7 -c zip", {int8, float16}},
        {"-t -w 16 -l 16", {uint16, complex_float64}},
        {"-t -w 32 -l 32 -c lzw", {int32, float64}},
        {"-B", {int16, float32, complex_float32, complex_float64}},
        {"-B -c lzw:2 -r 5", {uint32, int64}},
        {"-8", {uint8, float16}},
        {"-8 -B -t -w 16 -l 32 -c zip", {uint16, float64, complex_float32}},
    };
    std::uint32_t seed = 0;
    for (auto const& rewrite : rewrites) {
        for (numerical_type const type : rewrite.types) {
            SCOPED_TRACE(std::string(to_string(type)) + " " + rewrite.options);
            page_options page;
            page.type = type;
            // Five strips, the last of a single row; none of the -r options above asks for 9, so
            // those rewrites have to cut the strips anew.
            page.rows_per_strip = 9;
            std::string const source = path_of("source.tif");
            auto const samples = tiff_test::write_tiff(source, {page, page}, "", ++seed);
            // Both paths are used again by the next case; the reader lives within the loop body,
            // so it is gone before its file is replaced.
            std::string const target = path_of("rewritten.tif");
            std::string const command =
                "tiffcp " + std::string(rewrite.options) + " '" + source + "' '" + target + "' 2>&1";
            // Stops the test at once: going on could read the file left by the case before.
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            tiff_image_reader const reader(target);
            EXPECT_EQ(tiff_test::extents_of(reader), (extents_t{2, 37, 45}));
            EXPECT_EQ(tiff_test::read_whole(reader), tiff_test::concatenate(samples));
            tiff_test::expect_last_page_corner(reader, samples.back(), 20, 17);
        }
    }
}

}  // namespace
}  // namespace nurvel::tiff
