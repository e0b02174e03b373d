/*
 * Checks how a scratch is divided into byte ranges: one identity word at the start, then for each
 * file its run flags followed by the values of its images. The readers here give only extents and
 * data types, so a plan can be made for files that don't exist, even for ones too large to exist.
 * Most tests hand a grouping, such a provider, a run length and a maximum size to
 * plan_image_scratch_layout and look at the descriptors, the used size and the identity of the
 * result. One test adds files to a layout directly to follow the alignment from step to step.
 */
#include <nurvel/image_location.hpp>
#include <nurvel/image_location_grouping.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "scratch/image_scratch_layout.hpp"
#include "support/scratch_test_support.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;
using testing::make_grouping;
using testing::message_of;
using testing::whole;

// Readers that only describe their files.
class descriptor_reader final : public image_reader {
public:
    explicit descriptor_reader(image_descriptor descriptor) : descriptor_(std::move(descriptor)) {}
    image_descriptor const& get_descriptor() const override { return descriptor_; }
    image_metadata const& get_metadata() const override { return metadata_; }
    // Records a failure and returns, so a planner that touched values is reported without an
    // exception cutting the test short.
    void read(array_ref, image_transfer_plan const&) const override { ADD_FAILURE() << "planning reads nothing"; }

private:
    image_descriptor descriptor_;
    image_metadata metadata_;
};

class descriptor_provider final : public image_reader_provider {
public:
    void add(std::string const& key, extents_t const& extents, numerical_type type) {
        // The first axis counts the images, so the second argument is the number of axes left, but
        // at least 1: {10, 4, 4} gives 2, {5, 0} gives 1, and a file with a single axis gives 1 as
        // well. Adding a key again replaces its descriptor.
        descriptors_.insert_or_assign(
            key, image_descriptor(extents, extents.size() - 1 == 0 ? 1 : extents.size() - 1, type));
    }
    // A key that was not added makes at() throw std::out_of_range.
    std::shared_ptr<image_reader> acquire(std::string const& key) override {
        return std::make_shared<descriptor_reader>(descriptors_.at(key));
    }

private:
    std::map<std::string, image_descriptor> descriptors_;
};

// The identity as the file format states it, built byte by byte: FNV-1a over
// 64 bits of integers written least significant byte first.
class reference_identity {
public:
    reference_identity& word(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xff));
        return *this;
    }
    // The length goes in front so that neighbouring texts can't run into each other: "a" becomes
    // the eight bytes of the number 1, then 0x61.
    reference_identity& text(std::string const& value) {
        word(value.size());
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    // FNV-1a takes the exclusive or before the multiplication; the product wraps modulo 2^64, as
    // unsigned arithmetic does.
    std::uint64_t get() const {
        std::uint64_t state = 0xcbf29ce484222325ULL;
        for (unsigned char const byte : bytes_) state = (state ^ byte) * 0x100000001b3ULL;
        return state;
    }

private:
    std::vector<unsigned char> bytes_;
};

extents_t extents_of(array_descriptor const& descriptor) {
    return {descriptor.get_extents().begin(), descriptor.get_extents().end()};
}

