/*
 * Checks the MRC header as an object and as 1024 bytes: parsing, choosing the byte order, refusing
 * bad fields, labels, writing back, and the small functions that derive mode, data type and data
 * offset. The parsing tests start from an mrc_test_file, change a few fields, take its bytes and
 * hand them to parse_header, while the others fill an mrc_header by its setters. Refusals are
 * compared by exception name and whole message, so the wording and the order of the checks are
 * both part of what is tested. Several tests address the bytes by fixed offsets, which follow the
 * MRC layout.
 */
#include "formats/mrc/mrc_header.hpp"

#include <gtest/gtest.h>

#include <nurvel/exceptions.hpp>

#include <functional>
#include <string>
#include <vector>

#include "formats/file_test_support.hpp"
#include "formats/mrc/mrc_test_file.hpp"

namespace nurvel::mrc {
namespace {

using file_test::raised;
using file_test::raised_by;
using mrc_test::mrc_test_file;

mrc_header parse(std::vector<unsigned char> const& bytes) { return parse_header(bytes); }

// Fields that sit side by side, such as nx, ny and nz, hold different values, so reading one in
// place of its neighbour fails.
TEST(mrc_header, reads_every_field_it_names_in_either_byte_order) {
    mrc_test_file file;
    file.nx = 7, file.ny = 6, file.nz = 5, file.mode = 1, file.mx = 9, file.my = 8, file.mz = 5;
    file.cell_lengths = {1.5f, 2.5f, 3.5f};
    file.cell_angles = {80, 85, 95};
    file.mapc = 2, file.mapr = 3, file.maps = 1;
    file.dmin = -1, file.dmax = 2, file.dmean = 0.25f, file.rms = 0.75f;
    file.ispg = 1, file.nsymbt = 100, file.nversion = 20140, file.imod_stamp = imod_stamp, file.imod_flags = 3;
    file.nlabl = 2;
    file.label_records = {"first label", "second"};
    // The little-endian pass has to come first, because make_big_endian changes the file that both
    // passes share.
    for (bool big : {false, true}) {
        if (big) file.make_big_endian();
        mrc_header const header = parse(file.get_header());
        EXPECT_EQ(header.get_byte_order(), big ? byte_order::big_endian : byte_order::little_endian);
        EXPECT_EQ(header.get_nx(), 7);
        EXPECT_EQ(header.get_ny(), 6);
        EXPECT_EQ(header.get_nz(), 5);
        EXPECT_EQ(header.get_mode(), 1);
        EXPECT_EQ(header.get_mx(), 9);
        EXPECT_EQ(header.get_my(), 8);
        EXPECT_EQ(header.get_mz(), 5);
        EXPECT_EQ(header.get_cell_lengths(), (float_triple{1.5f, 2.5f, 3.5f}));
        EXPECT_EQ(header.get_cell_angles(), (float_triple{80, 85, 95}));
        EXPECT_EQ(header.get_mapc(), 2);
        EXPECT_EQ(header.get_mapr(), 3);
        EXPECT_EQ(header.get_maps(), 1);
        EXPECT_EQ(header.get_dmin(), -1);
        EXPECT_EQ(header.get_dmax(), 2);
        EXPECT_EQ(header.get_dmean(), 0.25f);
        EXPECT_EQ(header.get_rms(), 0.75f);
        EXPECT_EQ(header.get_ispg(), 1);
        EXPECT_EQ(header.get_nsymbt(), 100);
        EXPECT_EQ(header.get_nversion(), 20140);
        EXPECT_EQ(header.get_imod_stamp(), imod_stamp);
        EXPECT_EQ(header.get_imod_flags(), 3);
        EXPECT_EQ(header.get_labels(), (std::vector<std::string>{"first label", "second"}));
    }
}

// The stamp proposes an order and the mode can overrule it, since a mode is only accepted in an
// order that makes it a supported number. The bytes 0, 0, 0, 2 read 2 big endian but 33554432
// little endian, so they force big endian even under a little-endian stamp.
TEST(mrc_header, chooses_the_byte_order_from_the_stamp_and_the_mode) {
    struct case_t {
        std::array<unsigned char, 4> stamp;
        std::array<unsigned char, 4> mode_bytes;
        byte_order expected;
    };
    // With neither a stamp nor a mode to tell the orders apart, little endian is the default.
    case_t const cases[] = {
        {{0x44, 0x44, 0, 0}, {2, 0, 0, 0}, byte_order::little_endian},
        {{0x44, 0x41, 0, 0}, {2, 0, 0, 0}, byte_order::little_endian},
        {{0x11, 0x11, 0, 0}, {0, 0, 0, 2}, byte_order::big_endian},
        // The stamp is overruled when its order makes the mode unsupported.
        {{0x44, 0x44, 0, 0}, {0, 0, 0, 2}, byte_order::big_endian},
        {{0x11, 0x11, 0, 0}, {2, 0, 0, 0}, byte_order::little_endian},
        {{0, 0, 0, 0}, {0, 0, 0, 0}, byte_order::little_endian},
        {{0, 0, 0, 0}, {0, 0, 0, 12}, byte_order::big_endian},
        {{0x11, 0x44, 0, 0}, {6, 0, 0, 0}, byte_order::little_endian},
        // Mode 0 reads the same both ways: the stamp decides.
        {{0x11, 0x11, 0, 0}, {0, 0, 0, 0}, byte_order::big_endian},
    };
    for (auto const& c : cases) {
        auto bytes = mrc_test_file().get_header();
        // The stamp lies at byte 212 and the mode at byte 12. They are written as raw bytes, so no
        // byte order of the test file comes into it.
        std::memcpy(bytes.data() + 212, c.stamp.data(), 4);
        std::memcpy(bytes.data() + 12, c.mode_bytes.data(), 4);
        // Zero extents read as zero in both orders; all else stays valid.
        std::fill(bytes.begin(), bytes.begin() + 12, 0);
        // These twelve bytes are the three axis fields. Zeros mean an unstated axis order either
        // way, whereas an axis of 1 would read 16777216 in the other order and be refused.
        std::fill(bytes.begin() + 64, bytes.begin() + 76, 0);
        EXPECT_EQ(parse(bytes).get_byte_order(), c.expected)
            << int(c.stamp[0]) << " " << int(c.stamp[1]) << " mode byte " << int(c.mode_bytes[0]);
    }
}

TEST(mrc_header, refuses_headers_it_can_not_use) {
    // Each change starts from a fresh default file, so no case inherits the fault of another.
    auto const with = [](std::function<void(mrc_test_file&)> const& change) {
        mrc_test_file file;
        change(file);
        return file.get_header();
    };
    auto const refusal = [](char const* sentence) {
        return raised{"image_file_format_error", std::string("mrc::parse_header: ") + sentence};
    };
    // The mode word as either byte order reads it, and the modes read.
    auto const mode_refusal = [&refusal](std::string const& readings) {
        // The caller's text supplies the little-endian number first and the big-endian one last,
        // whichever order the file was written in. For mode 3 the other reading is 3 * 2^24 =
        // 50331648, and -1 reads the same both ways.
        std::string const sentence =
            "No byte order makes the mode of the file one this format supports: Its mode reads " + readings +
            " big endian; the modes read are 0 (int8, or uint8 with IMOD's flag), 1 (int16), 2 (float32), 4 "
            "(complex float32), 6 (uint16) and 12 (float16).";
        return refusal(sentence.c_str());
    };
    std::vector<unsigned char> const valid = mrc_test_file().get_header();
    struct case_t {
        char const* name;
        std::vector<unsigned char> bytes;
        raised expected;
    };
    char const* const negative = "The file states a negative extent or extended header size.";
    char const* const axes =
        "The axis correspondence of the file names anything but the three axes of space, one each.";
    char const* const volumes =
        "The file states a stack of volumes whose section count is not a multiple of its volume depth.";
    // Cases with two faults fix the order of the checks: negative sizes come before the axes, and
    // the axes before the volume depth. A single 0 among the axes is refused, because only three
    // zeros count as unstated. For stacks of volumes a depth of 0 or below is refused even where
    // it divides evenly, as -2 does 4, and so is 10 over 4, which leaves 2.
    case_t const cases[] = {
        {"1023 bytes", {valid.begin(), valid.end() - 1}, refusal("The file is shorter than an MRC header.")},
        {"no bytes", {}, refusal("The file is shorter than an MRC header.")},
        {"no identifier", with([](auto& f) { f.map = {'M', 'A', 'X', ' '}; }),
         refusal("The file does not carry the MRC identifier.")},
        {"mode 3", with([](auto& f) { f.mode = 3; }), mode_refusal("3 little endian and 50331648")},
        {"mode 3 big endian", with([](auto& f) { f.mode = 3, f.make_big_endian(); }),
         mode_refusal("50331648 little endian and 3")},
        {"mode 16", with([](auto& f) { f.mode = 16; }), mode_refusal("16 little endian and 268435456")},
        {"mode 101", with([](auto& f) { f.mode = 101; }), mode_refusal("101 little endian and 1694498816")},
        {"mode -1", with([](auto& f) { f.mode = -1; }), mode_refusal("-1 little endian and -1")},
        {"negative nx", with([](auto& f) { f.nx = -1; }), refusal(negative)},
        {"negative ny", with([](auto& f) { f.ny = -4; }), refusal(negative)},
        {"negative nz", with([](auto& f) { f.nz = -2147483647 - 1; }), refusal(negative)},
        {"negative nsymbt", with([](auto& f) { f.nsymbt = -1; }), refusal(negative)},
        // The negative extent is looked at before the axes.
        {"negative and bad axes", with([](auto& f) { f.nx = -1, f.mapc = 7; }), refusal(negative)},
        {"axes 1 1 3", with([](auto& f) { f.mapc = 1, f.mapr = 1, f.maps = 3; }), refusal(axes)},
        {"axes 0 2 3", with([](auto& f) { f.mapc = 0, f.mapr = 2, f.maps = 3; }), refusal(axes)},
        {"axes 1 2 4", with([](auto& f) { f.mapc = 1, f.mapr = 2, f.maps = 4; }), refusal(axes)},
        {"ispg 401 mz 0", with([](auto& f) { f.ispg = 401, f.mz = 0; }), refusal(volumes)},
        {"ispg 401 mz -2", with([](auto& f) { f.ispg = 401, f.nz = 4, f.mz = -2; }), refusal(volumes)},
        {"ispg 630 nz 10 mz 4", with([](auto& f) { f.ispg = 630, f.nz = 10, f.mz = 4; }), refusal(volumes)},
        {"bad axes and volumes", with([](auto& f) { f.ispg = 401, f.mz = 0, f.mapc = 5; }), refusal(axes)},
    };
    for (auto const& c : cases) EXPECT_EQ(raised_by([&] { parse(c.bytes); }), c.expected) << c.name;

    // These sit just inside the limits. Groups 400 and 631 are not stacks of volumes, so a depth
    // of 0 is allowed there, and 0 sections are a multiple of 4. Bytes after the first 1024 are
    // ignored, and odd values of mx, the cell and nversion are let through. The empty third member
    // is not used by the loop below.
    case_t const accepted[] = {
        {"1024 bytes", valid, {}},
        {"more bytes", [&] { auto b = valid; b.resize(4096, 7); return b; }(), {}},
        {"MAP and NUL", with([](auto& f) { f.map = {'M', 'A', 'P', 0}; }), {}},
        {"unstated axes", with([](auto& f) { f.mapc = f.mapr = f.maps = 0; }), {}},
        {"ispg 400 mz 0", with([](auto& f) { f.ispg = 400, f.mz = 0; }), {}},
        {"ispg 631 mz 0", with([](auto& f) { f.ispg = 631, f.nz = 10, f.mz = 0; }), {}},
        {"ispg 401 nz 12 mz 4", with([](auto& f) { f.ispg = 401, f.nz = 12, f.mz = 4; }), {}},
        {"ispg 630 nz 0 mz 4", with([](auto& f) { f.ispg = 630, f.nz = 0, f.mz = 4; }), {}},
        {"mx and cell unchecked", with([](auto& f) { f.mx = -5, f.cell_lengths = {-1, 0, 0}, f.nversion = -3; }), {}},
    };
    // A call that throws nothing is reported as "none" with an empty message.
    for (auto const& c : accepted) EXPECT_EQ(raised_by([&] { parse(c.bytes); }), (raised{"none", ""})) << c.name;
}

// The count in the header limits how many records are looked at, and it is itself held between 0
// and 10. A record that is not printable text is skipped without ending the list, so fewer labels
// than the count may come back.
TEST(mrc_header, reads_the_labels_that_are_text) {
    struct case_t {
        std::int32_t nlabl;
        std::vector<std::string> records;
        std::vector<std::string> expected;
    };
    std::vector<std::string> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back("label " + std::to_string(i));
    // In the fourth case three records give two labels: the tab disqualifies the second, and the
    // third loses its trailing mix of blanks and NULs to become "b". Blanks in front are kept. A
    // record of 80 blanks is still text and gives one empty label.
    case_t const cases[] = {
        {12, twelve, {twelve.begin(), twelve.begin() + 10}},
        {-3, twelve, {}},
        {1, {std::string(80, ' ')}, {""}},
        {3, {"a", "tab\there", std::string("b \0 \0\0", 6)}, {"a", "b"}},
        {2, {"  leading kept  ", std::string(80, 'x')}, {"  leading kept", std::string(80, 'x')}},
        // NUL inside a record ends no label: it makes the record no text.
        {1, {std::string("ab\0cd", 5)}, {}},
        {2, {"\x7f", "ok"}, {"ok"}},
        {0, {"not counted"}, {}},
    };
    for (auto const& c : cases) {
        mrc_test_file file;
        file.nlabl = c.nlabl;
        file.label_records = c.records;
        EXPECT_EQ(parse(file.get_header()).get_labels(), c.expected) << c.nlabl;
    }
}

TEST(mrc_header, labels_are_checked_as_they_are_added) {
    mrc_header header;
    // Both ends of the allowed length are taken: 80 characters, here of the last printable ASCII
    // character, and none at all.
    header.add_label(std::string(80, '~'));
    header.add_label("");
    auto const labels = header.get_labels();
    EXPECT_EQ(raised_by([&] { header.add_label(std::string(81, 'a')); }),
              (raised{"invalid_argument", "mrc_header::add_label: The label is longer than a label record."}));
    EXPECT_EQ(raised_by([&] { header.add_label("a\tb"); }),
              (raised{"invalid_argument", "mrc_header::add_label: A label holds printable ASCII only."}));
    EXPECT_EQ(raised_by([&] { header.add_label("\xc3\xa9"); }),
              (raised{"invalid_argument", "mrc_header::add_label: A label holds printable ASCII only."}));
    // The three refused labels must have left the header as it was.
    EXPECT_EQ(header.get_labels(), labels);
    // Two labels are already there, so eight more fill the ten records.
    for (int i = 0; i < 8; ++i) header.add_label("x");
    auto const ten = header.get_labels();
    // A full header refuses first, whatever the label.
    EXPECT_EQ(raised_by([&] { header.add_label(std::string(81, '\t')); }),
              (raised{"out_of_range", "mrc_header::add_label: An MRC file holds no more labels."}));
    EXPECT_EQ(header.get_labels(), ten);
}

TEST(mrc_header, serializes_the_named_fields_and_zeros_elsewhere) {
    mrc_header header;
    header.add_label("a");
    header.add_label("b");
    header.set_nx(32);
    header.set_mode(2);
    header.set_nversion(20141);
    header.set_dmax(-1);
    // The filler is not zero, so a byte that serialization skips inside the header shows up, as
    // does a write into the 6 bytes behind it.
    std::vector<unsigned char> bytes(1030, 0xCC);
    serialize_header(header, bytes);
    EXPECT_EQ(bytes[0], 32);
    EXPECT_EQ(bytes[12], 2);
    // The float -1 is 0xBF800000, stored lowest byte first, because a new header is little endian.
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 80, bytes.begin() + 84),
              (std::vector<unsigned char>{0x00, 0x00, 0x80, 0xBF}));
    EXPECT_EQ(bytes[108], 20141 % 256);
    EXPECT_EQ(bytes[109], 20141 / 256);
    EXPECT_EQ(std::string(bytes.begin() + 208, bytes.begin() + 212), "MAP ");
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 212, bytes.begin() + 216),
              (std::vector<unsigned char>{0x44, 0x44, 0, 0}));
    // The number of labels is not set by hand: it follows from the two calls to add_label.
    EXPECT_EQ(bytes[220], 2);
    auto const label = [](char first) {
        std::string text(80, ' ');
        text[0] = first;
        return text;
    };
    // Records are 80 bytes long and start at 224, and short labels are padded with blanks. The
    // eight unused records, 640 bytes from 384 to the end at 1024, hold zeros rather than blanks.
    EXPECT_EQ(std::string(bytes.begin() + 224, bytes.begin() + 304), label('a'));
    EXPECT_EQ(std::string(bytes.begin() + 304, bytes.begin() + 384), label('b'));
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 384, bytes.begin() + 1024), std::vector<unsigned char>(640, 0));
    // Nothing past the header is touched.
    EXPECT_EQ(bytes[1024], 0xCC);
    // Unread parts of the header are zero.
    for (std::size_t i : {16u, 27u, 96u, 107u, 112u, 151u, 160u, 207u}) EXPECT_EQ(bytes[i], 0) << i;

    std::vector<unsigned char> small(1023);
    EXPECT_EQ(raised_by([&] { serialize_header(header, small); }),
              (raised{"invalid_argument", "mrc::serialize_header: The destination is shorter than an MRC header."}));
}

