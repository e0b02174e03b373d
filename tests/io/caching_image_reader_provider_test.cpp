#include <nurvel/caching_image_reader_provider.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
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

#include <nurvel/nurvel.hpp>

#include "support/child_process.hpp"
#include "support/executor_test_support.hpp"
#include "support/sanitizer_detection.hpp"
#include "support/temporary_directory.hpp"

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
        // The entry of a key dropped serves a later miss of another key,
        // longer or shorter: found by that key alone from then on.
        {2,
         {"a-key-longer-than-a-string-holds-in-itself", "B", "C-of-middle-length", "B", "D",
          "a-key-longer-than-a-string-holds-in-itself", "D", "C-of-middle-length", "D"},
         {"a-key-longer-than-a-string-holds-in-itself", "B", "C-of-middle-length", "D",
          "a-key-longer-than-a-string-holds-in-itself", "C-of-middle-length"},
         2},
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
    testing::run_threads_together(thread_count, [&](int t) {
        std::mt19937 random(static_cast<unsigned>(t));
        for (int i = 0; i < 500; ++i) {
            std::string const key = "key" + std::to_string(random() % capacity);
            if (key_of(provider.acquire(key)) != key) ++mismatches;
        }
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

    testing::run_threads_together(thread_count, [&](int t) {
        std::mt19937 random(static_cast<unsigned>(100 + t));
        for (int i = 0; i < 2000; ++i) {
            std::string const key = "key" + std::to_string(random() % (2 * capacity));
            if (key_of(provider.acquire(key)) != key) ++mismatches;
            if (provider.get_reader_count() > capacity) ++over_capacity;
        }
    });
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(over_capacity, 0);
    EXPECT_EQ(provider.get_reader_count(), capacity);
}

// Two caches that many threads fill and empty again at once, each thread's
// misses going to both in turn, their entries dropped by one thread and
// taken up by another: afterwards each cache still finds every key it was
// just given, and asks its backing provider for none of them again.
TEST(caching_image_reader_provider, keys_dropped_under_many_threads_are_found_again_once_cached) {
    constexpr int thread_count = 16;
    struct cache {
        std::shared_ptr<instrumented_provider> backing = std::make_shared<instrumented_provider>();
        caching_image_reader_provider provider;
        std::uint64_t key_count;
        cache(std::uint64_t capacity, std::uint64_t keys) : provider(backing, capacity), key_count(keys) {}
        std::string key(std::uint64_t k) const { return "/data/movie_" + std::to_string(k) + "_of_a_long_run.mrc"; }
    };
    cache caches[] = {{4, 12}, {3, 40}};
    // Opens long enough for misses of one key to meet.
    for (cache& c : caches) c.backing->on_acquire = [](std::string const&) { std::this_thread::yield(); };
    std::atomic<int> mismatches{0};
    testing::run_threads_together(thread_count, [&](int t) {
        std::mt19937 random(static_cast<unsigned>(300 + t));
        for (int i = 0; i < 600; ++i) {
            cache& c = caches[i % 2];
            std::string const key = c.key(random() % c.key_count);
            if (key_of(c.provider.acquire(key)) != key) ++mismatches;
        }
    });
    EXPECT_EQ(mismatches, 0);
    for (cache& c : caches) {
        EXPECT_EQ(c.provider.get_reader_count(), c.provider.get_capacity());
        for (std::uint64_t k = 0; k < c.key_count; ++k) {
            std::shared_ptr<image_reader> const given = c.provider.acquire(c.key(k));
            std::size_t const asked = c.backing->get_ask_count();
            EXPECT_EQ(c.provider.acquire(c.key(k)), given) << c.key(k);
            EXPECT_EQ(c.backing->get_ask_count(), asked) << c.key(k) << " was held and asked for again";
        }
    }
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

// What the readers of a cache tell as they go: whether its lock was free
// then, as another thread asks for the reader count and gets it within a
// bound.
struct lock_watch {
    caching_image_reader_provider const* cache = nullptr;
    std::mutex mutex;
    std::vector<std::thread> askers;
    std::atomic<int> destroyed_under_lock{0};
};

class lock_watching_reader final : public image_reader {
public:
    explicit lock_watching_reader(lock_watch& watch) : watch_(watch) {}
    ~lock_watching_reader() override {
        if (watch_.cache == nullptr) return;
        auto const answered = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(watch_.mutex);
            watch_.askers.emplace_back([cache = watch_.cache, answered] {
                (void)cache->get_reader_count();
                answered->store(true);
            });
        }
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!answered->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!answered->load()) ++watch_.destroyed_under_lock;
    }
    image_descriptor const& get_descriptor() const override { return descriptor_; }
    image_metadata const& get_metadata() const override { return metadata_; }
    void read(array_ref, image_transfer_plan const&) const override {}

private:
    lock_watch& watch_;
    image_descriptor descriptor_{std::vector<std::uint64_t>{1}, 1, numerical_type::uint8};
    image_metadata metadata_;
};

