#pragma once
// The mapped-file scratch storage, telling its creator how long the file was
// before, so that a scratch can tell a file that held all of its layout from
// one cut short. Internal.

#include <cstdint>
#include <memory>
#include <string>

#include <nurvel/image_scratch.hpp>

namespace nurvel {

// As create_mapped_file_image_scratch_storage; previous_size is set to the
// file's size before it was sized (0 for a file that was created).
std::shared_ptr<image_scratch_storage> create_mapped_file_image_scratch_storage(std::string const& path,
                                                                                std::uint64_t size,
                                                                                std::uint64_t& previous_size);

}  // namespace nurvel
