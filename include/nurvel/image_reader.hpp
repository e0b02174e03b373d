#pragma once
// Reads regions of one open image file into arrays.

#include <memory>
#include <string>

#include <nurvel/array.hpp>
#include <nurvel/export.hpp>
#include <nurvel/image_descriptor.hpp>
#include <nurvel/image_metadata.hpp>
#include <nurvel/image_transfer_plan.hpp>

namespace nurvel {

class NURVEL_API image_reader {
public:
    image_reader() = default;
    virtual ~image_reader();

    // Valid and unchanged as long as the reader lives.
    virtual image_descriptor const& get_descriptor() const = 0;
    virtual image_metadata const& get_metadata() const = 0;
    // Moves every region of the plan into the destination, converting each
    // value to the destination's type; may run on several threads at once.
    virtual void read(array_ref destination, image_transfer_plan const& plan) const = 0;
};

// Hands out the reader of a key (a file path for the file providers); may be
// called from several threads at once.
class NURVEL_API image_reader_provider {
public:
    image_reader_provider() = default;
    virtual ~image_reader_provider();

    virtual std::shared_ptr<image_reader> acquire(std::string const& key) = 0;
};

}  // namespace nurvel