// The count taken is the largest that fits. With runs of four, ten slots need 8 + 3 * 8 + 640 =
// 672 bytes and five need 8 + 2 * 8 + 320 = 344, both more than 300; four need 8 + 8 + 256 = 272.
TEST(image_scratch_layout, lays_out_flags_then_values_and_halves_what_does_not_fit) {
    descriptor_provider provider;
    provider.add("a", {10, 4, 4}, numerical_type::float32);
    provider.add("b", {3, 4, 4}, numerical_type::float32);
    auto const grouping = make_grouping({whole("a"), whole("b")});

    struct case_ {
        std::uint64_t maximum_size;
        std::uint64_t slots;
        std::uint64_t runs;
        std::uint64_t values_offset;
        std::uint64_t used;
    };
    // 64 image bytes; at 300 bytes ten slots don't fit, four do, and the
    // second file gets no place.
    case_ const cases[] = {{1000, 10, 3, 32, 672}, {300, 4, 1, 16, 272}};
    for (case_ const& c : cases) {
        SCOPED_TRACE(c.maximum_size);
        auto const layout = plan_image_scratch_layout(make_grouping({whole("a")}), provider, 4, c.maximum_size);
        EXPECT_EQ(layout.get_entry_count(), 1u);
        EXPECT_EQ(layout.get_used(), c.used);
        array_descriptor const& flags = layout.get_flags_descriptor();
        EXPECT_EQ(extents_of(flags), extents_t{c.runs});
        EXPECT_EQ(flags.get_offset(), 1);  // byte 8
        EXPECT_EQ(flags.get_data_type(), numerical_type::uint64);
        array_descriptor const& values = layout.get_values_descriptor();
        EXPECT_EQ(extents_of(values), (extents_t{c.slots, 4, 4}));
        EXPECT_EQ(std::vector<std::int64_t>(values.get_strides().begin(), values.get_strides().end()),
                  (std::vector<std::int64_t>{16, 4, 1}));
        // Offsets count elements of the array's own type, so a float32 offset is multiplied by 4
        // to compare it with a byte position.
        EXPECT_EQ(values.get_offset() * 4, static_cast<std::int64_t>(c.values_offset));
        EXPECT_EQ(values.get_data_type(), numerical_type::float32);

        reference_identity expected;
        // The run length comes first, then the length-prefixed key, and further on the rank 3, the
        // extents 10, 4, 4 and the slot count. The index of every slot follows, here 0 up to the
        // count.
        expected.word(4).text("a").word(10).word(3).word(10).word(4).word(4).word(c.slots);
        for (std::uint64_t i = 0; i < c.slots; ++i) expected.word(i);
        EXPECT_EQ(layout.get_identity(), expected.get());

        auto const both = plan_image_scratch_layout(grouping, provider, 4, c.maximum_size);
        // At 1000 bytes the second file takes 8 + 192 bytes after byte 672. At 300 only 28 bytes
        // are left after 272, less than the 72 that one flag and one image need.
        EXPECT_EQ(both.get_entry_count(), c.slots == 10 ? 2u : 1u);
    }
}

TEST(image_scratch_layout, aligns_flags_to_8_bytes_and_values_to_their_element) {
    image_descriptor const float64_file(extents_t{2, 3}, 1, numerical_type::float64);
    image_descriptor const uint8_file(extents_t{3, 6}, 1, numerical_type::uint8);
    image_descriptor const complex_file(extents_t{2, 1}, 1, numerical_type::complex_float64);
    std::uint64_t const indices[] = {0, 1, 2};
    struct step {
        image_descriptor const* file;
        std::uint64_t count;
        std::int64_t flags_byte;
        std::int64_t values_byte;
        std::uint64_t used;
    };
    step const steps[] = {
        {&float64_file, 2, 8, 16, 64},
        // Flags at the next multiple of 8 after byte 64, values right after.
        {&uint8_file, 3, 64, 72, 90},
        // Flags at 96; values at the next multiple of 16 after 104.
        {&complex_file, 2, 96, 112, 144},
    };
    // One layout receives all three files in turn, so each step starts where the one before it
    // ended and the steps can't be reordered. The key repeats on purpose of the count below: each
    // add makes an entry of its own.
    image_scratch_layout layout(1 << 20, 4);
    for (step const& s : steps) {
        ASSERT_EQ(layout.add("k", *s.file, indices, s.count), s.count);
        std::int64_t const element = static_cast<std::int64_t>(get_size(s.file->get_data_type()));
        EXPECT_EQ(layout.get_flags_descriptor().get_offset() * 8, s.flags_byte);
        EXPECT_EQ(layout.get_values_descriptor().get_offset() * element, s.values_byte);
        EXPECT_EQ(layout.get_used(), s.used);
    }
    EXPECT_EQ(layout.get_entry_count(), 3u);
}

TEST(image_scratch_layout, holds_nothing_when_not_one_slot_fits) {
    descriptor_provider provider;
    provider.add("a", {10, 4, 4}, numerical_type::float32);
    // One slot takes 8 identity bytes, 8 flag bytes and 64 bytes of values, 80 in all. An empty
    // layout still reports the 8 bytes of the identity word, even for a maximum of 0, so the entry
    // count is what tells that nothing is held.
    for (std::uint64_t const maximum : {0u, 8u, 16u, 79u}) {
        auto const layout = plan_image_scratch_layout(make_grouping({whole("a")}), provider, 1, maximum);
        EXPECT_EQ(layout.get_entry_count(), 0u) << maximum;
        EXPECT_EQ(layout.get_used(), 8u);
    }
    auto const one = plan_image_scratch_layout(make_grouping({whole("a")}), provider, 1, 80);
    EXPECT_EQ(one.get_entry_count(), 1u);
    EXPECT_EQ(extents_of(one.get_values_descriptor())[0], 1u);
    EXPECT_EQ(one.get_used(), 80u);
}

