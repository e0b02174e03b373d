#pragma once
// Event-timeline readers and formats that exist only in the tests: a reader
// that serves events held in memory, one list of positions per time quantum,
// and a format of fixed score that opens such a reader. Register the format
// in a test's own selector only, never in the library's registry.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nurvel/detector_event_position_view.hpp>
#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/detector_event_timeline_descriptor.hpp>
#include <nurvel/detector_event_timeline_file_read_format.hpp>
#include <nurvel/detector_event_timeline_reader.hpp>
#include <nurvel/image_file_probe.hpp>

namespace nurvel::testing {

class in_memory_detector_event_timeline_reader final : public detector_event_timeline_reader {
public:
    // One list of flat coordinates per time quantum of the descriptor.
    in_memory_detector_event_timeline_reader(detector_event_timeline_descriptor descriptor,
                                             std::vector<std::vector<std::uint32_t>> quanta)
        : descriptor_(std::move(descriptor)), quanta_(std::move(quanta)) {
        quanta_.resize(descriptor_.get_time_extent());
    }

    detector_event_timeline_descriptor const& get_descriptor() const override { return descriptor_; }

    void read(std::uint64_t first, std::uint64_t end, detector_event_timeline& destination) const override {
        if (end < first || end > descriptor_.get_time_extent())
            throw std::out_of_range("in-memory timeline reader: The quanta lie outside the recording.");
        if (destination.get_rank() != descriptor_.get_rank())
            throw std::invalid_argument("in-memory timeline reader: The timeline has another rank.");
        ++reads_;
        if (fail_) throw std::runtime_error("in-memory timeline reader: failing as asked.");
        destination.clear();
        for (std::uint64_t quantum = first; quantum < end; ++quantum) {
            auto const& events = quanta_[quantum];
            if (events.empty()) continue;
            destination.add_group(quantum,
                                  detector_event_position_view(events.data(), events.size(), descriptor_.get_rank()));
        }
    }

    std::uint64_t get_read_count() const noexcept { return reads_; }
    void set_failing(bool fail) noexcept { fail_ = fail; }

private:
    detector_event_timeline_descriptor descriptor_;
    std::vector<std::vector<std::uint32_t>> quanta_;
    mutable std::atomic<std::uint64_t> reads_{0};
    std::atomic<bool> fail_{false};
};

// Answers the same score for every probe and opens every path with the
// reader it was given (or raises when it was given none).
class fixed_score_detector_event_timeline_format final : public detector_event_timeline_file_read_format {
public:
    fixed_score_detector_event_timeline_format(std::string name, int score,
                                               std::shared_ptr<detector_event_timeline_reader> reader = nullptr)
        : name_(std::move(name)), score_(score), reader_(std::move(reader)) {}

    std::string get_name() override { return name_; }
    int get_suitability(image_file_probe const&) override { return score_; }
    std::shared_ptr<detector_event_timeline_reader> open(image_file_probe const& probe) override {
        if (reader_ == nullptr) throw std::runtime_error(probe.get_path() + ": " + name_ + " opens nothing.");
        return reader_;
    }

private:
    std::string name_;
    int score_;
    std::shared_ptr<detector_event_timeline_reader> reader_;
};

}  // namespace nurvel::testing
