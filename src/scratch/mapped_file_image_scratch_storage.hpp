#pragma once
// The mapped-file scratch storage, telling its creator how long the file was
// before, so that a scratch can tell a file that held all of its layout from
// one cut short. Internal.

#include <cstdint>
#include <memory>
#include <string>

#include <nurvel/image_scratch.hpp>

namespace nurvel {

// Who named the file. A caller's own path is opened as any path is, links
// followed. An entry of a scratch directory lies where others can write and
// may have been planted: it is used only when it is a regular file of its
// own, not a link to one, nor one more name of a file that lives elsewhere.
enum class scratch_file_origin { caller, shared_directory };

// As create_mapped_file_image_scratch_storage; previous_size is set to the
// file's size before it was sized (0 for a file that was created).
std::shared_ptr<image_scratch_storage> create_mapped_file_image_scratch_storage(std::string const& path,
                                                                                std::uint64_t size,
                                                                                std::uint64_t& previous_size,
                                                                                scratch_file_origin origin);

}  // namespace nurvel
