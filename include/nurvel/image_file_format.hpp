#pragma once
// File formats as the selectors meet them: each scores a probed file and
// opens it, for reading or for creating; and the registries of factories
// from which selectors are given every format the library knows.

#include <memory>
#include <string>
#include <vector>

#include <nurvel/export.hpp>
#include <nurvel/image_descriptor.hpp>
#include <nurvel/image_file_probe.hpp>
#include <nurvel/image_metadata.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_writer.hpp>

namespace nurvel {

class image_file_read_format_selector;
class image_file_write_format_selector;

// Scores compare only with each other, greater being better: 0 for a file
// that is surely the format's own, -1024 for a weaker sign, and the least
// 32-bit integer for a file that is not the format's (never chosen).
class NURVEL_API image_file_read_format {
public:
    image_file_read_format() = default;
    virtual ~image_file_read_format();

    virtual std::string get_name() = 0;
    virtual int get_suitability(image_file_probe const& probe) = 0;
    // Called outside the selector's lock: it must be safe on several threads.
    virtual std::shared_ptr<image_reader> open(image_file_probe const& probe) = 0;
};

class NURVEL_API image_file_write_format {
public:
    image_file_write_format() = default;
    virtual ~image_file_write_format();

    virtual std::string get_name() = 0;
    // For writing, the score says whether the format writes files of the
    // probed path's extension.
    virtual int get_suitability(image_file_probe const& probe) = 0;
    // Creates the probed path for images of the descriptor; called outside
    // the selector's lock.
    virtual std::shared_ptr<image_writer> open(image_file_probe const& probe, image_descriptor const& descriptor,
                                               image_metadata const& metadata) = 0;
};

// Factories in the order they were added, which is the order of their
// formats in a selector and so the order that breaks ties. Takes no lock.
class NURVEL_API image_file_read_format_registry {
public:
    using factory = std::unique_ptr<image_file_read_format> (*)();

    image_file_read_format_registry() = default;

    // A null factory is ignored.
    void add(factory make_format);
    // One new format of each factory, in order; a failure leaves the formats
    // registered before it in the selector.
    void register_all(image_file_read_format_selector& selector) const;

private:
    std::vector<factory> factories_;
};

class NURVEL_API image_file_write_format_registry {
public:
    using factory = std::unique_ptr<image_file_write_format> (*)();

    image_file_write_format_registry() = default;

    void add(factory make_format);
    void register_all(image_file_write_format_selector& selector) const;

private:
    std::vector<factory> factories_;
};

}  // namespace nurvel
