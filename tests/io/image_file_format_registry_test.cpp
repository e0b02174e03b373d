/*
 * Checks that a registry of factory functions fills a selector with formats in the order in which
 * the factories were added, for reading and for writing. The stub formats claim only paths whose
 * extension is their own name, so a lookup of "x.a" shows whether format "a" arrived. Each factory
 * logs its name before it does anything else, which lets the tests compare the calls that were
 * made with the expected ones, also where a factory returns null or throws.
 */
#include <nurvel/image_file_format.hpp>
#include <nurvel/image_file_format_selector.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nurvel {
namespace {

// The factories below can only be plain functions, so they report to a
// shared log; each test clears it.
std::vector<std::string> made;

class tagged_read_format final : public image_file_read_format {
public:
    explicit tagged_read_format(std::string name) : name_(std::move(name)) {}
    std::string get_name() override { return name_; }
    // Each answers 0 for its own name as the extension, so that a probe finds
    // which formats reached the selector.
    int get_suitability(image_file_probe const& probe) override {
        // The least int means that the format can't read the file, while 0 is an ordinary claim.
        // Format "a" scores 0 for "x.a", whose extension is ".a", and the least int for "x.b".
        return probe.get_extension() == "." + name_ ? 0 : std::numeric_limits<int>::min();
    }
    std::shared_ptr<image_reader> open(image_file_probe const&) override { return nullptr; }

private:
    std::string name_;
};

class tagged_write_format final : public image_file_write_format {
public:
    explicit tagged_write_format(std::string name) : name_(std::move(name)) {}
    std::string get_name() override { return name_; }
    int get_suitability(image_file_probe const& probe) override {
        return probe.get_extension() == "." + name_ ? 0 : std::numeric_limits<int>::min();
    }
    std::shared_ptr<image_writer> open(image_file_probe const&, image_descriptor const&,
                                       image_metadata const&) override {
        return nullptr;
    }

private:
    std::string name_;
};

// A factory takes no arguments, so the name is part of its type: make_read<a> and make_read<b> are
// two functions with addresses of their own.
template <char const* name>
std::unique_ptr<image_file_read_format> make_read() {
    made.emplace_back(name);
    return std::make_unique<tagged_read_format>(name);
}

template <char const* name>
std::unique_ptr<image_file_write_format> make_write() {
    made.emplace_back(name);
    return std::make_unique<tagged_write_format>(name);
}

std::unique_ptr<image_file_read_format> make_null_read() {
    made.emplace_back("null");
    return nullptr;
}

std::unique_ptr<image_file_read_format> make_failing_read() {
    // Logged before the throw, so that the log shows the call although no format came of it.
    made.emplace_back("failing");
    throw std::runtime_error("factory failed");
}

// A string literal can't be a template argument, so the names are arrays with static storage.
constexpr char a[] = "a";
constexpr char b[] = "b";
constexpr char c[] = "c";

TEST(image_file_read_format_registry, registers_one_new_format_per_factory_in_order) {
    made.clear();
    image_file_read_format_registry registry;
    registry.add(&make_read<a>);
    // A null pointer is skipped without a trace in the log. The entry "null" comes from the next
    // factory, which does run but returns no format.
    registry.add(nullptr);
    registry.add(&make_null_read);
    registry.add(&make_read<b>);

    image_file_read_format_selector selector;
    registry.register_all(selector);
    EXPECT_EQ(made, (std::vector<std::string>{"a", "null", "b"}));
    for (char const* name : {"a", "b"}) {
        auto* const format = selector.get_most_suitable_format(image_file_probe(std::string("x.") + name));
        ASSERT_NE(format, nullptr) << name;
        EXPECT_EQ(format->get_name(), name);
    }

    // Every call makes new instances.
    image_file_read_format_selector other;
    registry.register_all(other);
    // Both selectors are still alive here, so two equal pointers could only mean a shared
    // instance.
    EXPECT_NE(other.get_most_suitable_format(image_file_probe("x.a")),
              selector.get_most_suitable_format(image_file_probe("x.a")));
}

TEST(image_file_read_format_registry, keeps_what_was_registered_before_a_factory_fails) {
    made.clear();
    image_file_read_format_registry registry;
    registry.add(&make_read<a>);
    registry.add(&make_failing_read);
    registry.add(&make_read<b>);

    image_file_read_format_selector selector;
    EXPECT_THROW(registry.register_all(selector), std::runtime_error);
    // The factory of "b" stands after the failing one and is not called, while "a" stays usable in
    // the selector.
    EXPECT_EQ(made, (std::vector<std::string>{"a", "failing"}));
    EXPECT_NE(selector.get_most_suitable_format(image_file_probe("x.a")), nullptr);
    EXPECT_EQ(selector.get_most_suitable_format(image_file_probe("x.b")), nullptr);
}

TEST(image_file_write_format_registry, registers_one_new_format_per_factory_in_order) {
    made.clear();
    image_file_write_format_registry registry;
    registry.add(&make_write<c>);
    registry.add(nullptr);
    registry.add(&make_write<a>);

    image_file_write_format_selector selector;
    registry.register_all(selector);
    EXPECT_EQ(made, (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(selector.get_most_suitable_format(image_file_probe("x.c"))->get_name(), "c");
    EXPECT_EQ(selector.get_most_suitable_format(image_file_probe("x.a"))->get_name(), "a");
}

}  // namespace
}  // namespace nurvel
