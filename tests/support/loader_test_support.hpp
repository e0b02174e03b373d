#pragma once
// Helpers of the loader, saver and batch tests: an executor that holds its
// jobs until the test runs them, and providers whose readers and writers
// record what they were asked to transfer instead of touching files.

#include <nurvel/array.hpp>
#include <nurvel/completion.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_writer.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/message_of.hpp"

namespace nurvel::testing {

using extents_t = std::vector<std::uint64_t>;

template <typename T>
std::vector<std::uint64_t> to_vector(std::span<T const> values) {
    return {values.begin(), values.end()};
}

// The message of the error of type Error that the completion's get rethrows.
template <typename Error>
std::string message_from(completion const& done) {
    return message_of<Error>([&done] { done.get(); });
}

// Keeps the jobs submitted to it until run_all runs them in order, telling
// each notifier and destroying each task as an executor must; between run
// and notification it calls before_notify, where a test looks at what the
// task still holds.
class deferred_executor final : public executor {
public:
    void submit(std::unique_ptr<task> work, std::shared_ptr<completion_notifier> notifier) override {
        if (!work) throw std::invalid_argument("deferred_executor: null task");
        if (!notifier) throw std::invalid_argument("deferred_executor: null notifier");
        jobs_.push_back({std::move(work), std::move(notifier)});
    }

    std::size_t get_job_count() const noexcept { return jobs_.size(); }

    void run_all(std::function<void(std::exception_ptr const&)> const& before_notify = {}) {
        std::vector<job> jobs = std::move(jobs_);
        jobs_.clear();
        for (job& next : jobs) {
            std::exception_ptr error;
            try {
                next.work->run();
            } catch (...) {
                error = std::current_exception();
            }
            if (before_notify) before_notify(error);
            next.notifier->notify_done(error);
            next.notifier.reset();
            next.work.reset();
        }
    }

private:
    struct job {
        std::unique_ptr<task> work;
        std::shared_ptr<completion_notifier> notifier;
    };
    std::vector<job> jobs_;
};

// One transfer a recorded reader or writer was asked for.
struct recorded_transfer {
    std::string key;
    extents_t shape;
    std::vector<extents_t> file_offsets;
    std::vector<extents_t> array_offsets;
};

inline recorded_transfer record(std::string const& key, image_transfer_plan const& plan) {
    recorded_transfer result{key, to_vector(plan.get_shape().get_extents()), {}, {}};
    for (std::uint64_t i = 0; i < plan.get_region_count(); ++i) {
        result.file_offsets.push_back(to_vector(plan.get_file_offset(i)));
        result.array_offsets.push_back(to_vector(plan.get_array_offset(i)));
    }
    return result;
}

// What the providers below were asked, in order, from any thread.
class transfer_log {
public:
    void add_acquire(std::string const& key) {
        std::lock_guard lock(mutex_);
        acquired_.push_back(key);
    }
    void add_transfer(recorded_transfer transfer) {
        std::lock_guard lock(mutex_);
        transfers_.push_back(std::move(transfer));
    }
    void add_flush(std::string const& key) {
        std::lock_guard lock(mutex_);
        flushed_.push_back(key);
    }
    std::vector<std::string> get_acquired() const {
        std::lock_guard lock(mutex_);
        return acquired_;
    }
    std::vector<recorded_transfer> get_transfers() const {
        std::lock_guard lock(mutex_);
        return transfers_;
    }
    std::vector<std::string> get_flushed() const {
        std::lock_guard lock(mutex_);
        return flushed_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> acquired_;
    std::vector<recorded_transfer> transfers_;
    std::vector<std::string> flushed_;
};

class recording_reader final : public image_reader {
public:
    recording_reader(std::string key, extents_t extents, std::shared_ptr<transfer_log> log)
        : key_(std::move(key)),
          descriptor_(extents, extents.size(), numerical_type::float32),
          log_(std::move(log)) {}
    image_descriptor const& get_descriptor() const override { return descriptor_; }
    image_metadata const& get_metadata() const override { return metadata_; }
    void read(array_ref, image_transfer_plan const& plan) const override { log_->add_transfer(record(key_, plan)); }

private:
    std::string key_;
    image_descriptor descriptor_;
    image_metadata metadata_;
    std::shared_ptr<transfer_log> log_;
};

class recording_writer final : public image_writer {
public:
    recording_writer(std::string key, extents_t extents, std::shared_ptr<transfer_log> log)
        : key_(std::move(key)),
          descriptor_(extents, extents.size(), numerical_type::float32),
          log_(std::move(log)) {}
    image_descriptor const& get_descriptor() override { return descriptor_; }
    void write(const_array_ref, image_transfer_plan const& plan) override { log_->add_transfer(record(key_, plan)); }
    void flush() override { log_->add_flush(key_); }

private:
    std::string key_;
    image_descriptor descriptor_;
    std::shared_ptr<transfer_log> log_;
};

// Knows the extents of some keys; a key it does not know raises
// std::runtime_error "<key>: no such file", one of null_keys is answered null.
template <typename Provider, typename Handed, typename Made>
class recording_provider final : public Provider {
public:
    explicit recording_provider(std::map<std::string, extents_t> files, std::set<std::string> null_keys = {})
        : files_(std::move(files)), null_keys_(std::move(null_keys)), log(std::make_shared<transfer_log>()) {}

    std::shared_ptr<Handed> acquire(std::string const& key) override {
        log->add_acquire(key);
        if (null_keys_.count(key) != 0) return nullptr;
        auto const found = files_.find(key);
        if (found == files_.end()) throw std::runtime_error(key + ": no such file");
        return std::make_shared<Made>(key, found->second, log);
    }

private:
    std::map<std::string, extents_t> files_;
    std::set<std::string> null_keys_;

public:
    std::shared_ptr<transfer_log> const log;
};

using recording_reader_provider = recording_provider<image_reader_provider, image_reader, recording_reader>;
using recording_writer_provider = recording_provider<image_writer_provider, image_writer, recording_writer>;

// An array of float32 values whose owner the test can watch: once the
// array's last handle is gone, the weak pointer expires.
inline array make_watched_array(extents_t const& extents, std::weak_ptr<void>& watch) {
    array_descriptor const descriptor = make_contiguous_array_descriptor(extents, numerical_type::float32);
    std::uint64_t count = 1;
    for (std::uint64_t const extent : extents) count *= extent;
    auto memory = std::make_shared<std::vector<float>>(count == 0 ? 1 : count);
    std::span<std::byte> const bytes(reinterpret_cast<std::byte*>(memory->data()), memory->size() * sizeof(float));
    std::shared_ptr<void> owner = memory;
    watch = owner;
    return array(bytes, std::move(owner), descriptor);
}

}  // namespace nurvel::testing
