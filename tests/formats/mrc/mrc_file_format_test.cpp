/*
 * Checks the MRC read and write formats from the raw bytes of a file up to the arrays read from
 * it. Reading tests build a file with mrc_test_file, change its header fields, open it and compare
 * type, shape and values. Writing tests create a file, write it whole, and look at its bytes or
 * read it back. Tables of cases pair header values, names or shapes with what must come of them,
 * down to the text of refusals. The disk tests run in a child process, so that a size limit, a
 * mount or a crash stays out of the test process.
 */
#include "formats/mrc/mrc_file_formats.hpp"

#include <gtest/gtest.h>

#include <nurvel/array.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_file_probe.hpp>

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "formats/file_test_support.hpp"
#include "formats/mrc/mrc_test_file.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/small_file_system.hpp"

namespace nurvel::mrc {
namespace {

using file_test::raised;
using file_test::raised_by;
using mrc_test::make_scalars;
using mrc_test::mrc_test_file;
using mrc_test::swap_scalars;
using extents_t = std::vector<std::uint64_t>;
using bytes_t = std::vector<unsigned char>;

// The score of a file or name that a format does not take at all, far below the -1024 of doubtful
// cases.
constexpr int int_min = std::numeric_limits<int>::min();

// Calls the formats directly instead of through a selector, so that a test sees a format's own
// answers and exceptions.
class mrc_file_format_test : public file_test::temporary_folder_test {
protected:
    std::string write(std::string const& name, mrc_test_file const& file) {
        std::string const path = path_of(name);
        file_test::write_file(path, file.get_bytes());
        return path;
    }

    std::shared_ptr<image_reader> open(std::string const& path) {
        return mrc_file_read_format().open(image_file_probe(path));
    }