TEST(mrc_header, a_parsed_header_survives_serialization_in_both_orders) {
    // The fields have to form a header that parse_header accepts: the axes 3, 1, 2 are a
    // permutation, and 12 sections make whole volumes of 4.
    auto const make = [](byte_order order, std::string const& first_label) {
        mrc_header header;
        header.set_byte_order(order);
        header.set_nx(5), header.set_ny(6), header.set_nz(12), header.set_mode(12);
        header.set_mx(5), header.set_my(6), header.set_mz(4);
        header.set_cell_lengths({1, 2, 3}), header.set_cell_angles({90, 91, 92});
        header.set_mapc(3), header.set_mapr(1), header.set_maps(2);
        header.set_dmin(-3), header.set_dmax(3), header.set_dmean(0.5f), header.set_rms(1.25f);
        header.set_ispg(401), header.set_nsymbt(64), header.set_nversion(20141);
        header.set_imod_stamp(imod_stamp), header.set_imod_flags(1);
        header.add_label(first_label);
        header.add_label("second");
        return header;
    };
    // The second pass reuses these bytes without clearing them, so whatever serialization left
    // unwritten would carry over from the first order.
    std::vector<unsigned char> bytes(1024);
    for (byte_order order : {byte_order::little_endian, byte_order::big_endian}) {
        serialize_header(make(order, "trailing blanks go   "), bytes);
        bool const little = order == byte_order::little_endian;
        EXPECT_EQ(bytes[212], little ? 0x44 : 0x11);
        EXPECT_EQ(bytes[213], little ? 0x44 : 0x11);
        // Every word swapped, floats included.
        EXPECT_EQ(bytes[little ? 12 : 15], 12);
        EXPECT_EQ(bytes[little ? 43 : 40], 0x3F);
        // The round trip is exact except for blanks at the end of a label, which the padding makes
        // impossible to tell apart. The header compared with is therefore built without them.
        EXPECT_EQ(parse_header(bytes), make(order, "trailing blanks go"));
    }
}

