#include <nurvel/caching_image_reader_provider.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/executor_test_support.hpp"

namespace nurvel {
namespace {

class keyed_reader final : public image_reader {
public:
    explicit keyed_reader(std::string key) : key(std::move(key)) {}
    image_descriptor const& get_descriptor() const override { return descriptor_; }
    image_metadata const& get_metadata() const override { return metadata_; }
    void read(array_ref, image_transfer_plan const&) const override {}

    std::string const key;

private:
    image_descriptor descriptor_{std::vector<std::uint64_t>{1}, 1, numerical_type::uint8};
    image_metadata metadata_;
};

std::string key_of(std::shared_ptr<image_reader> const& reader) {
    return reader == nullptr ? "<null>" : static_cast<keyed_reader const&>(*reader).key;
}

// Answers a new reader of the key on every call and records the calls.
class instrumented_provider final : public image_reader_provider {
public:
    std::shared_ptr<image_reader> acquire(std::string const& key) override {
        {
            std::lock_guard lock(mutex_);
            asked.push_back(key);
        }
        if (on_acquire) on_acquire(key);
        if (failing_keys.count(key) != 0) throw std::runtime_error("cannot open " + key);
        if (null_keys.count(key) != 0) return nullptr;
        return std::make_shared<keyed_reader>(key);
    }

    std::vector<std::string> get_asked() {
        std::lock_guard lock(mutex_);
        return asked;
    }
    std::size_t get_ask_count() {
        std::lock_guard lock(mutex_);
        return asked.size();
    }

    std::function<void(std::string const&)> on_acquire;
    std::set<std::string> failing_keys;
    std::set<std::string> null_keys;

private:
    std::mutex mutex_;
    std::vector<std::string> asked;
};

using strings = std::vector<std::string>;

TEST(caching_image_reader_provider, refuses_a_null_backing_provider_before_a_zero_capacity) {
    struct case_ {
        bool backing;
        std::uint64_t capacity;
        char const* message;
    };
    case_ const cases[] = {
        {false, 0, "caching_image_reader_provider: The backing provider must not be null."},
        {false, 3, "caching_image_reader_provider: The backing provider must not be null."},
        {true, 0, "caching_image_reader_provider: The capacity must be greater than zero."},
    };
    for (case_ const& c : cases) {
        auto backing = c.backing ? std::make_shared<instrumented_provider>() : nullptr;
        try {
            caching_image_reader_provider provider(backing, c.capacity);
            ADD_FAILURE() << "nothing was raised";
        } catch (std::invalid_argument const& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    caching_image_reader_provider const provider(std::make_shared<instrumented_provider>(), 7);
    EXPECT_EQ(provider.get_capacity(), 7u);
    EXPECT_EQ(provider.get_reader_count(), 0u);
}

TEST(caching_image_reader_provider, drops_the_least_recently_used_reader) {
    struct case_ {
        std::uint64_t capacity;
        strings acquired;
        strings asked;
        std::uint64_t final_count;
    };
    case_ const cases[] = {
        {1, {"K1", "K2", "K1"}, {"K1", "K2", "K1"}, 1},
        // K1 was used after K2, so K3 drops K2; K1 is still held.
        {2, {"K1", "K2", "K1", "K3", "K1", "K2"}, {"K1", "K2", "K3", "K2"}, 2},
        {3, {"K1", "K1", "K1"}, {"K1"}, 1},
        // Bytes, not files: the two names are two keys.
        {4, {"name", "./name", "name", "./name"}, {"name", "./name"}, 2},
    };
    for (case_ const& c : cases) {
        auto const backing = std::make_shared<instrumented_provider>();
        caching_image_reader_provider provider(backing, c.capacity);
        for (std::string const& key : c.acquired) {
            auto const reader = provider.acquire(key);
            EXPECT_EQ(key_of(reader), key);
            EXPECT_LE(provider.get_reader_count(), c.capacity);
        }
        EXPECT_EQ(backing->get_asked(), c.asked) << ::testing::PrintToString(c.acquired);
        EXPECT_EQ(provider.get_reader_count(), c.final_count);
    }
}

TEST(caching_image_reader_provider, hands_the_same_reader_out_again) {
    auto const backing = std::make_shared<instrumented_provider>();
    caching_image_reader_provider provider(backing, 2);
    auto const first = provider.acquire("a");
    EXPECT_EQ(provider.acquire("a"), first);
    EXPECT_EQ(backing->get_asked(), strings{"a"});
}

TEST(caching_image_reader_provider, caches_no_failure_and_asks_again_after_a_null_reader) {
    auto const backing = std::make_shared<instrumented_provider>();
    caching_image_reader_provider provider(backing, 2);
    provider.acquire("held");

    backing->failing_keys = {"bad"};
    try {
        provider.acquire("bad");
        ADD_FAILURE() << "nothing was raised";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "cannot open bad");
    }
    EXPECT_EQ(provider.get_reader_count(), 1u);
    EXPECT_THROW(provider.acquire("bad"), std::runtime_error);
    EXPECT_EQ(backing->get_asked(), (strings{"held", "bad", "bad"}));

    // A null answer takes an entry, and the next acquire replaces it.
    backing->null_keys = {"empty"};
    EXPECT_EQ(provider.acquire("empty"), nullptr);
    EXPECT_EQ(provider.get_reader_count(), 2u);
    backing->null_keys.clear();
    EXPECT_EQ(key_of(provider.acquire("empty")), "empty");
    EXPECT_EQ(provider.get_reader_count(), 2u);
    EXPECT_EQ(key_of(provider.acquire("held")), "held");
    EXPECT_EQ(backing->get_asked(), (strings{"held", "bad", "bad", "empty", "empty"}));
}

TEST(caching_image_reader_provider, releases_its_readers_and_backing_provider_when_destroyed) {
    auto backing = std::make_shared<instrumented_provider>();
    std::weak_ptr<image_reader_provider> const watched_backing = backing;
    std::weak_ptr<image_reader> watched_reader;
    {
        caching_image_reader_provider provider(std::move(backing), 2);
        watched_reader = provider.acquire("a");
        EXPECT_FALSE(watched_reader.expired());
    }
    EXPECT_TRUE(watched_reader.expired());
    EXPECT_TRUE(watched_backing.expired());
}

TEST(caching_image_reader_provider, hits_from_many_threads_never_reach_the_backing_provider) {
    constexpr std::uint64_t capacity = 4;
    constexpr int thread_count = 16;
    auto const backing = std::make_shared<instrumented_provider>();
    caching_image_reader_provider provider(backing, capacity);
    for (std::uint64_t k = 0; k < capacity; ++k) provider.acquire("key" + std::to_string(k));

    std::atomic<int> mismatches{0};
    std::latch start(thread_count);
    testing::run_within(testing::time_limit, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t)
            threads.emplace_back([&, t] {
                std::mt19937 random(static_cast<unsigned>(t));
                start.arrive_and_wait();
                for (int i = 0; i < 500; ++i) {
                    std::string const key = "key" + std::to_string(random() % capacity);
                    if (key_of(provider.acquire(key)) != key) ++mismatches;
                }
            });
        for (auto& thread : threads) thread.join();
    });
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(backing->get_ask_count(), capacity);
    EXPECT_EQ(provider.get_reader_count(), capacity);
}

TEST(caching_image_reader_provider, many_threads_over_twice_the_capacity_keep_within_it) {
    constexpr std::uint64_t capacity = 4;
    constexpr int thread_count = 16;
    auto const backing = std::make_shared<instrumented_provider>();
    caching_image_reader_provider provider(backing, capacity);
    std::atomic<int> mismatches{0};
    std::atomic<int> over_capacity{0};
    // Also asked from inside the backing provider: the cache's lock must not
    // be held there.
    backing->on_acquire = [&](std::string const&) {
        if (provider.get_reader_count() > capacity) ++over_capacity;
    };

    std::latch start(thread_count);
    testing::run_within(testing::time_limit, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t)
            threads.emplace_back([&, t] {
                std::mt19937 random(static_cast<unsigned>(100 + t));
                start.arrive_and_wait();
                for (int i = 0; i < 2000; ++i) {
                    std::string const key = "key" + std::to_string(random() % (2 * capacity));
                    if (key_of(provider.acquire(key)) != key) ++mismatches;
                    if (provider.get_reader_count() > capacity) ++over_capacity;
                }
            });
        for (auto& thread : threads) thread.join();
    });
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(over_capacity, 0);
    EXPECT_EQ(provider.get_reader_count(), capacity);
}

