// Scratch files whose source is replaced by renaming a new version over it:
// what is stored is named by the file it was read from, and what one process
// reads through one scratch file never goes back to an older version.

#include <nurvel/caching_image_reader_provider.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_io.hpp>
#include <nurvel/indexed_image_scratch.hpp>
#include <nurvel/scratch_image_reader_provider.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scratch/image_scratch_file_stamp.hpp"
#include "support/child_process.hpp"
#include "support/scratch_test_support.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;
using testing::make_grouping;
using testing::whole;

constexpr std::uint64_t images = 8;
constexpr std::uint64_t side = 16;
constexpr std::uint64_t run_length = 2;
// No version holds this value.
constexpr std::int64_t mixed = -1;

// Version v of image p holds v * images + p throughout.
void write_version(std::string const& path, std::uint64_t version, bool mrc) {
    array stack = make_array(make_contiguous_array_descriptor(extents_t{images, side, side}, numerical_type::float32));
    auto* const values = reinterpret_cast<float*>(stack.get_data());
    for (std::uint64_t i = 0; i < images * side * side; ++i)
        values[i] = static_cast<float>(version * images + i / (side * side));
    // Each written whole beside the path and renamed over it, as the
    // library's writers do.
    if (mrc) {
        write_stack(const_array_ref(stack), path, *image_file_write_format_selector::get_shared(),
                    numerical_type::float32, image_metadata());
        return;
    }
    std::string const written = path + ".next";
    testing::write_raw_test_file(written, image_descriptor(extents_t{images, side, side}, 2, numerical_type::float32),
                                 std::as_bytes(std::span<float const>(values, images * side * side)));
    std::filesystem::rename(written, path);
}

std::shared_ptr<image_reader_provider> make_file_provider() {
    auto selector = std::make_shared<image_file_read_format_selector>();
    selector->register_builtin_formats();
    selector->register_format(std::make_unique<testing::raw_test_file_read_format>());
    return std::make_shared<file_image_reader_provider>(std::move(selector));
}

// The version image p holds as the reader reads it; mixed for values of
// several versions, or of another image.
std::int64_t read_version(image_reader const& reader, std::uint64_t p) {
    array image = make_array(make_contiguous_array_descriptor(extents_t{1, side, side}, numerical_type::float32));
    image_transfer_plan plan(image_transfer_shape({side, side}, 3, 3));
    std::uint64_t const file_offset[] = {p, 0, 0};
    std::uint64_t const array_offset[] = {0, 0, 0};
    plan.add(file_offset, array_offset);
    reader.read(array_ref(image), plan);
    std::vector<float> const values = testing::get_values(image);
    auto const first = static_cast<std::uint64_t>(values[0]);
    bool const one = first % images == p && std::all_of(values.begin(), values.end(), [&](float v) {
        return v == values[0];
    });
    return one ? static_cast<std::int64_t>(first / images) : mixed;
}

std::vector<std::int64_t> read_versions(image_reader_provider& provider, std::string const& key) {
    std::shared_ptr<image_reader> const reader = provider.acquire(key);
    std::vector<std::int64_t> versions;
    for (std::uint64_t p = 0; p < images; ++p) versions.push_back(read_version(*reader, p));
    return versions;
}

std::vector<std::int64_t> all_of_version(std::int64_t version) {
    return std::vector<std::int64_t>(images, version);
}

// Sets the hook for the scope of the object.
class scoped_stamp_hook {
public:
    explicit scoped_stamp_hook(std::function<void(std::string const&)> hook) {
        set_image_scratch_stamp_hook(std::move(hook));
    }
    scoped_stamp_hook(scoped_stamp_hook const&) = delete;
    scoped_stamp_hook& operator=(scoped_stamp_hook const&) = delete;
    ~scoped_stamp_hook() { set_image_scratch_stamp_hook({}); }
};

class scratch_source_replacement : public ::testing::Test {
protected:
    testing::temporary_directory folder_;
    std::string const mrc_source_ = folder_.path_of("source.mrc");
    std::string const directory_ = folder_.path_of("scratch");
    std::string const scratch_file_ = folder_.path_of("shared.scratch");
};