TEST(mrc_header, maps_types_and_modes) {
    struct case_t {
        numerical_type type;
        std::int32_t mode;
    };
    case_t const cases[] = {{numerical_type::int8, 0},    {numerical_type::uint8, 0},
                            {numerical_type::int16, 1},   {numerical_type::uint16, 6},
                            {numerical_type::float16, 12}, {numerical_type::float32, 2},
                            {numerical_type::complex_float32, 4}};
    // The types int8 and uint8 share mode 0, so the mode alone can not be turned back into a type.
    for (auto const& c : cases) EXPECT_EQ(get_mode(c.type, "file.mrc"), c.mode) << to_string(c.type);
    // The refusal names the file and the type, then the types MRC holds and
    // the way out.
    std::string const refused = "file.mrc: mrc::get_mode: The MRC format has no mode for this data type: ";
    std::string const holds =
        "; MRC files hold int8, uint8, int16, uint16, float16, float32 and complex_float32 values: give one of those "
        "as the file's type, and the write converts the values, or write a TIFF file (.tif), which holds int32, "
        "uint32, int64, uint64, float64 and complex_float64 too";
    for (numerical_type type : {numerical_type::boolean, numerical_type::int32, numerical_type::uint32,
                                numerical_type::int64, numerical_type::uint64, numerical_type::float64,
                                numerical_type::complex_float16, numerical_type::complex_float64})
        EXPECT_EQ(raised_by([&] { get_mode(type, "file.mrc"); }),
                  (raised{"unsupported_operation_error", refused + to_string(type) + holds}));
    // Numbers that name no type are refused like the others, and the message then shows the number
    // in place of a name.
    for (int value : {-1, 15})
        EXPECT_EQ(raised_by([&] { get_mode(static_cast<numerical_type>(value), "file.mrc"); }),
                  (raised{"unsupported_operation_error", refused + "numerical type " + std::to_string(value) + holds}));

    for (std::int32_t mode = -2; mode <= 102; ++mode)
        EXPECT_EQ(is_supported_mode(mode), mode == 0 || mode == 1 || mode == 2 || mode == 4 || mode == 6 || mode == 12)
            << mode;

    struct type_case_t {
        std::int32_t mode;
        std::int32_t stamp;
        std::int32_t flags;
        numerical_type expected;
    };
    // In mode 0 the bytes are unsigned only if the stamp matches exactly and flag 1 is clear:
    // flags 2 still give uint8, flags 1 give int8, and a stamp off by one gives int8. The other
    // modes ignore the stamp. For an unsupported mode get_data_type throws nothing and returns -1
    // cast to the type, so callers have to check the mode first.
    type_case_t const types[] = {
        {0, imod_stamp, 0, numerical_type::uint8},  {0, imod_stamp, 2, numerical_type::uint8},
        {0, imod_stamp, 1, numerical_type::int8},   {0, 0, 0, numerical_type::int8},
        {0, imod_stamp + 1, 0, numerical_type::int8}, {1, imod_stamp, 0, numerical_type::int16},
        {2, 0, 0, numerical_type::float32},         {4, 0, 0, numerical_type::complex_float32},
        {6, 0, 0, numerical_type::uint16},          {12, 0, 0, numerical_type::float16},
        {3, 0, 0, static_cast<numerical_type>(-1)}, {16, 0, 0, static_cast<numerical_type>(-1)},
    };
    for (auto const& c : types) {
        mrc_header header;
        header.set_mode(c.mode);
        header.set_imod_stamp(c.stamp);
        header.set_imod_flags(c.flags);
        EXPECT_EQ(get_data_type(header), c.expected) << c.mode << " " << c.flags;
    }
}

