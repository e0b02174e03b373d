// Files exchanged with mrcfile (Debian's python3-mrcfile), an MRC
// implementation written independently of this one: what it writes reads
// bit-exactly, and what this library writes it validates and reads alike.

#include <gtest/gtest.h>

#include <nurvel/array.hpp>
#include <nurvel/image_file_probe.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/file_test_support.hpp"
#include "formats/mrc/mrc_file_formats.hpp"
#include "formats/mrc/mrc_test_file.hpp"

namespace nurvel::mrc {
namespace {

using bytes_t = std::vector<unsigned char>;
using extents_t = std::vector<std::uint64_t>;

// Exchanges image files with a Python script in both directions, through a temporary folder and a
// text manifest. In one test the script writes the files, and the reader's type, extents, core
// rank and values are compared with the manifest and the raw files it names. In the other the
// writer makes the files, raw copies of their values and the manifest, and the script's exit
// status decides. Both tests pass through the fixture, which finds an interpreter first and keeps
// the script's output for the failure message.
std::string const script = NURVEL_SOURCE_DIR "/tests/formats/mrc/mrcfile_interop.py";

// The first interpreter that has mrcfile and numpy; empty when none has.
std::string find_python() {
    for (char const* candidate : {"python3", "/usr/bin/python3"}) {
        // An interpreter that is absent and one that lacks a module both end in a non-zero status,
        // so either is passed over.
        std::string const command = std::string(candidate) + " -c 'import mrcfile, numpy' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) return candidate;
    }
    return {};
}

// One manifest line, its fields in member order and split at white space, so file names can not
// contain any.
struct manifest_entry {
    std::string file;
    std::string raw;
    std::string type;
    extents_t extents;
    std::uint64_t core_rank;
};

std::vector<manifest_entry> read_manifest(std::string const& path) {
    std::vector<manifest_entry> entries;
    std::ifstream stream(path);
    for (std::string line; std::getline(stream, line);) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        manifest_entry entry;
        std::string extents;
        fields >> entry.file >> entry.raw >> entry.type >> extents >> entry.core_rank;
        std::istringstream extent_list(extents);
        // "3,6,7" becomes {3, 6, 7}; std::stoull throws on a piece that does not start with a
        // number.
        for (std::string extent; std::getline(extent_list, extent, ',');) entry.extents.push_back(std::stoull(extent));
        entries.push_back(entry);
    }
    return entries;
}

// Starting from 1, {3, 6, 7} gives 126, empty extents give 1 and a zero extent gives 0.
std::uint64_t count_of(extents_t const& extents) {
    std::uint64_t count = 1;
    for (auto extent : extents) count *= extent;
    return count;
}

// File and array share one shape and full rank, so a single region at the origin of both covers
// everything.
image_transfer_plan make_whole_plan(extents_t const& extents) {
    image_transfer_plan plan(image_transfer_shape(extents, extents.size(), extents.size()));
    extents_t const zero(extents.size(), 0);
    plan.add(zero, zero);
    return plan;
}

class mrcfile_interop_test : public file_test::temporary_folder_test {
protected:
    void SetUp() override {
        file_test::temporary_folder_test::SetUp();
        python_ = find_python();
        // Skipping here leaves out the test body, but TearDown still runs, so the base class is
        // set up before this.
        if (python_.empty()) GTEST_SKIP() << "no python3 with mrcfile and numpy";
    }

    // The script's exit code; its output goes to a file shown on failure.
    int run_script(char const* command) {
        std::string const output = path_of("script-output.txt");
        // The quotes keep a path with spaces one argument; 2>&1 must follow the redirection to put
        // errors in the same file.
        std::string const line =
            python_ + " '" + script + "' " + command + " '" + folder_.string() + "' >'" + output + "' 2>&1";
        // On POSIX this is a wait status, where exit code 1 arrives as 256, so callers compare it
        // only with 0.
        int const status = std::system(line.c_str());
        std::ifstream stream(output);
        output_.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
        return status;
    }