// Every acquire of a new key dropped a reader, and destroyed it (closed its
// file, freed its pages) under the lock that every other acquire waits for.
TEST(caching_image_reader_provider, readers_dropped_or_replaced_are_destroyed_after_the_lock_is_released) {
    lock_watch watch;
    struct watching_provider final : image_reader_provider {
        std::function<std::shared_ptr<image_reader>()> make;
        std::shared_ptr<image_reader> acquire(std::string const&) override { return make(); }
    };
    auto const backing = std::make_shared<watching_provider>();
    backing->make = [&] { return std::make_shared<lock_watching_reader>(watch); };
    testing::run_within(testing::time_limit, [&] {
        {
            caching_image_reader_provider provider(backing, 2);
            watch.cache = &provider;
            // K3 drops K1, K4 drops K2, and the second of two racing misses
            // of K4 replaces the first one's reader.
            for (char const* const key : {"K1", "K2", "K3"}) provider.acquire(key);
            std::latch both_asked(2);
            backing->make = [&] {
                both_asked.arrive_and_wait();
                return std::make_shared<lock_watching_reader>(watch);
            };
            std::thread other([&] { provider.acquire("K4"); });
            provider.acquire("K4");
            other.join();
            // Each asker has had its answer before the cache goes.
            for (std::thread& asker : watch.askers) asker.join();
            watch.cache = nullptr;
        }
    });
    EXPECT_EQ(watch.askers.size(), 3u) << "K1, K2 and a reader of K4 were destroyed while the cache lived";
    EXPECT_EQ(watch.destroyed_under_lock, 0);
}

// The value i of file f of those write_files writes.
float value_of(std::uint64_t f, std::uint64_t i) { return static_cast<float>(f * 1000 + i); }

// Files of side x side float32 values of their own, of the extension that
// the file's number gives; their paths.
std::vector<std::string> write_files(testing::temporary_directory const& folder, std::uint64_t count,
                                     std::uint64_t side, char const* (*extension_of)(std::uint64_t)) {
    std::vector<std::string> paths;
    for (std::uint64_t f = 0; f < count; ++f) {
        array values = make_array(make_contiguous_array_descriptor(std::vector<std::uint64_t>{side, side},
                                                                   numerical_type::float32));
        auto* const data = reinterpret_cast<float*>(values.get_data());
        for (std::uint64_t i = 0; i < side * side; ++i) data[i] = value_of(f, i);
        paths.push_back(folder.path_of(std::to_string(f) + extension_of(f)));
        write_single(values.share_const(), paths.back(), *image_file_write_format_selector::get_shared(),
                     numerical_type::float32, image_metadata());
    }
    return paths;
}

