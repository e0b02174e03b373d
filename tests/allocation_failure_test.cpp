// Fails one allocation at a time along the public read, write, batch and
// scratch paths: each failure must leave as std::bad_alloc, and leave nothing
// half-done behind (an array filled in part, a file damaged, a scratch run
// marked held without its values, a provider that fails from then on).

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "support/allocation_failure.hpp"
#include "support/executor_test_support.hpp"
#include "support/scratch_test_support.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;
using testing::allocations_before_failure;

// What an operation raised, as text for the failure messages.
std::string describe(std::exception_ptr const& error) {
    if (error == nullptr) return "nothing";
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& raised) {
        return std::string(typeid(raised).name()) + ": " + raised.what();
    } catch (...) {
        return "a non-standard exception";
    }
}

bool is_bad_alloc(std::exception_ptr const& error) {
    try {
        std::rethrow_exception(error);
    } catch (std::bad_alloc const&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Runs operate() with its first allocation on this thread failing, then its
// second, and so on, until it runs through without reaching the failure.
// Each run gets a fresh scene from prepare(), made without failures. After
// a run that reached the failure, check_failed(scene, error) looks at what is
// left (error is null when the operation absorbed the failure); after every
// run, the same operation is repeated on the same scene without failures and
// must give the whole result, checked by check_done(scene). Answers the
// number of runs that reached a failure.
template <typename Scene>
int fail_each_allocation_of(std::function<Scene()> const& prepare, std::function<void(Scene&)> const& operate,
                            std::function<void(Scene&, std::exception_ptr const&)> const& check_failed,
                            std::function<void(Scene&)> const& check_done) {
    for (long failing = 0;; ++failing) {
        Scene scene = prepare();
        allocations_before_failure = failing;
        std::exception_ptr error;
        try {
            operate(scene);
        } catch (...) {
            error = std::current_exception();
        }
        bool const reached = allocations_before_failure < 0;
        allocations_before_failure = -1;
        if (!reached) {
            EXPECT_EQ(error, nullptr) << describe(error);
            check_done(scene);
            return static_cast<int>(failing);
        }
        SCOPED_TRACE("allocation " + std::to_string(failing) + " failed");
        if (error != nullptr) {
            EXPECT_TRUE(is_bad_alloc(error)) << describe(error);
        }
        check_failed(scene, error);
        if (::testing::Test::HasFailure()) return static_cast<int>(failing);
        try {
            operate(scene);
        } catch (...) {
            ADD_FAILURE() << "the operation fails after a failed allocation: " << describe(std::current_exception());
            return static_cast<int>(failing);
        }
        check_done(scene);
        if (::testing::Test::HasFailure()) return static_cast<int>(failing);
    }
}

array make_float_array(extents_t const& extents, float first, float step) {
    array result = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    std::uint64_t count = 1;
    for (std::uint64_t const extent : extents) count *= extent;
    float* const values = reinterpret_cast<float*>(result.get_data());
    for (std::uint64_t i = 0; i < count; ++i) values[i] = first + step * static_cast<float>(i);
    return result;
}

std::vector<float> values_of(array const& values) { return testing::get_values(values); }

std::shared_ptr<image_reader_provider> make_file_provider() {
    return std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
}

constexpr char const* extensions[] = {".mrc", ".tif"};
extents_t const stack_extents{3, 5, 4};

class allocation_failure : public ::testing::Test {
protected:
    // A float32 stack of stack_extents at a new path of the extension.
    std::string put_stack(std::string const& name, float first) {
        std::string const path = folder_.path_of(name);
        write_stack(make_float_array(stack_extents, first, 0.5f), path, *image_file_write_format_selector::get_shared(),
                    numerical_type::float32, image_metadata());
        return path;
    }

    testing::temporary_directory folder_;
};

TEST_F(allocation_failure, a_thread_pool_that_can_not_be_built_raises_it_and_leaves_no_thread) {
    struct scene {
        std::unique_ptr<thread_pool_executor> pool;
    };
    int const failures = fail_each_allocation_of<scene>(
        [] { return scene{}; }, [](scene& s) { s.pool = std::make_unique<thread_pool_executor>(3); },
        [](scene& s, std::exception_ptr const& error) {
            EXPECT_NE(error, nullptr);
            EXPECT_EQ(s.pool, nullptr);
        },
        [](scene& s) {
            // The pool built runs tasks.
            auto const done = std::make_shared<counting_completion>(1);
            s.pool->submit(testing::make_task([] {}), done);
            done->get();
            s.pool.reset();
        });
    EXPECT_GE(failures, 3);  // the state, the queue, the workers
}

TEST_F(allocation_failure, a_submission_to_a_thread_pool_raises_it_and_queues_nothing) {
    // The worker is held, so the tasks pile up and the queue must now and
    // then allocate as a task comes. Each task is first submitted with its
    // first allocation failing: where that raises, the task must not have
    // been queued, and submitting it again must work.
    constexpr int count = 1000;
    std::vector<int> order;
    order.reserve(count);
    std::vector<bool> destroyed(count, false);
    auto const notifier = std::make_shared<testing::recording_notifier>();
    int failures = 0;
    std::latch gate(1);
    {
        thread_pool_executor pool(1);
        pool.submit(testing::make_task([&] { gate.wait(); }), notifier);
        for (int i = 0; i < count; ++i) {
            auto const make = [&, i] {
                return testing::make_task([&order, i] { order.push_back(i); }, [&destroyed, i] { destroyed[i] = true; });
            };
            auto first = make();
            allocations_before_failure = 0;
            try {
                pool.submit(std::move(first), notifier);
                allocations_before_failure = -1;
            } catch (std::bad_alloc const&) {
                allocations_before_failure = -1;
                ++failures;
                // Dropped with the failed submission, before it could run.
                EXPECT_TRUE(destroyed[i]) << i;
                destroyed[i] = false;
                pool.submit(make(), notifier);
            }
        }
        gate.count_down();
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(notifier->get_errors().size(), static_cast<std::size_t>(count + 1));
    ASSERT_EQ(order.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(order[i], i);
}

TEST_F(allocation_failure, a_read_raises_it_and_a_later_read_through_the_same_provider_is_whole) {
    for (char const* const extension : extensions) {
        SCOPED_TRACE(extension);
        std::string const path = put_stack(std::string("read") + extension, 1.0f);
        std::vector<float> const expected = values_of(make_float_array(stack_extents, 1.0f, 0.5f));
        struct scene {
            std::shared_ptr<caching_image_reader_provider> provider;
            array whole;
            array image;
        };
        fail_each_allocation_of<scene>(
            [&] {
                return scene{std::make_shared<caching_image_reader_provider>(make_file_provider(), 2), {}, {}};
            },
            [&](scene& s) {
                s.whole = read(path, *s.provider, numerical_type::float32);
                s.image = read(image_location(path, 1), *s.provider, numerical_type::float32);
            },
            [](scene&, std::exception_ptr const& error) { EXPECT_NE(error, nullptr); },
            [&](scene& s) {
                EXPECT_EQ(values_of(s.whole), expected);
                EXPECT_EQ(values_of(s.image), std::vector<float>(expected.begin() + 20, expected.begin() + 40));
            });
    }
}

// Writes a stack of each format over an older one at the same path, with
// each allocation failing in turn. With left_behind, also checks what a
// failed write leaves at the path.
void fail_each_allocation_of_a_write(testing::temporary_directory const& folder, bool left_behind) {
    for (char const* const extension : extensions) {
        SCOPED_TRACE(extension);
        std::string const path = folder.path_of(std::string("write") + extension);
        array const source = make_float_array(stack_extents, 100.0f, 0.25f);
        std::vector<float> const old_values = values_of(make_float_array(stack_extents, 7.0f, 0.5f));
        struct scene {};
        fail_each_allocation_of<scene>(
            [&] {
                // The file that was there before, made anew for each run.
                std::filesystem::remove(path);
                write_stack(make_float_array(stack_extents, 7.0f, 0.5f), path,
                            *image_file_write_format_selector::get_shared(), numerical_type::float32, image_metadata());
                return scene{};
            },
            [&](scene&) {
                write_stack(source, path, *image_file_write_format_selector::get_shared(), numerical_type::float32,
                            image_metadata());
            },
            [&](scene&, std::exception_ptr const& error) {
                EXPECT_NE(error, nullptr);
                if (!left_behind || !std::filesystem::exists(path)) return;
                // Never a file passed off as an image: the old file's
                // values, or a refusal.
                std::vector<float> left;
                try {
                    left = values_of(read(path, *make_file_provider(), numerical_type::float32));
                } catch (std::exception const&) {
                    return;
                }
                EXPECT_EQ(left, old_values);
            },
            [&](scene&) {
                EXPECT_EQ(values_of(read(path, *make_file_provider(), numerical_type::float32)), values_of(source));
            });
    }
}

TEST_F(allocation_failure, a_write_raises_it_and_a_later_write_to_the_path_is_whole) {
    fail_each_allocation_of_a_write(folder_, false);
}

// A write that fails on the way must not leave a file of zeros at the path
// that reads as an image, nor damage the file that stood there.
TEST_F(allocation_failure, a_failed_write_leaves_the_old_file_at_the_path_or_nothing_that_reads) {
    fail_each_allocation_of_a_write(folder_, true);
}

TEST_F(allocation_failure, a_batch_raises_it_through_its_completion_and_reads_or_writes_whole_afterwards) {
    std::string const a = put_stack("batch-a.mrc", 1.0f);
    std::string const b = put_stack("batch-b.tif", 50.0f);
    std::vector<image_location> const locations = {{a, 2}, {b, 0}, {a, 0}};
    std::vector<float> expected;
    for (auto const& [first, index] : {std::pair{1.0f, 2}, std::pair{50.0f, 0}, std::pair{1.0f, 0}}) {
        std::vector<float> const all = values_of(make_float_array(stack_extents, first, 0.5f));
        expected.insert(expected.end(), all.begin() + index * 20, all.begin() + index * 20 + 20);
    }
    struct scene {
        std::shared_ptr<executor_image_loader> loader;
        array destination;
    };
    fail_each_allocation_of<scene>(
        [&] {
            return scene{std::make_shared<executor_image_loader>(make_file_provider(),
                                                                 std::make_shared<synchronous_executor>()),
                         make_float_array({3, 5, 4}, -1.0f, 0.0f)};
        },
        [&](scene& s) { read_batch_async(*s.loader, s.destination.share(), locations)->get(); },
        [](scene&, std::exception_ptr const& error) { EXPECT_NE(error, nullptr); },
        [&](scene& s) { EXPECT_EQ(values_of(s.destination), expected); });

    // Writes of a batch into declared files.
    array const source = make_float_array({3, 5, 4}, 300.0f, 1.0f);
    struct write_scene {
        std::shared_ptr<file_image_writer_provider> writers;
        std::shared_ptr<executor_image_saver> saver;
    };
    std::string const c = folder_.path_of("batch-c.mrc");
    std::vector<image_location> const targets = {{c, 1}, {c, 0}, {c, 2}};
    fail_each_allocation_of<write_scene>(
        [&] {
            std::filesystem::remove(c);
            auto const writers = std::make_shared<file_image_writer_provider>(image_file_write_format_selector::get_shared());
            writers->declare(c, image_descriptor(stack_extents, 2, numerical_type::float32), image_metadata());
            return write_scene{writers,
                               std::make_shared<executor_image_saver>(writers, std::make_shared<synchronous_executor>())};
        },
        [&](write_scene& s) {
            write_batch_async(*s.saver, source.share_const(), targets)->get();
            s.writers->close(c);
        },
        [](write_scene&, std::exception_ptr const& error) { EXPECT_NE(error, nullptr); },
        [&](write_scene&) {
            std::vector<float> const written = values_of(source);
            std::vector<float> stacked(written.begin() + 20, written.begin() + 40);
            stacked.insert(stacked.end(), written.begin(), written.begin() + 20);
            stacked.insert(stacked.end(), written.begin() + 40, written.end());
            auto const provider = make_file_provider();
            EXPECT_EQ(values_of(read(c, *provider, numerical_type::float32)), stacked);
        });
}

TEST_F(allocation_failure, a_scratch_raises_it_and_never_holds_a_run_it_did_not_load) {
    std::string const a = put_stack("scratch-a.mrc", 1.0f);
    std::string const b = put_stack("scratch-b.tif", 50.0f);
    std::vector<float> const a_values = values_of(make_float_array(stack_extents, 1.0f, 0.5f));
    std::vector<float> const b_values = values_of(make_float_array(stack_extents, 50.0f, 0.5f));
    auto const grouping = testing::make_grouping({testing::whole(a), image_location(b, 1), image_location(b, 2)});

    enum class kind { host, mapped_file, directory };
    for (kind const where : {kind::host, kind::mapped_file, kind::directory}) {
        SCOPED_TRACE(static_cast<int>(where));
        struct scene {
            std::shared_ptr<image_reader_provider> files;
            std::shared_ptr<image_scratch> scratch;
            std::shared_ptr<image_reader_provider> provider;
            array a_read;
            array b_read;
        };
        std::string const file = folder_.path_of("scratch.file");
        std::string const directory = folder_.path_of("scratch.directory");
        fail_each_allocation_of<scene>(
            [&] {
                std::filesystem::remove(file);
                std::filesystem::remove_all(directory);
                return scene{make_file_provider(), {}, {}, {}, {}};
            },
            [&](scene& s) {
                if (s.provider == nullptr) {
                    if (s.scratch == nullptr)
                        s.scratch = where == kind::host ? create_host_image_scratch(grouping, *s.files, 2, 1 << 16)
                                : where == kind::mapped_file
                                    ? create_mapped_file_image_scratch(grouping, *s.files, file, 2, 1 << 16)
                                      : create_directory_image_scratch(grouping, *s.files, directory, 2, 1 << 16);
                    s.provider = std::make_shared<caching_image_reader_provider>(
                        std::make_shared<scratch_image_reader_provider>(s.files, s.scratch), 4);
                }
                synchronous_executor here;
                prefetch_scratch_async(*s.scratch, s.provider, here, grouping)->get();
                s.a_read = read(a, *s.provider, numerical_type::float32);
                s.b_read = read(image_location(b, 2), *s.provider, numerical_type::float32);
            },
            [](scene&, std::exception_ptr const& error) { EXPECT_NE(error, nullptr); },
            [&](scene& s) {
                EXPECT_EQ(values_of(s.a_read), a_values);
                EXPECT_EQ(values_of(s.b_read), std::vector<float>(b_values.begin() + 40, b_values.end()));
            });
    }
}

// A read of a held stack notes the flag of every run it copies; past the
// few it keeps on the stack it takes memory for them, whose failure must
// leave as std::bad_alloc like any other.
TEST_F(allocation_failure, a_read_of_many_held_runs_raises_it_and_reads_whole_afterwards) {
    extents_t const many{40, 2, 2};
    std::string const path = folder_.path_of("many.mrc");
    write_stack(make_float_array(many, 3.0f, 0.25f), path, *image_file_write_format_selector::get_shared(),
                numerical_type::float32, image_metadata());
    std::vector<float> const values = values_of(make_float_array(many, 3.0f, 0.25f));
    auto const grouping = testing::make_grouping({testing::whole(path)});
    std::string const file = folder_.path_of("many.scratch");
    struct held {
        std::shared_ptr<image_reader_provider> provider;
        array read;
    };
    int const reached = fail_each_allocation_of<held>(
        [&] {
            std::filesystem::remove(file);
            auto const files = make_file_provider();
            auto const scratch = create_mapped_file_image_scratch(grouping, *files, file, 1, 1 << 16);
            synchronous_executor here;
            auto provider = std::make_shared<scratch_image_reader_provider>(files, scratch);
            prefetch_scratch_async(*scratch, provider, here, grouping)->get();
            return held{std::move(provider), {}};
        },
        [&](held& h) { h.read = read(path, *h.provider, numerical_type::float32); },
        [](held&, std::exception_ptr const& error) { EXPECT_NE(error, nullptr); },
        [&](held& h) { EXPECT_EQ(values_of(h.read), values); });
    EXPECT_GT(reached, 0);
}

}  // namespace
}  // namespace nurvel
