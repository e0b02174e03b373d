#pragma once
// The DM read format: files of versions 3 and 4, recognised by their header
// and extension, whose one image is found in the tag tree and read through a
// memory mapping. DM files are not written. Internal.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nurvel/image_file_format.hpp>

namespace nurvel::dm {

// ".dm3" or ".dm4", as the probe gives it, for files of either version.
bool has_dm_extension(std::string const& extension) noexcept;
// A known version, a byte-order word of 0 or 1, and root group flags of 0 or
// 1 each, in the leading bytes of a file.
bool has_dm_signature(unsigned char const* bytes, std::uint64_t count) noexcept;

class dm_file_read_format final : public image_file_read_format {
public:
    std::string get_name() override;
    int get_suitability(image_file_probe const& probe) override;
    std::shared_ptr<image_reader> open(image_file_probe const& probe) override;

    static std::unique_ptr<image_file_read_format> create();
};

}  // namespace nurvel::dm