TEST(image_scratch_layout, passes_over_files_without_images_and_refuses_indices_beyond_the_file) {
    descriptor_provider provider;
    provider.add("a", {0, 4}, numerical_type::float32);
    provider.add("b", {5, 0}, numerical_type::float32);
    provider.add("c", {10, 4}, numerical_type::uint16);
    // File a has no images and the images of b have no columns, so neither gets an entry. Index 9
    // is the last one of c and is accepted; index 10 below is the first beyond it.
    auto const layout = plan_image_scratch_layout(
        make_grouping({whole("a"), image_location("b", 2), image_location("c", 9)}), provider, 2, 1000);
    EXPECT_EQ(layout.get_entry_count(), 1u);
    EXPECT_EQ(extents_of(layout.get_values_descriptor()), (extents_t{1, 4}));

    EXPECT_EQ(message_of<std::out_of_range>([&] {
                  plan_image_scratch_layout(make_grouping({image_location("c", 3), image_location("c", 10)}), provider,
                                            2, 1000);
              }),
              "c: indexed_image_scratch: A location has a stack index that the file does not have.");
}

TEST(image_scratch_layout, names_a_layout_by_what_it_holds_not_by_its_maximum_size) {
    descriptor_provider provider;
    provider.add("a", {10, 4, 4}, numerical_type::float32);
    provider.add("b", {6, 8}, numerical_type::int16);
    auto const grouping = make_grouping({whole("a"), image_location("b", 1), image_location("b", 4)});
    // With runs of three, a ends at 8 + 4 * 8 + 640 = 680 and the two 16-byte images of b at 680 +
    // 8 + 32 = 720. At 719 bytes b keeps one image, which changes the slot count and with it the
    // identity.
    auto const full = plan_image_scratch_layout(grouping, provider, 3, 1 << 20);
    ASSERT_EQ(full.get_entry_count(), 2u);
    // Planned again within its own size it comes out the same.
    auto const again = plan_image_scratch_layout(grouping, provider, 3, full.get_used());
    EXPECT_EQ(again.get_identity(), full.get_identity());
    EXPECT_EQ(again.get_used(), full.get_used());
    EXPECT_EQ(again.get_entry_count(), 2u);
    // One byte less holds fewer images, and is another layout.
    auto const smaller = plan_image_scratch_layout(grouping, provider, 3, full.get_used() - 1);
    EXPECT_NE(smaller.get_identity(), full.get_identity());
    // So is another run length over the same images.
    EXPECT_NE(plan_image_scratch_layout(grouping, provider, 2, 1 << 20).get_identity(), full.get_identity());
}

TEST(image_scratch_layout, never_lays_out_images_that_can_not_be_addressed) {
    descriptor_provider provider;
    // 8 * 2^40 * 2^30 bytes per image: more than 64 bits can count.
    provider.add("huge", {4, std::uint64_t{1} << 40, std::uint64_t{1} << 30}, numerical_type::float64);
    // Single values of a file of 2^50 of them: only those that fit are listed.
    provider.add("long", {std::uint64_t{1} << 50}, numerical_type::uint8);
    // The maximum is the largest 64-bit number, so only a check for overflow can turn the file
    // away. One image takes 2^73 bytes, which would wrap to 0 and seem to fit.
    auto const unaddressable =
        plan_image_scratch_layout(make_grouping({whole("huge")}), provider, 1, ~std::uint64_t{0});
    EXPECT_EQ(unaddressable.get_entry_count(), 0u);

    auto const ones = plan_image_scratch_layout(make_grouping({whole("long")}), provider, 4, 1000);
    EXPECT_EQ(ones.get_entry_count(), 1u);
    // 8 + 8 * 82 flag bytes and 328 values: 992 bytes; 329 need 1001.
    EXPECT_EQ(extents_of(ones.get_values_descriptor()), extents_t{328});
    EXPECT_EQ(ones.get_used(), 992u);
}

}  // namespace
}  // namespace nurvel
