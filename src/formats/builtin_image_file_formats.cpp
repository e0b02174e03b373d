#include "formats/builtin_image_file_formats.hpp"

#include <iterator>
#include <string_view>

#include "core/message_facts.hpp"
#include "formats/dm/dm_format_factories.hpp"
#include "formats/mrc/mrc_file_formats.hpp"
#include "formats/mrc/mrc_format_factories.hpp"
#include "formats/tiff/tiff_file_formats.hpp"
#include "formats/tiff/tiff_format_factories.hpp"

namespace nurvel {

// A format joins as MRC does: by including the factory header of its folder
// above and adding one line, in its place in the order, to each list it
// belongs to. Filling the registries on first use, from these lists, keeps
// the order whatever order the static initialisers of the format sources
// would run in.

std::vector<image_file_read_format_registry::factory> get_builtin_image_file_read_format_factories() {
    std::vector<image_file_read_format_registry::factory> factories;
    factories.push_back(&dm::make_dm_file_read_format);
    factories.push_back(&mrc::make_mrc_file_read_format);
    factories.push_back(&tiff::make_tiff_file_read_format);
    return factories;
}

std::vector<image_file_write_format_registry::factory> get_builtin_image_file_write_format_factories() {
    std::vector<image_file_write_format_registry::factory> factories;
    factories.push_back(&mrc::make_mrc_file_write_format);
    factories.push_back(&tiff::make_tiff_file_write_format);
    return factories;
}

std::string describe_created_names(std::string const& extension) {
    std::vector<std::string_view> names(std::begin(mrc::write_extensions), std::end(mrc::write_extensions));
    names.insert(names.end(), std::begin(tiff::tiff_extensions), std::end(tiff::tiff_extensions));
    std::string text = "The library's formats create files named " + join_names(names);
    // IMOD's names for MRC files.
    if (mrc::has_read_extension(extension) && !mrc::has_write_extension(extension))
        text += "; a file named " + display_path(extension) +
                " is read as an MRC file but not written: write it as .mrc, then rename it";
    return text;
}

image_file_read_format_registry& get_image_file_read_format_registry() {
    static image_file_read_format_registry registry = [] {
        image_file_read_format_registry builtin;
        for (auto const factory : get_builtin_image_file_read_format_factories()) builtin.add(factory);
        return builtin;
    }();
    return registry;
}

image_file_write_format_registry& get_image_file_write_format_registry() {
    static image_file_write_format_registry registry = [] {
        image_file_write_format_registry builtin;
        for (auto const factory : get_builtin_image_file_write_format_factories()) builtin.add(factory);
        return builtin;
    }();
    return registry;
}

}  // namespace nurvel
