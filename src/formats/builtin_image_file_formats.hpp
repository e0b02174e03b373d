#pragma once
// The process-wide registries of format factories, holding the library's own
// formats in a fixed order whatever the order of static initialisation.
// Internal.

#include <string>
#include <vector>

#include <nurvel/image_file_format.hpp>

namespace nurvel {

// Made, with the built-in factories, on the first call (safe against
// concurrent first calls); lives until the process exits.
image_file_read_format_registry& get_image_file_read_format_registry();
image_file_write_format_registry& get_image_file_write_format_registry();

// The library's own formats in the order that breaks ties between them:
// read DM, MRC, TIFF; write MRC, TIFF.
std::vector<image_file_read_format_registry::factory> get_builtin_image_file_read_format_factories();
std::vector<image_file_write_format_registry::factory> get_builtin_image_file_write_format_factories();

// What a write refused for its file's name is told: the names the library's
// formats create and, for a name that is read but not written, the way out.
std::string describe_created_names(std::string const& extension);

}  // namespace nurvel
