#pragma once
// The MRC read and write formats: files recognised by their "MAP" identifier
// or their extension, read and written through memory mappings. Internal.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nurvel/image_file_format.hpp>

#include "formats/memory_mapping/file_system_calls.hpp"
#include "io/extension_scored_write_format.hpp"
#include "io/trailing_values_read_format.hpp"

namespace nurvel::mrc {

// ".mrc", ".map", ".rec", ".ali", ".mrcs" or ".st", as the probe gives it.
bool has_read_extension(std::string const& extension) noexcept;
// The names of the files the write format creates.
inline constexpr std::string_view write_extensions[] = {".mrc", ".mrcs", ".map"};
// One of write_extensions.
bool has_write_extension(std::string const& extension) noexcept;
// ".mrcs": a file of one image is read as a stack of one.
bool has_stack_extension(std::string const& extension) noexcept;

// The leading bytes of a classic or BigTIFF file, in either byte order.
bool has_tiff_signature(std::span<unsigned char const> bytes) noexcept;

// Its files hold their values behind the header and its extended header,
// to their end (a longer file is read too, but is not read in one call).
class mrc_file_read_format final : public image_file_read_format, public trailing_values_read_format {
public:
    bool may_end_in_values(std::string const& extension) const noexcept override {
        return has_read_extension(extension);
    }
    std::string get_name() override;
    int get_suitability(image_file_probe const& probe) override;
    std::shared_ptr<image_reader> open(image_file_probe const& probe) override;
};

class mrc_file_write_format final : public image_file_write_format, public extension_scored_write_format {
public:
    // Its writers make the calls given (image_file_replacement), which must
    // outlive them.
    explicit mrc_file_write_format(file_system_calls& calls = file_system_calls::get_system()) noexcept
        : calls_(&calls) {}
    std::string get_name() override;
    int get_suitability(image_file_probe const& probe) override;
    std::shared_ptr<image_writer> open(image_file_probe const& probe, image_descriptor const& descriptor,
                                       image_metadata const& metadata) override;

private:
    file_system_calls* calls_;
};

}  // namespace nurvel::mrc