TEST_F(scratch_source_replacement, stores_no_values_under_the_stamp_of_a_file_renamed_over_theirs_as_it_opens) {
    // The reader that opening acquires is kept by a caching provider, which
    // reads through it; the source is replaced after that reader was had
    // and before the stamp is taken. A reader of the library's formats tells
    // the file it has open; one of a caller's own format is not trusted with
    // what it loads while the path changes under it.
    for (bool const mrc : {true, false}) {
        SCOPED_TRACE(mrc ? "MRC" : "caller's own format");
        std::string const source = mrc ? mrc_source_ : folder_.path_of("source.rawtest");
        std::filesystem::remove_all(directory_);
        write_version(source, 1, mrc);
        auto const grouping = make_grouping({whole(source)});
        auto const held = std::make_shared<caching_image_reader_provider>(make_file_provider(), 4);
        {
            bool replaced = false;
            scoped_stamp_hook const hook([&](std::string const& key) {
                if (key != source || replaced) return;
                replaced = true;
                write_version(source, 2, mrc);
            });
            std::shared_ptr<image_scratch> const scratch =
                create_directory_image_scratch(grouping, *held, directory_, run_length, 1 << 20);
            ASSERT_TRUE(replaced);
            // The kept reader reads the file it opened, as every reader does.
            scratch_image_reader_provider provider(held, scratch);
            EXPECT_EQ(read_versions(provider, source), all_of_version(1));
        }
        // Whoever opens the directory now with a reader of the new version
        // reads that version.
        auto const files = make_file_provider();
        std::shared_ptr<image_scratch> const scratch =
            create_directory_image_scratch(grouping, *files, directory_, run_length, 1 << 20);
        scratch_image_reader_provider provider(files, scratch);
        EXPECT_EQ(read_versions(provider, source), all_of_version(2));
    }
}

TEST_F(scratch_source_replacement, a_process_with_a_reader_of_a_replaced_file_leaves_other_processes_the_new_one) {
    // This process read the source through a caching provider, which keeps
    // its reader; a new version is renamed over the source; then this
    // process reads through a directory scratch with that provider, and
    // other processes with providers of their own after it.
    write_version(mrc_source_, 1, true);
    auto const held = std::make_shared<caching_image_reader_provider>(make_file_provider(), 4);
    ASSERT_EQ(read_versions(*held, mrc_source_), all_of_version(1));
    write_version(mrc_source_, 2, true);
    auto const grouping = make_grouping({whole(mrc_source_)});
    std::shared_ptr<image_scratch> const scratch =
        create_directory_image_scratch(grouping, *held, directory_, run_length, 1 << 20);
    scratch_image_reader_provider provider(held, scratch);
    EXPECT_EQ(read_versions(provider, mrc_source_), all_of_version(1));
    for (int process = 0; process < 3; ++process) {
        SCOPED_TRACE("process " + std::to_string(process));
        testing::expect_child_passes(
            [&] {
                auto const files = make_file_provider();
                std::shared_ptr<image_scratch> const own =
                    create_directory_image_scratch(grouping, *files, directory_, run_length, 1 << 20);
                scratch_image_reader_provider reading(files, own);
                std::vector<std::int64_t> const versions = read_versions(reading, mrc_source_);
                for (std::uint64_t p = 0; p < images; ++p)
                    if (versions[p] != 2) {
                        std::fprintf(stderr, "image %llu read at version %lld\n", static_cast<unsigned long long>(p),
                                     static_cast<long long>(versions[p]));
                        return 1;
                    }
                return testing::child_passed;
            },
            "");
    }
}

TEST_F(scratch_source_replacement, never_reads_older_than_what_the_process_read_through_the_scratch_file) {
    // The first scratch holds images 0 to 3 of version 1; once image 5 has
    // been read at version 3, images 0 (held) and 5 (not held) are read
    // through the first scratch: by a reader acquired before the source was
    // replaced, and by one acquired after.
    struct case_ {
        char const* name;
        bool held_reader;
        std::uint64_t image;
    };
    case_ const cases[] = {
        {"held reader, image 5", true, 5},
        {"held reader, image 0", true, 0},
        {"new reader, image 5", false, 5},
        {"new reader, image 0", false, 0},
    };
    for (bool const two_scratches : {true, false}) {
        for (case_ const& c : cases) {
            SCOPED_TRACE(std::string(two_scratches ? "two scratches over the file, " : "one scratch, ") + c.name);
            std::filesystem::remove(scratch_file_);
            write_version(mrc_source_, 1, true);
            auto const files = make_file_provider();
            auto const grouping = make_grouping({whole(mrc_source_)});
            std::shared_ptr<image_scratch> const first =
                create_mapped_file_image_scratch(grouping, *files, scratch_file_, run_length, 1 << 20);
            scratch_image_reader_provider through_first(files, first);
            std::shared_ptr<image_reader> const held = through_first.acquire(mrc_source_);
            for (std::uint64_t p = 0; p < 4; ++p) ASSERT_EQ(read_version(*held, p), 1);

            write_version(mrc_source_, 2, true);
            write_version(mrc_source_, 3, true);
            // Image 5 at version 3: through a scratch opened now, or through
            // the first by a reader acquired now.
            std::shared_ptr<image_scratch> const second =
                two_scratches ? create_mapped_file_image_scratch(grouping, *files, scratch_file_, run_length, 1 << 20)
                              : first;
            scratch_image_reader_provider through_second(files, second);
            EXPECT_EQ(read_version(*through_second.acquire(mrc_source_), 5), 3);

            std::shared_ptr<image_reader> const last = c.held_reader ? held : through_first.acquire(mrc_source_);
            EXPECT_EQ(read_version(*last, c.image), 3);
        }
    }
}

}  // namespace
}  // namespace nurvel
