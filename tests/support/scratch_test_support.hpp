#pragma once
// Helpers of the scratch tests: float32 stacks in the raw test format whose
// values say where they came from, a provider whose readers record every
// read their files see, and byte-level access to files.

#include <nurvel/array.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/image_io.hpp>
#include <nurvel/image_location.hpp>
#include <nurvel/image_location_grouping.hpp>
#include <nurvel/image_reader.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/immutable_file.hpp"
#include "support/message_of.hpp"
#include "support/raw_test_format.hpp"

namespace nurvel::testing {

// Distinct and exact in float32 for seeds below 1000 and files of fewer than
// 16000 values.
inline float get_source_value(std::uint64_t seed, std::uint64_t element) {
    return static_cast<float>(seed * 16000 + element);
}

// A stack of (extents[0]) images of the other extents, float32.
inline void write_source_stack(std::string const& path, std::vector<std::uint64_t> const& extents, std::uint64_t seed) {
    std::uint64_t count = 1;
    for (std::uint64_t const extent : extents) count *= extent;
    std::vector<float> values(count);
    for (std::uint64_t i = 0; i < count; ++i) values[i] = get_source_value(seed, i);
    write_raw_test_file(path, image_descriptor(extents, extents.size() - 1, numerical_type::float32),
                        std::as_bytes(std::span<float const>(values)));
}

inline std::shared_ptr<image_reader_provider> make_raw_file_provider() {
    return std::make_shared<file_image_reader_provider>(make_raw_test_read_selector());
}

inline image_location_grouping make_grouping(std::vector<image_location> const& locations) {
    return image_location_grouping(std::span<image_location const>(locations));
}

inline image_location whole(std::string const& key) { return image_location(key, image_location::no_stack_index); }

// One read that a recorded file saw: its key and the first-axis file offset
// of each region.
struct recorded_read {
    std::string key;
    std::vector<std::uint64_t> first_offsets;
};

class read_record {
public:
    void add(recorded_read read) {
        std::lock_guard lock(mutex_);
        reads_.push_back(std::move(read));
    }
    std::vector<recorded_read> get_reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::size_t get_read_count(std::string const& key) const {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (recorded_read const& read : reads_) count += read.key == key ? 1 : 0;
        return count;
    }
    std::size_t get_read_count() const {
        std::lock_guard lock(mutex_);
        return reads_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        reads_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<recorded_read> reads_;
};

class recording_reader final : public image_reader {
public:
    recording_reader(std::string key, std::shared_ptr<image_reader> inner, std::shared_ptr<read_record> record,
                     std::function<void(array_ref, image_transfer_plan const&)> after_read)
        : key_(std::move(key)),
          inner_(std::move(inner)),
          record_(std::move(record)),
          after_read_(std::move(after_read)) {}

    image_descriptor const& get_descriptor() const override { return inner_->get_descriptor(); }
    image_metadata const& get_metadata() const override { return inner_->get_metadata(); }
    void read(array_ref destination, image_transfer_plan const& plan) const override {
        recorded_read read{key_, {}};
        for (std::uint64_t i = 0; i < plan.get_region_count(); ++i)
            read.first_offsets.push_back(plan.get_file_offset(i).empty() ? 0 : plan.get_file_offset(i)[0]);
        record_->add(std::move(read));
        inner_->read(destination, plan);
        if (after_read_) after_read_(destination, plan);
    }

private:
    std::string key_;
    std::shared_ptr<image_reader> inner_;
    std::shared_ptr<read_record> record_;
    std::function<void(array_ref, image_transfer_plan const&)> after_read_;
};

// Hands out readers of the raw test format that record their reads.
class recording_provider final : public image_reader_provider {
public:
    recording_provider() : inner_(make_raw_file_provider()), record_(std::make_shared<read_record>()) {}

    std::shared_ptr<image_reader> acquire(std::string const& key) override {
        return std::make_shared<recording_reader>(key, inner_->acquire(key), record_, after_read);
    }

    read_record& get_record() const { return *record_; }

    // Called after every read of a handed-out reader, on the reading thread.
    std::function<void(array_ref, image_transfer_plan const&)> after_read;

private:
    std::shared_ptr<image_reader_provider> inner_;
    std::shared_ptr<read_record> record_;
};

inline std::vector<float> get_values(array const& source) {
    std::uint64_t count = 1;
    for (std::uint64_t const extent : source.get_descriptor().get_extents()) count *= extent;
    std::vector<float> values(count);
    std::memcpy(values.data(), source.get_data(), count * sizeof(float));
    return values;
}

// The float32 values of what the location names, read from the file itself.
inline std::vector<float> read_directly(image_location const& location) {
    auto const provider = make_raw_file_provider();
    return get_values(read(location, *provider, numerical_type::float32));
}

inline std::vector<unsigned char> read_file_bytes(std::string const& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

inline void write_file_bytes(std::string const& path, std::vector<unsigned char> const& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!stream) throw std::runtime_error(path + ": could not be written");
}

}  // namespace nurvel::testing
