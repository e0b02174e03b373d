#pragma once
// Writes regions of arrays into one image file that it created.

#include <memory>
#include <string>

#include <nurvel/array.hpp>
#include <nurvel/export.hpp>
#include <nurvel/image_descriptor.hpp>
#include <nurvel/image_transfer_plan.hpp>

namespace nurvel {

class NURVEL_API image_writer {
public:
    image_writer() = default;
    virtual ~image_writer();

    virtual image_descriptor const& get_descriptor() = 0;
    // Does not flush.
    virtual void write(const_array_ref source, image_transfer_plan const& plan) = 0;
    // Pushes what has been written so far towards the file. The library's
    // writers raise image_file_error from every flush once a write was cut
    // off part-way (a full disk), and their file then never replaces the
    // one at the path, whoever flushes or closes them.
    virtual void flush() = 0;
};

class NURVEL_API image_writer_provider {
public:
    image_writer_provider() = default;
    virtual ~image_writer_provider();

    virtual std::shared_ptr<image_writer> acquire(std::string const& key) = 0;
};

}  // namespace nurvel
