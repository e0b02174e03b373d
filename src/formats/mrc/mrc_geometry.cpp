/*
 * Turns header fields into the extents and strides a mapped file is read or written by, and an
 * image descriptor into the header of a new file. A layout takes the extents in file order, then
 * the order of the axes in space, then row-major strides, and picks extents and strides through
 * that order, so no value moves. A new header has its extents cut to 32 bits unchecked; the write
 * format therefore checks the extents, derives a layout back from the header and compares the
 * shapes.
 */
#include "formats/mrc/mrc_geometry.hpp"

#include <initializer_list>
#include <limits>
#include <string>

#include <nurvel/exceptions.hpp>
#include <nurvel/library_version.hpp>

#include "core/array_memory.hpp"
#include "core/logger.hpp"
#include "core/message_facts.hpp"

namespace nurvel::mrc {
namespace {

bool is_stack_of_volumes(std::int32_t ispg) noexcept { return ispg >= 401 && ispg <= 630; }

// Header fields are widened with their sign: a negative one becomes an
// extent that no file can hold.
std::uint64_t widen(std::int32_t value) noexcept {
    // A field of -1 becomes 18446744073709551615, above the largest signed 64-bit value, so
    // derive_file_layout saturates the strides of the axes before it.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// Keeps the low 32 bits: 4294967297 becomes 1, and 2147483648 becomes -2147483648.
std::int32_t cut(std::uint64_t value) noexcept { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

}  // namespace

axis_list derive_extents(mrc_header const& header, bool named_as_stack) {
    std::uint64_t const nx = widen(header.get_nx());
    std::uint64_t const ny = widen(header.get_ny());
    std::uint64_t const nz = widen(header.get_nz());
    auto const list = [](std::initializer_list<std::uint64_t> axes) {
        axis_list made;
        for (std::uint64_t const axis : axes) made.push_back(axis);
        return made;
    };
    // With nx 64, ny 32 and nz 1 the extents are [32, 64], or [1, 32, 64] for a file named as a
    // stack. An nz of 0 keeps its axis and gives an empty stack.
    if (header.get_ispg() == 0) {
        if (header.get_nz() == 1 && !named_as_stack) return list({ny, nx});
        return list({nz, ny, nx});
    }
    if (is_stack_of_volumes(header.get_ispg())) {
        // Parsed headers have passed this check; others must not divide by
        // zero.
        if (header.get_nz() < 0 || header.get_mz() <= 0 || header.get_nz() % header.get_mz() != 0)
            throw image_file_format_error(
                "mrc::derive_extents: The file states a stack of volumes whose section count is not a multiple of "
                "its volume depth.");
        // With nz 60 and mz 20 this is 3 volumes of 20 sections. An nz of 0 passes the check above
        // and gives a stack of no volumes.
        return list({nz / widen(header.get_mz()), widen(header.get_mz()), ny, nx});
    }
    // A volume keeps its three axes even with a single section, and the file's name plays no part.
    return list({nz, ny, nx});
}

axis_list derive_axis_order(mrc_header const& header, std::uint64_t rank, std::uint64_t space_axes,
                            std::string const& path) {
    axis_list order;
    order.reserve(rank);
    // The stack axes, 0 or 1 of them, stand first in the file and keep their place. The rank must
    // not be less than the number of space axes, or this wraps around.
    std::uint64_t const leading = rank - space_axes;
    if (is_axis_permutation(header)) {
        // The axes of space that the file's axes run along, slowest first.
        std::int32_t const volume_codes[3] = {header.get_maps(), header.get_mapr(), header.get_mapc()};
        // An image has no use for the code of its sections. Its two codes may then be any two of 1
        // to 3, and only which is greater matters.
        std::int32_t const image_codes[2] = {header.get_mapr(), header.get_mapc()};
        std::int32_t const* const codes = space_axes == 3 ? volume_codes : image_codes;
        for (std::uint64_t i = 0; i < leading; ++i) order.push_back(i);
        // The greatest code goes first, so that z comes before y and y before x. For a volume with
        // mapc 2, mapr 1 and maps 3 the codes are 3, 1, 2 and the order is 0, 2, 1: y is taken
        // from the file's columns and x from its rows.
        for (std::int32_t space_axis = 3; space_axis >= 1; --space_axis)
            for (std::uint64_t q = 0; q < space_axes; ++q)
                if (codes[q] == space_axis) order.push_back(leading + q);
        return order;
    }
    if (is_axis_order_unstated(header)) {
        // In a batch of many files, only the path tells which one it is.
        get_logger().log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::warn,
                         "{}: An MRC file does not state which axes of space its columns, its rows and its sections "
                         "run along. It is read as though they ran along 1, 2 and 3.",
                         display_path(path));
        for (std::uint64_t i = 0; i < rank; ++i) order.push_back(i);
        return order;
    }
    // A parsed header does not get here, as parse_header makes the same two checks; a header
    // filled in by other means can.
    throw image_file_format_error(
        "mrc::derive_file_layout: The axis correspondence of the file names anything but the three axes of space, "
        "one each.");
}

image_file_layout derive_file_layout(mrc_header const& header, bool named_as_stack, std::string const& path) {
    axis_list const file_extents = derive_extents(header, named_as_stack);
    std::uint64_t const rank = file_extents.size();
    std::uint64_t const space_axes = header.get_ispg() != 0 ? 3 : 2;
    axis_list const order = derive_axis_order(header, rank, space_axes, path);

    constexpr std::int64_t saturated = std::numeric_limits<std::int64_t>::max();
    inline_vector<std::int64_t, 4> file_strides;
    file_strides.resize(rank, 0);
    // Strides count values, not bytes, so the file's last axis, its columns, has stride 1.
    std::int64_t stride = 1;
    for (std::uint64_t k = rank; k-- > 0;) {
        file_strides[k] = stride;
        std::uint64_t const extent = file_extents[k];
        // Once saturated, a stride stays so (or becomes 0 behind a zero
        // extent, where there are no values).
        if (extent > static_cast<std::uint64_t>(saturated) ||
            !checked_multiply(stride, static_cast<std::int64_t>(extent), stride))
            stride = saturated;
    }

    axis_list extents;
    extents.resize(rank, 0);
    inline_vector<std::int64_t, 4> strides;
    strides.resize(rank, 0);
    for (std::uint64_t k = 0; k < rank; ++k) {
        // Extent and stride must come from the same file axis. A file of extents [2, 3, 4] has
        // strides [12, 4, 1]; the order 0, 2, 1 presents it as [2, 4, 3] with strides [12, 1, 4].
        extents[k] = file_extents[order[k]];
        strides[k] = file_strides[order[k]];
    }
    image_descriptor descriptor(extents, space_axes, get_data_type(header));
    return image_file_layout(std::move(descriptor), std::span<std::int64_t const>(strides.data(), strides.size()),
                             static_cast<std::uint64_t>(get_data_offset(header)), header.get_byte_order());
}

mrc_header make_header(image_descriptor const& descriptor, std::string const& path) {
    auto const extents = descriptor.get_extents();
    std::uint64_t const rank = extents.size();
    // What the header can describe: an image or a volume, alone or in a
    // stack along one axis more.
    constexpr char const* shapes =
        "; MRC files hold an image (core rank 2) or a volume (core rank 3), alone or in a stack along a first axis "
        "(rank 3 or 4)";
    // This has to come before the last two extents are indexed below, which a rank under 2 does
    // not have.
    if (rank < 2 || rank > 4)
        throw unsupported_operation_error(display_path(path) +
                                          ": mrc::make_header: The MRC format holds no file of that rank: The "
                                          "extents are " +
                                          join_extents(extents) + ", of rank " + std::to_string(rank) + shapes);
    mrc_header header;
    header.set_mode(get_mode(descriptor.get_data_type(), path));
    // Both 8-bit types have mode 0, and get_data_type answers uint8 only where it finds this
    // stamp.
    if (descriptor.get_data_type() == numerical_type::uint8) header.set_imod_stamp(imod_stamp);

    std::int32_t const nx = cut(extents[rank - 1]);
    std::int32_t const ny = cut(extents[rank - 2]);
    header.set_nx(nx);
    header.set_mx(nx);
    header.set_ny(ny);
    header.set_my(ny);
    std::uint64_t const core_rank = descriptor.get_core_rank();
    std::int32_t nz;
    std::int32_t mz;
    std::int32_t ispg;
    if (rank == 2 && core_rank == 2) {
        nz = 1, mz = 1, ispg = 0;
    } else if (rank == 3 && core_rank == 2) {
        nz = cut(extents[0]), mz = 1, ispg = 0;
    } else if (rank == 3 && core_rank == 3) {
        nz = cut(extents[0]), mz = cut(extents[0]), ispg = 1;
    } else if (rank == 4 && core_rank == 3) {
        // Extents [3, 20, ny, nx] give nz 60 and mz 20, which derive_extents divides back into 3
        // and 20. The product can outgrow 32 bits though both factors fit, so the write format
        // checks it uncut before it derives a layout.
        nz = cut(extents[0] * extents[1]), mz = cut(extents[1]), ispg = 401;
    } else {
        throw unsupported_operation_error(display_path(path) +
                                          ": mrc::make_header: The MRC format holds no file of that rank and core "
                                          "rank: The extents are " +
                                          join_extents(extents) + ", of rank " + std::to_string(rank) +
                                          " and core rank " + std::to_string(core_rank) + shapes);
    }
    header.set_nz(nz);
    header.set_mz(mz);
    header.set_ispg(ispg);
    // Each length equals the sampling count along its axis, which makes a voxel 1 wide. The last
    // one is mz and not nz, so a stack of volumes states the cell of one volume.
    header.set_cell_lengths({static_cast<float>(nx), static_cast<float>(ny), static_cast<float>(mz)});
    header.set_cell_angles({90, 90, 90});
    header.set_mapc(1);
    header.set_mapr(2);
    header.set_maps(3);
    header.set_nversion(20141);
    // The values are not known yet when the header is made. A maximum below the minimum, a mean
    // below both and a negative rms are how MRC2014 marks statistics as not determined.
    header.set_dmin(0);
    header.set_dmax(-1);
    header.set_dmean(-2);
    header.set_rms(-1);
    header.set_nsymbt(0);

    // Made once: a write of a small file takes no memory for it.
    static std::string const label = [] {
        library_version const version = get_library_version();
        return "Created by nurvel " + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
               std::to_string(version.patch);
    }();
    header.add_label(label);
    return header;
}

}  // namespace nurvel::mrc
