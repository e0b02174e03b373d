#pragma once
// A reader provider that takes every key for a file path and opens it
// through a read-format selector, anew on every call; it keeps nothing.

#include <memory>
#include <string>

#include <nurvel/export.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_reader.hpp>

namespace nurvel {

class NURVEL_API file_image_reader_provider final : public image_reader_provider {
public:
    explicit file_image_reader_provider(std::shared_ptr<image_file_read_format_selector const> selector);
    ~file_image_reader_provider() override;

    // A new reader of the path on each call; what the selector or the format
    // raises passes through.
    std::shared_ptr<image_reader> acquire(std::string const& path) override;

private:
    std::shared_ptr<image_file_read_format_selector const> selector_;
};

}  // namespace nurvel