TEST(mrc_header, answers_the_small_questions_of_the_geometry) {
    mrc_header header;
    EXPECT_EQ(get_data_offset(header), 1024);
    header.set_nsymbt(100);
    EXPECT_EQ(get_data_offset(header), 1124);
    // A new header has zeros for its axes, which counts as unstated and not as a permutation. Code
    // that accepts both has to ask both questions.
    EXPECT_TRUE(is_axis_order_unstated(header));
    EXPECT_FALSE(is_axis_permutation(header));
    // The axes 0, 2, 3 answer no to both questions, which is the state that parsing refuses.
    for (auto const& [c, r, s, permutation] : std::vector<std::tuple<int, int, int, bool>>{
             {1, 2, 3, true}, {3, 1, 2, true}, {2, 1, 3, true}, {1, 1, 3, false}, {0, 2, 3, false}, {1, 2, 4, false}}) {
        header.set_mapc(c), header.set_mapr(r), header.set_maps(s);
        EXPECT_EQ(is_axis_permutation(header), permutation) << c << r << s;
        EXPECT_FALSE(is_axis_order_unstated(header));
    }
    auto bytes = mrc_test_file().get_header();
    EXPECT_TRUE(has_map_identifier(bytes));
    // The identifier is the three letters at bytes 208 to 210, so 211 bytes are enough and the
    // fourth character is not looked at. One byte less cuts off the P, and the answer is then
    // false rather than a read past the end.
    EXPECT_TRUE(has_map_identifier(std::span(bytes).first(211)));
    EXPECT_FALSE(has_map_identifier(std::span(bytes).first(210)));
    bytes[210] = 'p';
    EXPECT_FALSE(has_map_identifier(bytes));
}

}  // namespace
}  // namespace nurvel::mrc