// Open descriptors of the process.
std::uint64_t count_open_descriptors() {
    std::uint64_t count = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Files of their own values, read from many threads through a cache far
// smaller than the files: each thread's miss drops another thread's
// reader, which may be in the middle of a read.
TEST(caching_image_reader_provider, readers_dropped_under_many_threads_read_right_and_close_their_files) {
    constexpr std::uint64_t file_count = 24;
    constexpr std::uint64_t side = 16;
    constexpr int thread_count = 8;
    testing::temporary_directory const folder;
    std::vector<std::string> const paths =
        write_files(folder, file_count, side, [](std::uint64_t f) { return f % 2 == 0 ? ".mrc" : ".tif"; });
    std::uint64_t const descriptors_before = count_open_descriptors();
    std::atomic<int> wrong{0};
    {
        caching_image_reader_provider provider(
            std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared()), 4);
        testing::run_threads_together(thread_count, [&](int t) {
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<float> values(side * side);
            array_descriptor const descriptor =
                make_contiguous_array_descriptor(std::vector<std::uint64_t>{side, side}, numerical_type::float32);
            for (int i = 0; i < 150; ++i) {
                std::uint64_t const f = random() % file_count;
                std::fill(values.begin(), values.end(), -1.0f);
                read(array_ref(std::as_writable_bytes(std::span(values)), descriptor),
                     image_location(paths[f], image_location::no_stack_index), provider);
                for (std::uint64_t v = 0; v < side * side; ++v)
                    if (values[v] != value_of(f, v)) {
                        ++wrong;
                        break;
                    }
            }
        });
        EXPECT_EQ(provider.get_reader_count(), 4u);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(count_open_descriptors(), descriptors_before) << "a reader the cache let go left its file open";
}

// A cache larger than the process may hold files open filled up, and then
// failed every file from there on ("No registered format claims the path,
// and no readable file exists there: Too many open files"), never giving up
// a reader to make room.
TEST(caching_image_reader_provider, gives_idle_readers_up_where_a_file_can_not_be_opened_for_want_of_descriptors) {
    // The sanitize build's UndefinedBehaviorSanitizer checks a type by
    // writing to a pipe, which it can not make where no descriptor is left.
    if (testing::built_with_address_sanitizer)
        GTEST_SKIP() << "the sanitizer's checks need descriptors of their own";
    constexpr std::uint64_t file_count = 300;
    constexpr std::uint64_t side = 4;
    testing::temporary_directory const folder;
    std::vector<std::string> const paths = write_files(folder, file_count, side, [](std::uint64_t) { return ".mrc"; });
    testing::expect_child_passes(
        [&] {
            rlimit const limit{64, 64};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return testing::child_skipped;
            caching_image_reader_provider provider(
                std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared()), 4096);
            // Twice over, the second time in reverse: misses and hits.
            for (int pass = 0; pass < 2; ++pass)
                for (std::uint64_t n = 0; n < file_count; ++n) {
                    std::uint64_t const f = pass == 0 ? n : file_count - 1 - n;
                    array const read_back = read(paths[f], provider, numerical_type::float32);
                    auto const* const data = reinterpret_cast<float const*>(read_back.get_data());
                    for (std::uint64_t i = 0; i < side * side; ++i)
                        if (data[i] != value_of(f, i)) {
                            std::fprintf(stderr, "file %llu read wrong\n", static_cast<unsigned long long>(f));
                            return 1;
                        }
                }
            if (provider.get_reader_count() >= 64 || provider.get_reader_count() == 0) {
                std::fprintf(stderr, "%llu readers held\n",
                             static_cast<unsigned long long>(provider.get_reader_count()));
                return 2;
            }
            // Readers held elsewhere keep their files open: once every
            // descriptor is taken, the refusal says why the file was not
            // opened.
            std::vector<std::shared_ptr<image_reader>> held;
            for (std::uint64_t f = 0; f < file_count; ++f) {
                try {
                    held.push_back(provider.acquire(paths[f]));
                } catch (image_file_error const& error) {
                    std::string const expected =
                        paths[f] + ": image_file_read_format_selector::open: The file could not be opened: " +
                        std::strerror(EMFILE);
                    if (error.what() != expected) {
                        std::fprintf(stderr, "refused with: %s\n", error.what());
                        return 3;
                    }
                    return testing::child_passed;
                }
            }
            std::fprintf(stderr, "every file was opened\n");
            return 4;
        },
        "the limit on open files can't be set here");
}

}  // namespace
}  // namespace nurvel
