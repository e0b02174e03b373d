#pragma once
// What travels beside an image descriptor through readers, writers, formats
// and providers; it carries nothing yet, so that fields can be added later
// without changing those interfaces.

#include <nurvel/export.hpp>

namespace nurvel {

class NURVEL_API image_metadata {
public:
    image_metadata() noexcept = default;
    image_metadata(image_metadata const&) noexcept = default;
    image_metadata(image_metadata&&) noexcept = default;
    image_metadata& operator=(image_metadata const&) noexcept = default;
    image_metadata& operator=(image_metadata&&) noexcept = default;
    ~image_metadata() = default;
};

}  // namespace nurvel