    std::string python_;
    std::string output_;
};

TEST_F(mrcfile_interop_test, files_written_by_mrcfile_read_bit_exactly) {
    ASSERT_EQ(run_script("write"), 0) << output_;
    auto const entries = read_manifest(path_of("manifest.txt"));
    // With an empty or short manifest the loop below would pass having checked little.
    ASSERT_GE(entries.size(), 40u);
    for (auto const& entry : entries) {
        auto const reader = mrc_file_read_format().open(image_file_probe(path_of(entry.file)));
        auto const& descriptor = reader->get_descriptor();
        EXPECT_EQ(to_string(descriptor.get_data_type()), entry.type) << entry.file;
        EXPECT_EQ(extents_t(descriptor.get_extents().begin(), descriptor.get_extents().end()), entry.extents)
            << entry.file;
        EXPECT_EQ(descriptor.get_core_rank(), entry.core_rank) << entry.file;
        // The target takes the file's own type, so the bytes can be compared with the raw file
        // without conversion.
        array target = make_array(make_contiguous_array_descriptor(entry.extents, descriptor.get_data_type()));
        reader->read(array_ref(target), make_whole_plan(entry.extents));
        auto const* const data = reinterpret_cast<unsigned char const*>(target.get_data());
        bytes_t const values(data, data + count_of(entry.extents) * get_size(descriptor.get_data_type()));
        EXPECT_EQ(values, file_test::read_file(path_of(entry.raw))) << entry.file;
    }
}

TEST_F(mrcfile_interop_test, files_written_here_are_valid_to_mrcfile_and_read_alike) {
    struct type_case {
        numerical_type type;
        std::size_t scalar_size;
        // Scalars per element: {6, 7} of complex values needs 42 * 2 = 84 scalars of 4 bytes.
        std::size_t scalars;
        bool floating;
    };
    type_case const types[] = {
        {numerical_type::int8, 1, 1, false},    {numerical_type::uint8, 1, 1, false},
        {numerical_type::int16, 2, 1, false},   {numerical_type::uint16, 2, 1, false},
        {numerical_type::float16, 2, 1, true},  {numerical_type::float32, 4, 1, true},
        {numerical_type::complex_float32, 4, 2, true},
    };
    struct shape_case {
        char const* name;
        extents_t extents;
        std::uint64_t core_rank;
    };
    // Extents before the last core_rank ones count images or volumes: {2, 3, 6, 7} with 3 is two
    // volumes.
    shape_case const shapes[] = {
        {"image.mrc", {6, 7}, 2},        {"stack.mrcs", {3, 6, 7}, 2}, {"stack.mrc", {3, 6, 7}, 2},
        {"single.mrcs", {1, 6, 7}, 2},   {"volume.map", {4, 6, 7}, 3}, {"volumes.mrc", {2, 3, 6, 7}, 3},
    };
    std::ofstream manifest(path_of("manifest.txt"));
    std::uint32_t seed = 0;
    for (auto const& type : types) {
        for (auto const& shape : shapes) {
            std::string const name = std::string(to_string(type.type)) + "-" + shape.name;
            // A new seed for each file gives each its own values, so mixed-up files would not
            // compare equal.
            bytes_t const values =
                mrc_test::make_scalars(count_of(shape.extents) * type.scalars, type.scalar_size, type.floating, ++seed);
            {
                // The block ends the writer's life before the script opens the file.
                auto const writer = mrc_file_write_format().open(
                    image_file_probe(path_of(name)), image_descriptor(shape.extents, shape.core_rank, type.type),
                    image_metadata());
                array_descriptor const source = make_contiguous_array_descriptor(shape.extents, type.type);
                writer->write(const_array_ref(std::as_bytes(std::span(values)), source), make_whole_plan(shape.extents));
                writer->flush();
            }
            file_test::write_file(path_of(name + ".raw"), values);
            manifest << name << " " << name << ".raw " << to_string(type.type) << " ";
            for (std::size_t i = 0; i < shape.extents.size(); ++i) manifest << (i ? "," : "") << shape.extents[i];
            manifest << " " << shape.core_rank << "\n";
        }
    }
    // The script is another process and would miss lines still in this stream's buffer.
    manifest.close();
    EXPECT_EQ(run_script("check"), 0) << output_;
}

}  // namespace
}  // namespace nurvel::mrc
