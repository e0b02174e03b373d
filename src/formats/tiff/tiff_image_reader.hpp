#pragma once
// The image reader of TIFF files: one page reads as a single image
// [height, width], several equal pages as a stack [pages, height, width].
// Reads run one at a time through the file's page decoder. Internal.

#include <mutex>
#include <string>

#include <nurvel/image_reader.hpp>

#include "core/reused_object_pool.hpp"
#include "formats/tiff/tiff_page_decoder.hpp"
#include "io/opened_image_file_identity.hpp"

namespace nurvel::tiff {

class tiff_image_reader final : public image_reader, public opened_image_file_identity_source {
public:
    // Opens and checks the file.
    explicit tiff_image_reader(std::string const& path);
    // Reads the file a probe opened; the path names it in messages.
    tiff_image_reader(std::string const& path, std::shared_ptr<probed_image_file const> file);
    ~tiff_image_reader() override = default;

    image_descriptor const& get_descriptor() const override { return descriptor_; }
    image_metadata const& get_metadata() const override { return metadata_; }
    void read(array_ref destination, image_transfer_plan const& plan) const override;
    image_file_identity const* find_opened_file_identity() const noexcept override { return find_identity_of(file_); }

private:
    std::string path_;
    // The file a probe opened, which the decoders read; null when the first
    // decoder opened the path itself, whose reads then take turns with it.
    std::shared_ptr<probed_image_file const> file_;
    // A decoder keeps the current page and its buffers: reads at once take
    // decoders of their own, made on the file when every one is reading.
    mutable reused_object_pool<tiff_page_decoder> decoders_;
    image_descriptor descriptor_;
    image_metadata metadata_;
};

}  // namespace nurvel::tiff
