#pragma once
// Selectors own a list of formats, score a probe of a file with each of them
// and open the file with the best one: strictly the highest score, the first
// registered on ties, never a format that answers the least 32-bit integer.

#include <memory>
#include <string>

#include <nurvel/export.hpp>
#include <nurvel/image_descriptor.hpp>
#include <nurvel/image_file_format.hpp>
#include <nurvel/image_file_probe.hpp>
#include <nurvel/image_metadata.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_writer.hpp>

namespace nurvel {

// Safe to use from several threads: scoring runs under the selector's lock,
// probing before it and the chosen format's open after it.
class NURVEL_API image_file_read_format_selector {
public:
    // Holds no format.
    image_file_read_format_selector();
    image_file_read_format_selector(image_file_read_format_selector const&) = delete;
    image_file_read_format_selector& operator=(image_file_read_format_selector const&) = delete;
    // Destroys the formats in registration order.
    ~image_file_read_format_selector();

    // Adds a new instance of every format the library registered, in order;
    // calling it twice adds them twice.
    void register_builtin_formats();
    // Answers false, and keeps nothing, for a null format.
    bool register_format(std::unique_ptr<image_file_read_format> format);

    // Not owning; valid as long as the selector. Null when no format fits.
    image_file_read_format* get_most_suitable_format(image_file_probe const& probe) const;
    std::shared_ptr<image_reader> open(std::string const& path) const;

    // One selector for the process with every registered format, made on the
    // first call; factories registered after that call do not reach it.
    static std::shared_ptr<image_file_read_format_selector const> const& get_shared();

private:
    class implementation;
    std::unique_ptr<implementation> implementation_;
};

class NURVEL_API image_file_write_format_selector {
public:
    image_file_write_format_selector();
    image_file_write_format_selector(image_file_write_format_selector const&) = delete;
    image_file_write_format_selector& operator=(image_file_write_format_selector const&) = delete;
    ~image_file_write_format_selector();

    void register_builtin_formats();
    bool register_format(std::unique_ptr<image_file_write_format> format);

    image_file_write_format* get_most_suitable_format(image_file_probe const& probe) const;
    // Creates the file with the chosen format.
    std::shared_ptr<image_writer> open(std::string const& path, image_descriptor const& descriptor,
                                       image_metadata const& metadata) const;

    static std::shared_ptr<image_file_write_format_selector const> const& get_shared();

private:
    class implementation;
    std::unique_ptr<implementation> implementation_;
};

}  // namespace nurvel