TEST(caching_image_reader_provider, hits_and_other_misses_go_on_while_a_miss_is_being_opened) {
    auto const backing = std::make_shared<instrumented_provider>();
    caching_image_reader_provider provider(backing, 4);
    provider.acquire("B");

    std::mutex mutex;
    std::condition_variable changed;
    bool opening_a = false;
    bool release_a = false;
    backing->on_acquire = [&](std::string const& key) {
        if (key != "A") return;
        std::unique_lock lock(mutex);
        opening_a = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release_a; });
    };

    testing::run_within(testing::time_limit, [&] {
        std::shared_ptr<image_reader> a;
        std::thread opener([&] { a = provider.acquire("A"); });
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return opening_a; });
        }
        // The backing provider is busy with A: a hit on B, and a miss on C,
        // return without waiting for it (a hang here ends the test).
        EXPECT_EQ(key_of(provider.acquire("B")), "B");
        EXPECT_EQ(key_of(provider.acquire("C")), "C");
        EXPECT_EQ(provider.get_reader_count(), 2u);
        {
            std::lock_guard lock(mutex);
            release_a = true;
        }
        changed.notify_all();
        opener.join();
        EXPECT_EQ(key_of(a), "A");
    });
    EXPECT_EQ(backing->get_asked(), (strings{"B", "A", "C"}));
    EXPECT_EQ(provider.get_reader_count(), 3u);
}

TEST(caching_image_reader_provider, two_racing_misses_of_one_key_end_with_one_entry) {
    auto const backing = std::make_shared<instrumented_provider>();
    caching_image_reader_provider provider(backing, 4);
    std::latch both_asked(2);
    backing->on_acquire = [&](std::string const&) { both_asked.arrive_and_wait(); };

    std::shared_ptr<image_reader> first;
    std::shared_ptr<image_reader> second;
    testing::run_within(testing::time_limit, [&] {
        std::thread other([&] { first = provider.acquire("K"); });
        second = provider.acquire("K");
        other.join();
    });
    EXPECT_NE(first, second);
    EXPECT_EQ(key_of(first), "K");
    EXPECT_EQ(key_of(second), "K");
    EXPECT_EQ(provider.get_reader_count(), 1u);
    backing->on_acquire = nullptr;
    auto const held = provider.acquire("K");
    EXPECT_TRUE(held == first || held == second);
    EXPECT_EQ(backing->get_ask_count(), 2u);
}

}  // namespace
}  // namespace nurvel