    // The core rank separates shapes of equal extents: {4, 3, 5} is a stack of images with 2 and a
    // volume with 3. The caller holds the writer, and the file is finished by a flush or by
    // letting the writer go.
    std::shared_ptr<image_writer> create(std::string const& name, extents_t const& extents, std::uint64_t core_rank,
                                         numerical_type type) {
        return mrc_file_write_format().open(image_file_probe(path_of(name)),
                                            image_descriptor(extents, core_rank, type), image_metadata());
    }
};

std::uint64_t count_of(std::span<std::uint64_t const> extents) {
    std::uint64_t count = 1;
    for (auto extent : extents) count *= extent;
    return count;
}

// Every value of the file, read into a contiguous array of the file's type.
bytes_t read_all(image_reader const& reader) {
    auto const& descriptor = reader.get_descriptor();
    auto const extents = descriptor.get_extents();
    // The array takes the file's own type, so values are not converted and can be compared bit for
    // bit; the reader still has to bring them into host byte order.
    array target = make_array(make_contiguous_array_descriptor(extents, descriptor.get_data_type()));
    image_transfer_plan plan(image_transfer_shape({extents.begin(), extents.end()}, extents.size(), extents.size()));
    extents_t const zero(extents.size(), 0);
    plan.add(zero, zero);
    reader.read(array_ref(target), plan);
    auto const* const data = reinterpret_cast<unsigned char const*>(target.get_data());
    return bytes_t(data, data + count_of(extents) * get_size(descriptor.get_data_type()));
}

// The counterpart of read_all. The bytes must be contiguous values of the writer's own type, as
// many as its extents say, because the view over them is made from the writer's descriptor.
void write_all(image_writer& writer, bytes_t const& values) {
    auto const& descriptor = writer.get_descriptor();
    auto const extents = descriptor.get_extents();
    array_descriptor const source = make_contiguous_array_descriptor(extents, descriptor.get_data_type());
    image_transfer_plan plan(image_transfer_shape({extents.begin(), extents.end()}, extents.size(), extents.size()));
    extents_t const zero(extents.size(), 0);
    plan.add(zero, zero);
    writer.write(const_array_ref(std::as_bytes(std::span(values)), source), plan);
}

extents_t extents_of(image_reader const& reader) {
    auto const extents = reader.get_descriptor().get_extents();
    return {extents.begin(), extents.end()};
}

// Needs a multiple of 4 bytes: the count is rounded down by the division, but the copy takes the
// full size.
std::vector<float> as_floats(bytes_t const& bytes) {
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

bytes_t float_bytes(std::vector<float> const& values) {
    bytes_t bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The value types of the format, as files state them.
struct mode_case {
    char const* name;
    std::int32_t mode;
    // With mode 0 this field and the next decide the sign: the stamp with flags 0 gives uint8, the
    // stamp with flags 1 gives int8, and no stamp gives int8.
    std::int32_t imod_stamp;
    std::int32_t imod_flags;
    numerical_type type;
    // The unit whose bytes are swapped. A complex value is two scalars of 4 bytes, so it is 8
    // bytes long but swapped by 4.
    std::size_t scalar_size;
    std::size_t scalars_per_value;
    bool floating;
};

// The header test expects the same number at byte 152 of a written uint8 file; without it, mode 0
// would read back as int8.
constexpr std::int32_t stamp = 1146047817;
mode_case const mode_cases[] = {
    {"mode 0 with stamp", 0, stamp, 0, numerical_type::uint8, 1, 1, false},
    {"mode 0 with stamp and signed flag", 0, stamp, 1, numerical_type::int8, 1, 1, false},
    {"mode 0 without stamp", 0, 0, 0, numerical_type::int8, 1, 1, false},
    {"mode 1", 1, 0, 0, numerical_type::int16, 2, 1, false},
    {"mode 2", 2, 0, 0, numerical_type::float32, 4, 1, true},
    {"mode 4", 4, 0, 0, numerical_type::complex_float32, 4, 2, true},
    {"mode 6", 6, 0, 0, numerical_type::uint16, 2, 1, false},
    {"mode 12", 12, 0, 0, numerical_type::float16, 2, 1, true},
};

struct order_case {
    char const* name;
    // Four zero bytes say nothing about the order, which must then be found from the header's
    // words.
    std::array<unsigned char, 4> machine_stamp;
    bool big_endian;
};

// The last two have the same empty stamp, so the mode has to tell them apart: a 1 stored big
// endian reads as 16777216 in the wrong order, which is no mode.
order_case const order_cases[] = {
    {"stamp 44 44", {0x44, 0x44, 0, 0}, false},
    {"stamp 44 41", {0x44, 0x41, 0, 0}, false},
    {"stamp 11 11", {0x11, 0x11, 0, 0}, true},
    {"no stamp, little endian", {0, 0, 0, 0}, false},
    {"no stamp, big endian", {0, 0, 0, 0}, true},
};

// Eight modes in five orders make 40 pairs, less the three of mode 0 that are skipped, so 37 files
// are read.
TEST_F(mrc_file_format_test, reads_every_mode_in_every_byte_order_bit_exactly) {
    for (auto const& mode : mode_cases) {
        for (auto const& order : order_cases) {
            // Mode 0 reads the same in both orders, so without a stamp the
            // file is taken as little endian.
            if (mode.mode == 0 && order.big_endian && order.machine_stamp[0] == 0) continue;
            std::string const name = std::string(mode.name) + ", " + order.name;
            mrc_test_file file;
            // x runs fastest in the file and is the last axis of the array, so these come out as
            // extents {2, 3, 5}, 30 values.
            file.nx = 5, file.ny = 3, file.nz = 2, file.mode = mode.mode;
            file.imod_stamp = mode.imod_stamp, file.imod_flags = mode.imod_flags;
            bytes_t const values = make_scalars(30 * mode.scalars_per_value, mode.scalar_size, mode.floating,
                                                static_cast<std::uint32_t>(mode.mode + 1));
            // Swapped scalar by scalar, or the two parts of a complex value would change places.
            // The reader must undo this, as the result is compared with the unswapped values.
            file.values = order.big_endian ? swap_scalars(values, mode.scalar_size) : values;
            // The order of the words is set apart from the stamp, so that a big-endian file can
            // carry a stamp of zeros.
            if (order.big_endian) file.big_endian_words = true;
            file.machine_stamp = order.machine_stamp;
            auto const reader = open(write("file.mrc", file));
            EXPECT_EQ(reader->get_descriptor().get_data_type(), mode.type) << name;
            EXPECT_EQ(extents_of(*reader), (extents_t{2, 3, 5})) << name;
            EXPECT_EQ(reader->get_descriptor().get_core_rank(), 2u) << name;
            EXPECT_EQ(read_all(*reader), values) << name;
        }
    }
}

// What a file holds follows from its section count nz, its volume depth mz, ispg and, for a single
// section with ispg 0, its name: an image as .mrc, a stack of one as .mrcs, in capitals too.
TEST_F(mrc_file_format_test, presents_images_stacks_volumes_and_stacks_of_volumes) {
    struct case_t {
        char const* name;
        std::int32_t nz, mz, ispg;
        extents_t extents;
        std::uint64_t core_rank;
    };
    // ispg 0 gives images, and 1 gives a volume, even of one section or in a file named .mrcs.
    // With 401 the sections are shared out among volumes, 12 / 4 = 3 of them. With 631 and an mz
    // of 0, the 12 sections form one volume.
    case_t const cases[] = {
        {"a.mrc", 1, 1, 0, {3, 5}, 2},
        {"a.mrcs", 1, 1, 0, {1, 3, 5}, 2},
        {"a.MRCS", 1, 1, 0, {1, 3, 5}, 2},
        {"a.st", 4, 1, 0, {4, 3, 5}, 2},
        {"a.map", 1, 1, 1, {1, 3, 5}, 3},
        {"a.rec", 4, 4, 1, {4, 3, 5}, 3},
        {"a.mrcs", 4, 4, 1, {4, 3, 5}, 3},
        {"a.mrc", 12, 4, 401, {3, 4, 3, 5}, 3},
        {"a.ali", 12, 0, 631, {12, 3, 5}, 3},
    };
    for (auto const& c : cases) {
        mrc_test_file file;
        file.nx = 5, file.ny = 3, file.nz = c.nz, file.mz = c.mz, file.ispg = c.ispg;
        std::vector<float> values(15 * static_cast<std::size_t>(c.nz));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
        file.values = float_bytes(values);
        auto const reader = open(write(c.name, file));
        EXPECT_EQ(extents_of(*reader), c.extents) << c.name << " " << c.ispg;
        EXPECT_EQ(reader->get_descriptor().get_core_rank(), c.core_rank) << c.name << " " << c.ispg;
        EXPECT_EQ(as_floats(read_all(*reader)), values) << c.name << " " << c.ispg;
        // Names recur in the table with other contents, so each case clears its file away.
        std::filesystem::remove(path_of(c.name));
    }
}

// mapc, mapr and maps name the axis of space, 1 for x, 2 for y and 3 for z, along which the file's
// columns, rows and sections run. The reader must present z, y, x whatever order is stored.
TEST_F(mrc_file_format_test, presents_the_axes_of_space_the_file_states) {
    struct case_t {
        char const* name;
        std::int32_t mapc, mapr, maps;
        std::int32_t nz, ispg;
        extents_t extents;
        std::vector<float> values;
    };
    // nx 3, ny 2; file values 0, 1, 2, ... in file order.
    case_t const cases[] = {
        {"1 2 3", 1, 2, 3, 2, 1, {2, 2, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"2 1 3", 2, 1, 3, 2, 1, {2, 3, 2}, {0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11}},
        {"3 2 1", 3, 2, 1, 2, 1, {3, 2, 2}, {0, 6, 3, 9, 1, 7, 4, 10, 2, 8, 5, 11}},
        {"0 0 0", 0, 0, 0, 2, 1, {2, 2, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"image 2 1 3", 2, 1, 3, 1, 0, {3, 2}, {0, 3, 1, 4, 2, 5}},
        {"stack 2 1 3", 2, 1, 3, 2, 0, {2, 3, 2}, {0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11}},
    };
    // Take 3 2 1: columns run along z, rows along y and sections along x, so the extents are {3,
    // 2, 2} and the value at z, y, x is 6 * x + 3 * y + z. The first four are then 0, 6, 3, 9, as
    // the table says. Three zeros are read as 1 2 3.
    for (auto const& c : cases) {
        mrc_test_file file;
        file.nx = 3, file.ny = 2, file.nz = c.nz, file.mz = c.nz, file.ispg = c.ispg;
        file.mapc = c.mapc, file.mapr = c.mapr, file.maps = c.maps;
        std::vector<float> values(6 * static_cast<std::size_t>(c.nz));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
        file.values = float_bytes(values);
        auto const reader = open(write("axes.mrc", file));
        EXPECT_EQ(extents_of(*reader), c.extents) << c.name;
        EXPECT_EQ(as_floats(read_all(*reader)), c.values) << c.name;
    }
}

// The three sizes put the values at 1024, 1124 and 2048, multiples of 4 and so aligned for the
// types tried here. Sizes that misalign the values have the next test.
TEST_F(mrc_file_format_test, skips_the_extended_header_and_warns_once_per_open_of_an_unstated_axis_order) {
    for (std::int32_t nsymbt : {0, 100, 1024}) {
        for (auto const& [mode, scalar_size] : std::vector<std::pair<int, std::size_t>>{{2, 4}, {1, 2}, {0, 1}}) {
            mrc_test_file file;
            file.nsymbt = nsymbt, file.mode = mode;
            file.values = make_scalars(12, scalar_size, mode == 2);
            auto const reader = open(write("extended.mrc", file));
            EXPECT_EQ(read_all(*reader), file.values) << nsymbt << " " << mode;
        }
    }
    mrc_test_file unstated;
    unstated.mapc = unstated.mapr = unstated.maps = 0;
    unstated.values = make_scalars(12, 4, true);
    std::string const path = write("unstated.mrc", unstated);
    // Made after the earlier opens, so that the lines counted come from the two below. Two lines
    // for one path mean that a warning once given is not held back at the next open.
    log_capture const capture;
    open(path);
    open(path);
    EXPECT_EQ(capture.get_lines().size(), 2u);
}

// Values behind an extended header of such a size can't be addressed in place, and must still be
// read as an image, a stack or a volume in either byte order.
TEST_F(mrc_file_format_test, reads_values_behind_an_extended_header_of_any_size_bit_exactly) {
    struct kind_case {
        char const* name;
        std::int32_t nz, mz, ispg;
        extents_t extents;
    };
    kind_case const kinds[] = {
        {"image", 1, 1, 0, {3, 5}},
        {"stack", 2, 1, 0, {2, 3, 5}},
        {"volume", 2, 2, 1, {2, 3, 5}},
    };
    for (auto const& mode : mode_cases) {
        std::size_t const element_size = mode.scalar_size * mode.scalars_per_value;
        for (auto const& order : {order_cases[0], order_cases[2]}) {
            for (auto const& kind : kinds) {
                for (std::int32_t nsymbt : {1, 2, 3, 6}) {
                    // Leaves out the aligned cases. One-byte types are skipped for each nsymbt,
                    // two-byte types keep 1 and 3, and larger ones keep all four, since 1030 is 2
                    // past a multiple of 4. A complex value counts with its full 8 bytes.
                    if ((1024 + nsymbt) % static_cast<std::int32_t>(element_size) == 0) continue;
                    std::string const name = std::string(mode.name) + ", " + order.name + ", " + kind.name +
                                             ", nsymbt " + std::to_string(nsymbt);
                    mrc_test_file file;
                    file.nx = 5, file.ny = 3, file.nz = kind.nz, file.mz = kind.mz, file.ispg = kind.ispg;
                    file.mode = mode.mode, file.nsymbt = nsymbt;
                    std::size_t const count = 15 * static_cast<std::size_t>(kind.nz) * mode.scalars_per_value;
                    bytes_t const values = make_scalars(count, mode.scalar_size, mode.floating,
                                                        static_cast<std::uint32_t>(nsymbt));
                    file.values = order.big_endian ? swap_scalars(values, mode.scalar_size) : values;
                    if (order.big_endian) file.make_big_endian();
                    auto const reader = open(write("unaligned.mrc", file));
                    EXPECT_EQ(reader->get_descriptor().get_data_type(), mode.type) << name;
                    EXPECT_EQ(extents_of(*reader), kind.extents) << name;
                    EXPECT_EQ(read_all(*reader), values) << name;
                }
            }
        }
    }

    // A region of the second image, converted.
    mrc_test_file file;
    file.nx = 5, file.ny = 3, file.nz = 2, file.nsymbt = 2;
    std::vector<float> values(30);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) + 0.5f;
    file.values = float_bytes(values);
    auto const reader = open(write("region.mrc", file));
    array target = make_array(make_contiguous_array_descriptor(extents_t{1, 2, 3}, numerical_type::float64));
    image_transfer_plan plan(image_transfer_shape({1, 2, 3}, 3, 3));
    // The first value taken is number 1 * 15 + 1 * 5 + 2 = 22, stored as 22.5. Two more follow it,
    // then three from number 27 in the next row, converted to float64 from an offset of 1026.
    plan.add(extents_t{1, 1, 2}, extents_t{0, 0, 0});
    reader->read(array_ref(target), plan);
    double const* const read = reinterpret_cast<double const*>(target.get_data());
    EXPECT_EQ(std::vector<double>(read, read + 6), (std::vector<double>{22.5, 23.5, 24.5, 27.5, 28.5, 29.5}));
}

// The cases start from a file of 12 float32 values, 48 bytes behind a header of 1024, and change
// it. Refusals by the header parser carry no path; those that come after it begin with the path.
TEST_F(mrc_file_format_test, refuses_files_it_can_not_read) {
    auto const refusal = [](std::string const& prefix, char const* sentence) {
        return raised{"image_file_format_error", prefix + sentence};
    };
    std::string const header = "mrc::parse_header: ";
    std::int32_t const large = std::numeric_limits<std::int32_t>::max();
    struct case_t {
        char const* name;
        std::function<void(mrc_test_file&)> change;
        std::size_t size;  // 0: the whole file
        // A function of the path, because some of the messages contain it.
        std::function<raised(std::string const&)> expected;
    };
    auto const fixed = [](raised value) { return [value](std::string const&) { return value; }; };
    // The text is captured by copy, as the function returned runs after this one has ended.
    auto const too_short = [](std::string facts) {
        return [facts](std::string const& path) {
            return raised{"image_file_format_error",
                          path + ": mapped_image_reader: The file is shorter than the values it is said to hold: " +
                              facts};
        };
    };
    std::string const past = "It holds 1072 bytes, and the values reach past the largest offset a file can have.";
    auto const misaligned = [](std::string const& path) {
        return raised{"image_file_format_error",
                      path + ": mrc_file_read_format: The values of the file begin at an offset their data type can "
                             "not be addressed at, and are read from there only as images, stacks of images or "
                             "volumes in the file's own axis order."};
    };
    // In mode 4 the 12 values take 8 bytes each and reach 1024 + 100 + 96 = 1220, while the file
    // has 1024 + 100 + 48 = 1172. The unaligned reader reports it, since 1124 is not a multiple of
    // 8.
    auto const unaligned_too_short = [](std::string const& path) {
        return raised{"image_file_format_error",
                      path + ": unaligned_mapped_image_reader: The file is shorter than the values it is said to "
                             "hold: It holds 1172 bytes, and the values reach over 1220 bytes."};
    };
    // Mode 3 read in the other order is 3 * 2^24 = 50331648. Three sections don't divide into
    // volumes of 2. An nsymbt of 8 moves the end to 1024 + 8 + 48 = 1080. The misaligned refusals
    // need more than an unaligned offset: transposed axes or a stack of volumes as well. The huge
    // extents give products far past 2^64, which must not wrap to a small size and pass.
    case_t const cases[] = {
        {"500 bytes", [](auto&) {}, 500, fixed(refusal(header, "The file is shorter than an MRC header."))},
        {"no identifier", [](auto& f) { f.map = {'X', 'A', 'P', ' '}; }, 0,
         fixed(refusal(header, "The file does not carry the MRC identifier."))},
        {"mode 3", [](auto& f) { f.mode = 3; }, 0,
         fixed(refusal(header,
                       "No byte order makes the mode of the file one this format supports: Its mode reads 3 little "
                       "endian and 50331648 big endian; the modes read are 0 (int8, or uint8 with IMOD's flag), 1 "
                       "(int16), 2 (float32), 4 (complex float32), 6 (uint16) and 12 (float16)."))},
        {"negative", [](auto& f) { f.nz = -1; }, 0,
         fixed(refusal(header, "The file states a negative extent or extended header size."))},
        {"axes", [](auto& f) { f.mapc = 2; }, 0,
         fixed(refusal(header,
                       "The axis correspondence of the file names anything but the three axes of space, one each."))},
        {"volumes", [](auto& f) { f.ispg = 401, f.nz = 3, f.mz = 2; }, 0,
         fixed(refusal(header,
                       "The file states a stack of volumes whose section count is not a multiple of its volume depth."))},
        {"nsymbt 3, transposed", [](auto& f) { f.nsymbt = 3, f.mapc = 2, f.mapr = 1; }, 0, misaligned},
        {"nsymbt 2, stack of volumes", [](auto& f) { f.nsymbt = 2, f.ispg = 401, f.ny = 1, f.my = 1, f.nz = 3; }, 0,
         misaligned},
        {"complex behind 100 bytes", [](auto& f) { f.nsymbt = 100, f.mode = 4; }, 0, unaligned_too_short},
        {"one byte short", [](auto&) {}, 1024 + 47, too_short("It holds 1071 bytes, and the values reach over 1072 bytes.")},
        {"header only", [](auto& f) { f.nsymbt = 8; }, 1024,
         too_short("It holds 1024 bytes, and the values reach over 1080 bytes.")},
        {"huge volume", [](auto& f) { f.nx = f.ny = f.nz = large, f.ispg = 1; }, 0, too_short(past)},
        // Strides of nx * ny * mz pass 64 bits: refused, not wrapped.
        {"huge stack of volumes", [=](auto& f) { f.nx = f.ny = f.mz = large, f.nz = large, f.ispg = 401; }, 0,
         too_short(past)},
    };
    for (auto const& c : cases) {
        mrc_test_file file;
        file.values = make_scalars(48, 1, false);
        c.change(file);
        bytes_t bytes = file.get_bytes();
        // Cut after the bytes are made, so that the header still states the full size.
        if (c.size != 0) bytes.resize(c.size);
        std::string const path = path_of("refused.mrc");
        file_test::write_file(path, bytes);
        EXPECT_EQ(raised_by([&] { open(path); }), c.expected(path)) << c.name;
    }
    // A file of no values needs no bytes behind its header.
    mrc_test_file empty;
    empty.nx = 0;
    auto const reader = open(write("empty.mrc", empty));
    EXPECT_EQ(extents_of(*reader), (extents_t{3, 0}));
    // A missing file gets the message of one that is too short, not one of its own.
    EXPECT_EQ(raised_by([&] { open(path_of("missing.mrc")); }),
              refusal(header, "The file is shorter than an MRC header."));
}

// Three scores occur: 0 for the identifier, -1024 for a file that is doubtful, and int_min for one
// not taken. A score is no promise that the file opens: 500 bytes with the identifier score 0,
// though the test above refuses a file of that length.
TEST_F(mrc_file_format_test, scores_files_by_identifier_then_by_extension) {
    bytes_t const header = mrc_test_file().get_header();
    auto const with_signature = [&](bytes_t signature) {
        bytes_t bytes = header;
        std::copy(signature.begin(), signature.end(), bytes.begin());
        return bytes;
    };
    bytes_t without_identifier = header;
    // One letter in the wrong case is enough to lose the identifier.
    without_identifier[208] = 'm';
    struct case_t {
        char const* name;
        bytes_t bytes;
        int expected;
    };
    // II or MM followed by 42 or 43 in the matching byte order starts a TIFF file and lowers the
    // score to -1024, even under the name x.mrc. II with 0, 42 mixes the orders and does not count
    // as one. Without the identifier, an MRC extension still earns -1024, but only with a whole
    // header behind it: 1023 bytes are too few.
    case_t const cases[] = {
        {"x.bin", header, 0},
        {"x", header, 0},
        {"x.tif", {header.begin(), header.begin() + 500}, 0},
        // A TIFF file may hold "MAP" at 208 by chance.
        {"x.tif", with_signature({'I', 'I', 42, 0}), -1024},
        {"x.mrc", with_signature({'M', 'M', 0, 42}), -1024},
        {"x.tif", with_signature({'I', 'I', 43, 0}), -1024},
        {"x.tif", with_signature({'M', 'M', 0, 43}), -1024},
        {"x.tif", with_signature({'I', 'I', 0, 42}), 0},
        {"x.mrc", without_identifier, -1024},
        {"x.MAP", without_identifier, -1024},
        {"x.rec", without_identifier, -1024},
        {"x.ali", without_identifier, -1024},
        {"x.mrcs", without_identifier, -1024},
        {"x.st", without_identifier, -1024},
        {"x.mrc", {without_identifier.begin(), without_identifier.begin() + 1023}, int_min},
        {"x.tif", without_identifier, int_min},
        {"x.dm4", without_identifier, int_min},
    };
    mrc_file_read_format format;
    EXPECT_EQ(format.get_name(), "MRC");
    for (auto const& c : cases) {
        std::string const path = path_of(c.name);
        file_test::write_file(path, c.bytes);
        EXPECT_EQ(format.get_suitability(image_file_probe(path)), c.expected) << c.name << " " << c.bytes.size();
        std::filesystem::remove(path);
    }
    EXPECT_EQ(format.get_suitability(image_file_probe(path_of("missing.mrc"))), int_min);

    // Writing is judged by the name, as none of these files exists. The names .rec, .ali and .st
    // are known for reading but not taken for writing, and mrc without a dot is no extension.
    mrc_file_write_format writing;
    EXPECT_EQ(writing.get_name(), "MRC");
    for (auto const& [name, expected] : std::vector<std::pair<char const*, int>>{
             {"a.mrc", 0}, {"a.map", 0}, {"a.mrcs", 0}, {"a.MRC", 0}, {"a.rec", int_min}, {"a.ali", int_min},
             {"a.st", int_min}, {"a.tif", int_min}, {"mrc", int_min}})
        EXPECT_EQ(writing.get_suitability(image_file_probe(path_of(name))), expected) << name;
}

// Builds the word from its bytes, lowest first, so the check is for little endian whatever the
// host is: bytes 64, 0, 0, 0 give 64. The offset must leave four bytes before the end.
std::int32_t int_at(bytes_t const& bytes, std::size_t offset) {
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= std::uint32_t{bytes[offset + i]} << (8 * i);
    return static_cast<std::int32_t>(word);
}

// Takes the four bytes as the bit pattern of a float32, without converting the number.
float float_at(bytes_t const& bytes, std::size_t offset) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(int_at(bytes, offset)));
}

// Pins the header in three steps: the numeric fields, the text and stamp, then zero for each byte
// left over. A new field that the writer fills with something else than zero must be entered here,
// or the last step fails.
TEST_F(mrc_file_format_test, a_written_uint8_image_has_exactly_the_expected_header) {
    bytes_t const values = make_scalars(64 * 32, 1, false, 8);
    {
        auto const writer = create("a.mrc", {64, 32}, 2, numerical_type::uint8);
        write_all(*writer, values);
        writer->flush();
    }
    bytes_t const bytes = file_test::read_file(path_of("a.mrc"));
    ASSERT_EQ(bytes.size(), 1024u + 2048u);
    struct int_field {
        std::size_t offset;
        std::int32_t value;
    };
    // Extents {64, 32} are 64 rows of 32 columns, so 32 comes first, and the three counts appear
    // again from byte 28. Bytes 64 to 75 state the axis order 1 2 3. The words at 152 and 156 are
    // the stamp and flags that make mode 0 read as uint8, and the one at 220 counts the single
    // label checked below.
    int_field const ints[] = {{0, 32},  {4, 64},  {8, 1},  {12, 0}, {28, 32},     {32, 64},   {36, 1},
                              {64, 1},  {68, 2},  {72, 3}, {88, 0}, {92, 0},      {108, 20141},
                              {152, stamp}, {156, 0}, {220, 1}};
    for (auto const& field : ints) EXPECT_EQ(int_at(bytes, field.offset), field.value) << field.offset;
    struct float_field {
        std::size_t offset;
        float value;
    };
    // The cell from byte 40 is as many units long as there are values on each axis, with right
    // angles from 52. A maximum of -1 below a minimum of 0, a mean of -2 below both and a negative
    // deviation at 216 are the standard's way to say that these were not determined.
    float_field const floats[] = {{40, 32}, {44, 64}, {48, 1},  {52, 90}, {56, 90},
                                  {60, 90}, {76, 0},  {80, -1}, {84, -2}, {216, -1}};
    for (auto const& field : floats) EXPECT_EQ(float_at(bytes, field.offset), field.value) << field.offset;
    EXPECT_EQ(bytes_t(bytes.begin() + 208, bytes.begin() + 216), (bytes_t{'M', 'A', 'P', ' ', 0x44, 0x44, 0, 0}));
    // The label fills its 80 bytes with spaces, not zeros. Its text is compared in full, so a
    // change of the writer's label, the number in it included, has to be made here too.
    std::string const label = "Created by nurvel 0.1.4";
    EXPECT_EQ(std::string(bytes.begin() + 224, bytes.begin() + 304), label + std::string(80 - label.size(), ' '));
    // Every byte that no field names is zero.
    bytes_t named(1024, 0);
    for (auto const& field : ints) std::fill_n(named.begin() + field.offset, 4, 1);
    for (auto const& field : floats) std::fill_n(named.begin() + field.offset, 4, 1);
    std::fill(named.begin() + 208, named.begin() + 304, 1);
    for (std::size_t i = 0; i < 1024; ++i)
        if (!named[i]) {
            EXPECT_EQ(bytes[i], 0) << i;
        }
    EXPECT_EQ(bytes_t(bytes.begin() + 1024, bytes.end()), values);

    auto const reader = open(path_of("a.mrc"));
    EXPECT_EQ(reader->get_descriptor().get_data_type(), numerical_type::uint8);
    EXPECT_EQ(extents_of(*reader), (extents_t{64, 32}));
}

// Seven types in eight shapes, each read back and compared. The names are used again for each
// type, so from the second type on a file is written over an existing one.
TEST_F(mrc_file_format_test, every_type_and_shape_it_writes_reads_back) {
    struct type_case {
        numerical_type type;
        std::size_t scalar_size;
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
    // Extents alone don't say what a file is: {4, 3, 5} is both a stack and a volume here, and {1,
    // 3, 5} with core rank 3 must come back from a .mrc name as a volume of one section. A stack
    // of one image needs the name .mrcs. The last shape has no values and makes a file of 1024
    // bytes.
    shape_case const shapes[] = {
        {"image.mrc", {3, 5}, 2},
        {"stack.mrc", {4, 3, 5}, 2},
        {"stack.mrcs", {4, 3, 5}, 2},
        {"one.mrcs", {1, 3, 5}, 2},
        {"volume.map", {4, 3, 5}, 3},
        {"thin.mrc", {1, 3, 5}, 3},
        {"volumes.mrc", {2, 3, 4, 5}, 3},
        {"no values.mrc", {0, 3, 5}, 2},
    };
    for (auto const& type : types) {
        for (auto const& shape : shapes) {
            std::string const name = std::string(to_string(type.type)) + " " + shape.name;
            bytes_t const values =
                make_scalars(count_of(shape.extents) * type.scalars, type.scalar_size, type.floating, 3);
            {
                // There is no flush: the end of the block lets the writer go, and the file must
                // then be complete at its path for the checks below.
                auto const writer = create(shape.name, shape.extents, shape.core_rank, type.type);
                write_all(*writer, values);
            }
            EXPECT_EQ(std::filesystem::file_size(path_of(shape.name)), 1024 + values.size()) << name;
            auto const reader = open(path_of(shape.name));
            EXPECT_EQ(extents_of(*reader), shape.extents) << name;
            EXPECT_EQ(reader->get_descriptor().get_core_rank(), shape.core_rank) << name;
            EXPECT_EQ(reader->get_descriptor().get_data_type(), type.type) << name;
            EXPECT_EQ(read_all(*reader), values) << name;
        }
    }
}

// A file that can't be made must be refused when the writer is opened. The reasons fall into
// groups: the rank, the type, a shape that would read back as another, numbers too large for the
// header's fields, a depth of zero, and a size past 64 bits.
TEST_F(mrc_file_format_test, refuses_to_create_what_would_not_read_back_and_leaves_no_file) {
    std::uint64_t const int32_max = std::numeric_limits<std::int32_t>::max();
    // Every refusal names the file; a type without a mode is named as well.
    std::string const shapes =
        "; MRC files hold an image (core rank 2) or a volume (core rank 3), alone or in a stack along a first axis "
        "(rank 3 or 4)";
    // For a number of extents that no MRC file has. The function after it is for a rank that
    // exists, but not with the core rank given, such as four extents with core rank 2.
    auto const rank = [&](std::string const& facts) {
        return raised{"unsupported_operation_error", path_of("a.mrc") +
                                                         ": mrc::make_header: The MRC format holds no file of that "
                                                         "rank: The extents are " +
                                                         facts + shapes};
    };
    auto const pair = [&](std::string const& facts) {
        return raised{"unsupported_operation_error", path_of("a.mrc") +
                                                         ": mrc::make_header: The MRC format holds no file of that "
                                                         "rank and core rank: The extents are " +
                                                         facts + shapes};
    };
    auto const type = [this](char const* name) {
        return raised{"unsupported_operation_error",
                      path_of("a.mrc") + ": mrc::get_mode: The MRC format has no mode for this data type: " + name +
                          "; MRC files hold int8, uint8, int16, uint16, float16, float32 and complex_float32 values: "
                          "give one of those as the file's type, and the write converts the values, or write a TIFF "
                          "file (.tif), which holds int32, uint32, int64, uint64, float64 and complex_float64 too"};
    };
    auto const refused = [this](char const* name, std::string const& sentence) {
        return raised{"unsupported_operation_error", path_of(name) + ": mrc_file_write_format: " + sentence};
    };
    // For one image, the name decides at reading between an image and a stack of one, so a name
    // that says the opposite of the descriptor is refused. This message and the next cover the two
    // directions.
    std::string const stack_of_one =
        "The file would read back as another shape than it is created with, as a stack of one image does from a file "
        "not named as a stack: A file named .mrc or .map that holds one image is read as a single image; name a stack "
        "of one image .mrcs";
    std::string const image_as_stack =
        "The file would read back as another shape than it is created with, as a single image does from a file named "
        "as a stack: A file named .mrcs is read as a stack of images; name a single image .mrc, or write it as a "
        "stack of one image (write_stack of an array of extents 1 by 64 by 64)";
    std::string const extent = "An extent is greater than 2147483647, the most the header's 32-bit fields hold.";
    std::string const sections =
        "The stack of volumes has more sections in all than 2147483647, the most the header's 32-bit field holds.";
    // A reader divides the section count by the depth, so a depth of zero would lose the number of
    // volumes. Other extents may be zero, as the edge case at the end shows with images of no
    // rows.
    std::string const depth =
        "The volumes of the stack of volumes have no sections, and the header can't state a depth of zero.";
    struct case_t {
        char const* name;
        extents_t extents;
        std::uint64_t core_rank;
        numerical_type data_type;
        raised expected;
    };
    // The section count is volumes times depth: 65536 * 65536 is 2^32, which would be 0 in 32
    // bits, and 65536 * 32768 is 2^31, one past the limit, though each factor fits. The cases with
    // several extents of int32_max pass the header's checks and are stopped by the mapped writer,
    // hence another error type and no path.
    case_t const cases[] = {
        {"a.mrc", {1, 64, 64}, 2, numerical_type::float32, refused("a.mrc", stack_of_one)},
        {"a.mrcs", {64, 64}, 2, numerical_type::float32, refused("a.mrcs", image_as_stack)},
        {"a.mrc", {64}, 1, numerical_type::float32, rank("64, of rank 1")},
        {"a.mrc", {1, 2, 3, 4, 5}, 3, numerical_type::float32, rank("1 by 2 by 3 by 4 by 5, of rank 5")},
        {"a.mrc", {2, 3, 4, 5}, 2, numerical_type::float32, pair("2 by 3 by 4 by 5, of rank 4 and core rank 2")},
        {"a.mrc", {64, 64}, 2, numerical_type::float64, type("float64")},
        {"a.mrc", {64, 64}, 2, numerical_type::int32, type("int32")},
        {"a.mrc", {64, 64}, 2, numerical_type::int64, type("int64")},
        {"a.mrc", {64, int32_max + 1}, 2, numerical_type::int8, refused("a.mrc", extent)},
        {"a.mrc", {1, int32_max + 1}, 2, numerical_type::uint8, refused("a.mrc", extent)},
        {"a.mrc", {int32_max + 1, 1, 1}, 2, numerical_type::int8, refused("a.mrc", extent)},
        {"a.mrc", {std::uint64_t{1} << 32, 1, 1}, 3, numerical_type::int8, refused("a.mrc", extent)},
        // Volumes of no sections: mz would be 0.
        {"a.mrc", {2, 0, 3, 4}, 3, numerical_type::int8, refused("a.mrc", depth)},
        {"a.mrc", {3, std::uint64_t{1} << 32, 3, 4}, 3, numerical_type::int8, refused("a.mrc", extent)},
        // A section count that passes 32 bits.
        {"a.mrc", {65536, 65536, 1, 1}, 3, numerical_type::int8, refused("a.mrc", sections)},
        {"a.mrc", {65536, 32768, 1, 1}, 3, numerical_type::int8, refused("a.mrc", sections)},
        // Fits every field, but not 64 bits of file size.
        {"a.mrc", {int32_max, int32_max, int32_max}, 3, numerical_type::float32,
         {"out_of_range", "mapped_image_writer: The file would hold more bytes than can be addressed."}},
        {"a.mrc", {1, int32_max, int32_max, int32_max}, 3, numerical_type::float32,
         {"out_of_range", "mapped_image_writer: The file would hold more bytes than can be addressed."}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(raised_by([&] { create(c.name, c.extents, c.core_rank, c.data_type); }), c.expected)
            << c.name << " " << c.extents.size() << " " << c.extents[0];
        EXPECT_FALSE(std::filesystem::exists(path_of(c.name))) << c.name;
    }
    // The largest section count still fits (in a file of no values).
    EXPECT_EQ(raised_by([&] { create("edge.mrc", {2, int32_max / 2, 0, 1}, 3, numerical_type::int8); }),
              (raised{"none", ""}));
    // int32_max / 2 rounds down to 1073741823, so the two volumes above have 2147483646 sections
    // and fit; one more section in each makes 2147483648. The y extent of 0 leaves no values, so
    // the file's size does not get in the way.
    EXPECT_EQ(raised_by([&] { create("past.mrc", {2, int32_max / 2 + 1, 0, 1}, 3, numerical_type::int8); }),
              refused("past.mrc", sections));
}

using testing::child_passed;
using testing::child_skipped;
using testing::mount_small_file_system;

// Writes every value of a file that fits, then creates one that does not
// and writes it: a file-size limit refuses it as it is created, a full disk
// as it is written; a fault while writing kills the child, which the parent
// reports.
int fill_the_disk(std::string const& folder, bool limit_file_size) {
    std::string const fitting = folder + "/fitting.mrc";
    std::string const too_large = folder + "/too-large.mrc";
    if (limit_file_size) {
        // Without a file system to fill, a file-size limit stands in for it.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit is 1 MiB. The first file needs 1024 + 256 * 512 * 2 = 263168 bytes and fits;
        // the second has 4 MiB of values and does not. With SIGXFSZ ignored, passing the limit
        // comes back as EFBIG instead of ending the process.
        rlimit const limit{1 << 20, 1 << 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return child_skipped;
    } else if (!mount_small_file_system(folder.c_str())) {
        return child_skipped;
    }
    {
        auto const writer = mrc_file_write_format().open(
            image_file_probe(fitting), image_descriptor(extents_t{256, 512}, 2, numerical_type::int16), image_metadata());
        write_all(*writer, bytes_t(256 * 512 * 2, 7));
        writer->flush();
    }
    // Declared outside the try because the handler goes on to use it. It is still null there if
    // the open threw, and set if the write did.
    std::shared_ptr<image_writer> writer;
    try {
        writer = mrc_file_write_format().open(
            image_file_probe(too_large), image_descriptor(extents_t{4, 1024, 1024}, 2, numerical_type::int8),
            image_metadata());
        write_all(*writer, bytes_t(4 << 20, 7));
    } catch (image_file_error const& error) {
        // The text depends on where the shortage is met: a size limit already stops the new file
        // from being sized, a full disk stops the values from being written.
        std::string const expected =
            limit_file_size ? too_large + ": create_image_file: The file could not be sized: " + std::strerror(EFBIG)
                            : too_large + ": mapped_image_writer: The file could not be written: " + std::strerror(ENOSPC);
        if (error.what() != expected) {
            std::fprintf(stderr, "unexpected message: %s\n", error.what());
            return 2;
        }
        // The user goes on to flush what was written, and then closes it.
        if (writer != nullptr) {
            std::string const refused = too_large +
                                        ": mapped_image_writer: The values of the file could not all be written, so "
                                        "the file does not replace the one at the path: " +
                                        std::strerror(ENOSPC);
            try {
                // Must throw again and give the original reason. A flush that returned would claim
                // the file is whole, so that path ends in a failure of its own.
                writer->flush();
                std::fprintf(stderr, "the flush stood by a file the disk cut off\n");
                return 5;
            } catch (image_file_error const& flush_error) {
                if (flush_error.what() != refused) {
                    std::fprintf(stderr, "unexpected message: %s\n", flush_error.what());
                    return 6;
                }
            }
            // Closes the writer before the folder is listed, as its unfinished file may stay there
            // while it is open.
            writer.reset();
        }
        // Nothing but the first file may be left, neither under the refused name nor under
        // another.
        for (auto const& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename() != "fitting.mrc") {
                std::fprintf(stderr, "left behind: %s\n", entry.path().c_str());
                return 4;
            }
        }
        return child_passed;
    }
    // Reached when nothing was thrown. Each kind of failure has its own return value, 2 to 6, so
    // the result tells which check failed.
    std::fprintf(stderr, "a file larger than the disk was written\n");
    return 3;
}

// The child mounts its small file system on this folder, which therefore has to exist first.
TEST_F(mrc_file_format_test, a_full_disk_is_an_error_when_writing_not_a_fault) {
    std::string const folder = path_of("small");
    std::filesystem::create_directory(folder);
    testing::expect_child_passes([&] { return fill_the_disk(folder, false); }, "the disk can not be made small here");
}

// The limit holds for the process that sets it, here the child, so later tests are not bound by
// it. No mount is needed, and the test's own folder serves.
TEST_F(mrc_file_format_test, a_file_size_limit_is_an_error_when_creating) {
    testing::expect_child_passes([&] { return fill_the_disk(folder_.string(), true); },
                                 "the disk can not be made small here");
}

// After the built-in formats are registered, a file with the MRC identifier and a new name ending
// in .mrcs must both lead to the MRC format. The first is also read through the selector, from
// path to values; the second does not exist yet, so its name has to be enough.
TEST_F(mrc_file_format_test, the_builtin_selectors_hold_the_mrc_formats) {
    mrc_test_file file;
    file.values = make_scalars(12, 4, true);
    std::string const path = write("x.mrc", file);
    image_file_read_format_selector reading;
    reading.register_builtin_formats();
    auto* const format = reading.get_most_suitable_format(image_file_probe(path));
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->get_name(), "MRC");
    EXPECT_EQ(read_all(*reading.open(path)), file.values);

    image_file_write_format_selector writing;
    writing.register_builtin_formats();
    auto* const write_format = writing.get_most_suitable_format(image_file_probe(path_of("new.mrcs")));
    ASSERT_NE(write_format, nullptr);
    EXPECT_EQ(write_format->get_name(), "MRC");
}

}  // namespace
}  // namespace nurvel::mrc
