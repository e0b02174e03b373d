#pragma once
// A selector owns a list of event-file formats, scores a probe of a file with
// each and opens the file with the best one: strictly the highest score, the
// first registered on ties, never a format that answers the least 32-bit
// integer.

#include <memory>
#include <string>

#include <nurvel/detector_event_timeline_file_read_format.hpp>
#include <nurvel/detector_event_timeline_reader.hpp>
#include <nurvel/export.hpp>
#include <nurvel/image_file_probe.hpp>

namespace nurvel {

// Safe to use from several threads: scoring runs under the selector's lock,
// probing before it and the chosen format's open after it.
class NURVEL_API detector_event_timeline_file_read_format_selector {
public:
    // Holds no format.
    detector_event_timeline_file_read_format_selector();
    detector_event_timeline_file_read_format_selector(detector_event_timeline_file_read_format_selector const&) =
        delete;
    detector_event_timeline_file_read_format_selector& operator=(
        detector_event_timeline_file_read_format_selector const&) = delete;
    // Destroys the formats in registration order; readers they opened live on.
    ~detector_event_timeline_file_read_format_selector();

    // Adds a new instance of every format the library registered, in order;
    // calling it twice adds them twice.
    void register_builtin_formats();
    // Answers false, and keeps nothing, for a null format.
    bool register_format(std::unique_ptr<detector_event_timeline_file_read_format> format);

    // Not owning; valid as long as the selector. Null when no format fits.
    detector_event_timeline_file_read_format* get_most_suitable_format(image_file_probe const& probe) const;
    std::shared_ptr<detector_event_timeline_reader> open(std::string const& path) const;

    // One selector for the process with every registered format, made on the
    // first call.
    static std::shared_ptr<detector_event_timeline_file_read_format_selector const> const& get_shared();

private:
    class implementation;
    std::unique_ptr<implementation> implementation_;
};

}  // namespace nurvel
