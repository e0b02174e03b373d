#include <nurvel/exceptions.hpp>
#include <nurvel/image_file_format.hpp>
#include <nurvel/image_file_format_selector.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/executor_test_support.hpp"
#include "support/message_of.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

class recording_writer final : public image_writer {
public:
    recording_writer(std::string name, image_descriptor descriptor)
        : name(std::move(name)), descriptor_(std::move(descriptor)) {}
    image_descriptor const& get_descriptor() override { return descriptor_; }
    void write(const_array_ref, image_transfer_plan const&) override {}
    void flush() override {}

    std::string name;

private:
    image_descriptor descriptor_;
};

// Claims one extension with a given score and creates nothing.
class scripted_write_format final : public image_file_write_format {
public:
    scripted_write_format(std::string name, std::string extension, int score)
        : name_(std::move(name)), extension_(std::move(extension)), score_(score) {}

    std::string get_name() override { return name_; }
    int get_suitability(image_file_probe const& probe) override {
        return probe.get_extension() == extension_ ? score_ : std::numeric_limits<int>::min();
    }
    std::shared_ptr<image_writer> open(image_file_probe const& probe, image_descriptor const& descriptor,
                                       image_metadata const&) override {
        last_path = probe.get_path();
        return std::make_shared<recording_writer>(name_, descriptor);
    }

    std::string last_path;

private:
    std::string name_;
    std::string extension_;
    int score_;
};

std::string unsupported_message_of(image_file_write_format_selector const& selector, std::string const& path) {
    std::vector<std::uint64_t> const extents{2, 3};
    return testing::message_of<unsupported_operation_error>(
        [&] { selector.open(path, image_descriptor(extents, 2, numerical_type::float32), image_metadata()); });
}

TEST(image_file_write_format_selector, refuses_a_path_no_format_creates_whether_or_not_a_file_is_there) {
    testing::temporary_directory const folder;
    std::string const existing = folder.path_of("existing.xyz");
    std::ofstream(existing) << "x";
    std::string const missing = folder.path_of("missing.xyz");

    image_file_write_format_selector empty;
    image_file_write_format_selector other_extension;
    other_extension.register_format(std::make_unique<scripted_write_format>("A", ".abc", 0));
    for (image_file_write_format_selector const* selector : {&empty, &other_extension}) {
        EXPECT_EQ(selector->get_most_suitable_format(image_file_probe(missing)), nullptr);
        for (std::string const& path : {existing, missing})
            EXPECT_EQ(unsupported_message_of(*selector, path),
                      path +
                          ": image_file_write_format_selector::open: No registered format can create the file: The "
                          "library's formats create files named .mrc, .mrcs, .map, .tif and .tiff");
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(image_file_write_format_selector, creates_with_the_first_of_the_best_formats_and_the_given_descriptor) {
    image_file_write_format_selector selector;
    EXPECT_FALSE(selector.register_format(nullptr));
    auto weak = std::make_unique<scripted_write_format>("WEAK", ".out", -1024);
    auto first = std::make_unique<scripted_write_format>("FIRST", ".out", 0);
    auto second = std::make_unique<scripted_write_format>("SECOND", ".out", 0);
    scripted_write_format* const winner = first.get();
    EXPECT_TRUE(selector.register_format(std::move(weak)));
    EXPECT_TRUE(selector.register_format(std::move(first)));
    EXPECT_TRUE(selector.register_format(std::move(second)));

    EXPECT_EQ(selector.get_most_suitable_format(image_file_probe("any/where.OUT")), winner);
    std::vector<std::uint64_t> const extents{4, 5, 6};
    auto const writer = selector.open("any/where.OUT", image_descriptor(extents, 2, numerical_type::int16), {});
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(static_cast<recording_writer&>(*writer).name, "FIRST");
    EXPECT_EQ(winner->last_path, "any/where.OUT");
    auto const descriptor = writer->get_descriptor();
    EXPECT_EQ(std::vector<std::uint64_t>(descriptor.get_extents().begin(), descriptor.get_extents().end()), extents);
    EXPECT_EQ(descriptor.get_core_rank(), 2u);
    EXPECT_EQ(descriptor.get_data_type(), numerical_type::int16);
}

// The only test of this program that calls get_shared.
TEST(image_file_write_format_selector, get_shared_raced_on_first_use_builds_one_selector) {
    constexpr int thread_count = 8;
    std::vector<image_file_write_format_selector const*> seen(thread_count);
    std::latch start(thread_count);
    testing::run_within(testing::time_limit, [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < thread_count; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                seen[i] = image_file_write_format_selector::get_shared().get();
            });
        for (auto& thread : threads) thread.join();
    });
    ASSERT_NE(seen[0], nullptr);
    for (int i = 1; i < thread_count; ++i) EXPECT_EQ(seen[i], seen[0]);
}

}  // namespace
}  // namespace nurvel
