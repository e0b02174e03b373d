#pragma once
// A timeline reader provider that takes every key for a file path and opens
// it through an event-file format selector, anew on every call; it keeps
// nothing.

#include <memory>
#include <string>

#include <nurvel/detector_event_timeline_file_read_format_selector.hpp>
#include <nurvel/detector_event_timeline_reader.hpp>
#include <nurvel/export.hpp>

namespace nurvel {

class NURVEL_API file_detector_event_timeline_reader_provider final : public detector_event_timeline_reader_provider {
public:
    explicit file_detector_event_timeline_reader_provider(
        std::shared_ptr<detector_event_timeline_file_read_format_selector const> selector);
    ~file_detector_event_timeline_reader_provider() override;

    // A new reader of the path on each call; what the selector or the format
    // raises passes through.
    std::shared_ptr<detector_event_timeline_reader> acquire(std::string const& path) override;

private:
    std::shared_ptr<detector_event_timeline_file_read_format_selector const> selector_;
};

}  // namespace nurvel
