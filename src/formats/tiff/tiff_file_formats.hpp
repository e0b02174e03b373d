#pragma once
// The TIFF read and write formats: files recognised by their signature
// (event files named .eer are left to the event formats) and read through
// libtiff, and files named .tif or .tiff created page by page. Internal.

#include <memory>
#include <string>
#include <string_view>

#include <nurvel/image_file_format.hpp>

#include "formats/memory_mapping/file_system_calls.hpp"
#include "io/extension_scored_write_format.hpp"

namespace nurvel::tiff {

// The names of TIFF files, which the write format creates.
inline constexpr std::string_view tiff_extensions[] = {".tif", ".tiff"};
// One of tiff_extensions, as the probe gives it (lower-cased).
bool has_tiff_extension(std::string const& extension) noexcept;

class tiff_file_read_format final : public image_file_read_format {
public:
    static std::unique_ptr<image_file_read_format> create();

    std::string get_name() override;
    int get_suitability(image_file_probe const& probe) override;
    std::shared_ptr<image_reader> open(image_file_probe const& probe) override;
};

class tiff_file_write_format final : public image_file_write_format, public extension_scored_write_format {
public:
    static std::unique_ptr<image_file_write_format> create();
    // Its writers make the calls given (image_file_replacement), which must
    // outlive them.
    explicit tiff_file_write_format(file_system_calls& calls = file_system_calls::get_system()) noexcept
        : calls_(&calls) {}

    std::string get_name() override;
    int get_suitability(image_file_probe const& probe) override;
    // Refuses, before any file is made, what a TIFF file can not hold.
    std::shared_ptr<image_writer> open(image_file_probe const& probe, image_descriptor const& descriptor,
                                       image_metadata const& metadata) override;

private:
    file_system_calls* calls_;
};

}  // namespace nurvel::tiff
