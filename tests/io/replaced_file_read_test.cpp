// A file that another is renamed over while it is being opened reads wholly
// as one of the two, never with the header of one and the values of the
// other: the library's formats read the very file that the probe opened, and
// a format of the caller's own that opens the path itself is opened again
// while the path names another file than the probe saw. A file that only
// grows meanwhile is the same file, and is read.

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "formats/dm/dm_test_file.hpp"
#include "formats/eer/eer_test_writer.hpp"
#include "support/message_of.hpp"
#include "support/raw_test_format.hpp"
#include "support/sanitizer_detection.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;
constexpr auto own_type = static_cast<numerical_type>(-1);

// Two versions of one file that differ in every extent and every value, so
// that a header of one with values of the other shows in any read.
struct version {
    extents_t extents;
    float first;
};
version const versions[2] = {{{3, 8, 6}, 1.0f}, {{2, 10, 12}, 5000.0f}};

std::uint64_t count_of(extents_t const& extents) {
    std::uint64_t count = 1;
    for (std::uint64_t const extent : extents) count *= extent;
    return count;
}

std::vector<float> values_of(version const& v) {
    std::vector<float> values(count_of(v.extents));
    for (std::uint64_t i = 0; i < values.size(); ++i) values[i] = v.first + static_cast<float>(i);
    return values;
}

void write_bytes(std::string const& path, std::vector<unsigned char> const& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!stream) throw std::runtime_error(path + ": the test file could not be written");
}

enum class kind { mrc, dm3, dm4, tiff, raw };

struct format_case {
    char const* name;
    kind what;
    char const* extension;
};
format_case const builtin_formats[] = {
    {"MRC", kind::mrc, ".mrcs"}, {"DM3", kind::dm3, ".dm3"}, {"DM4", kind::dm4, ".dm4"}, {"TIFF", kind::tiff, ".tif"}};

void write_version(std::string const& path, kind what, version const& v) {
    std::vector<float> const values = values_of(v);
    if (what == kind::mrc || what == kind::tiff) {
        array stack = make_array(make_contiguous_array_descriptor(v.extents, numerical_type::float32));
        std::memcpy(stack.get_data(), values.data(), values.size() * sizeof(float));
        write_stack(stack, path, *image_file_write_format_selector::get_shared(), numerical_type::float32,
                    image_metadata());
    } else if (what == kind::raw) {
        testing::write_raw_test_file(path, image_descriptor(v.extents, 2, numerical_type::float32),
                                     std::as_bytes(std::span<float const>(values)));
    } else {
        dm_test::dm_file_writer const writer(what == kind::dm3 ? 3 : 4, true);
        dm_test::bytes_t stored(values.size() * sizeof(float));
        std::memcpy(stored.data(), values.data(), stored.size());
        std::vector<std::int64_t> const dimensions{static_cast<std::int64_t>(v.extents[2]),
                                                   static_cast<std::int64_t>(v.extents[1]),
                                                   static_cast<std::int64_t>(v.extents[0])};
        // DM4 values begin where float32 can not be addressed, so that the
        // reader of unaligned values is met too.
        write_bytes(path, writer.write({dm_test::group(
                              "ImageList", {dm_test::image_group(writer, 2, dimensions, {20, 6, values.size()},
                                                                 stored, what == kind::dm4 ? 1 : 0)})}));
    }
}

// Which version the read gave whole, or -1 for a mix of both.
int version_read(array const& read) {
    extents_t const extents(read.get_descriptor().get_extents().begin(), read.get_descriptor().get_extents().end());
    for (int k = 0; k < 2; ++k) {
        if (extents != versions[k].extents) continue;
        std::vector<float> const expected = values_of(versions[k]);
        return std::memcmp(read.get_data(), expected.data(), expected.size() * sizeof(float)) == 0 ? k : -1;
    }
    return -1;
}

// A format of the caller's own that scores nothing and only acts: it runs
// between the probe and the open of the format chosen after it.
template <typename Interface, typename Opened>
class acting_format final : public Interface {
public:
    explicit acting_format(std::function<void()> act) : act_(std::move(act)) {}
    std::string get_name() override { return "ACTING"; }
    int get_suitability(image_file_probe const&) override {
        act_();
        return std::numeric_limits<int>::min();
    }
    std::shared_ptr<Opened> open(image_file_probe const&) override { throw std::logic_error("never chosen"); }

private:
    std::function<void()> act_;
};
using acting_read_format = acting_format<image_file_read_format, image_reader>;
using acting_event_format = acting_format<detector_event_timeline_file_read_format, detector_event_timeline_reader>;

// Renames the file prepared beside the path over it, the first time only.
std::function<void()> rename_once(std::string const& prepared, std::string const& path) {
    auto const done = std::make_shared<bool>(false);
    return [=] {
        if (*done) return;
        *done = true;
        std::filesystem::rename(prepared, path);
    };
}

class replaced_file_read : public ::testing::Test {
protected:
    // The path holds version 0 and a file beside it version 1.
    void prepare(kind what, char const* extension) {
        path_ = folder_.path_of(std::string("file") + extension);
        prepared_ = folder_.path_of(std::string("prepared") + extension);
        write_version(path_, what, versions[0]);
        write_version(prepared_, what, versions[1]);
    }

    file_image_reader_provider make_provider(std::function<void()> act, bool builtin) const {
        auto selector = std::make_shared<image_file_read_format_selector>();
        selector->register_format(std::make_unique<acting_read_format>(std::move(act)));
        if (builtin)
            selector->register_builtin_formats();
        else
            selector->register_format(std::make_unique<testing::raw_test_file_read_format>());
        return file_image_reader_provider(std::move(selector));
    }

    testing::temporary_directory folder_;
    std::string path_;
    std::string prepared_;
};

TEST_F(replaced_file_read, a_file_renamed_over_between_probe_and_open_reads_wholly_as_the_probed_one) {
    for (format_case const& format : builtin_formats) {
        SCOPED_TRACE(format.name);
        prepare(format.what, format.extension);
        file_image_reader_provider provider = make_provider(rename_once(prepared_, path_), true);
        // The read opens the file that was at the path when it was probed.
        EXPECT_EQ(version_read(read(path_, provider, own_type)), 0);
        // And the next read the file there now.
        EXPECT_EQ(version_read(read(path_, provider, own_type)), 1);
    }
}

TEST_F(replaced_file_read, a_format_that_opens_the_path_itself_is_opened_again_on_the_file_renamed_there) {
    prepare(kind::raw, testing::raw_test_extension);
    file_image_reader_provider provider = make_provider(rename_once(prepared_, path_), false);
    EXPECT_EQ(version_read(read(path_, provider, own_type)), 1);
}

TEST_F(replaced_file_read, a_file_replaced_every_time_it_is_opened_by_the_path_is_refused) {
    prepare(kind::raw, testing::raw_test_extension);
    int renames = 0;
    // Each scoring puts a fresh copy of the other version in place.
    auto const replace = [&] {
        std::string const copy = folder_.path_of("copy");
        write_version(copy, kind::raw, versions[(renames + 1) % 2]);
        std::filesystem::rename(copy, path_);
        ++renames;
    };
    file_image_reader_provider provider = make_provider(replace, false);
    EXPECT_EQ(testing::message_of<image_file_error>([&] { (void)read(path_, provider, own_type); }),
              path_ + ": image_file_read_format_selector::open: The file was replaced each time it was opened.");
    EXPECT_EQ(renames, 8);
}

// Appends bytes past the values, as a live acquisition adds to its file.
void append_to(std::string const& path, std::size_t count) {
    std::ofstream stream(path, std::ios::binary | std::ios::app);
    std::vector<char> const bytes(count, 7);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!stream) throw std::runtime_error(path + ": the test file could not be appended to");
}

TEST_F(replaced_file_read, a_file_that_grows_between_probe_and_open_is_the_file_that_was_probed) {
    prepare(kind::raw, testing::raw_test_extension);
    // Each scoring makes the file longer, and so newer, than the probe saw.
    file_image_reader_provider provider = make_provider([this] { append_to(path_, 64); }, false);
    EXPECT_EQ(version_read(read(path_, provider, own_type)), 0);
}

TEST_F(replaced_file_read, a_file_another_thread_keeps_appending_to_reads_without_error) {
    prepare(kind::raw, testing::raw_test_extension);
    file_image_reader_provider provider(testing::make_raw_test_read_selector());
    std::atomic<bool> stop{false};
    std::thread appender([&] {
        while (!stop.load()) append_to(path_, 16);
    });
    int wrong = 0;
    std::string first_error;
    for (int i = 0; i < 200; ++i) {
        try {
            if (version_read(read(path_, provider, own_type)) != 0) ++wrong;
        } catch (std::exception const& error) {
            if (first_error.empty()) first_error = error.what();
            ++wrong;
        }
    }
    stop = true;
    appender.join();
    EXPECT_EQ(wrong, 0) << first_error;
}

TEST_F(replaced_file_read, an_event_file_renamed_over_between_probe_and_open_reads_wholly_as_the_probed_one) {
    // Recordings of other sizes and frame counts; every frame holds events.
    eer_test::movie const movies[2] = {eer_test::make_movie(16, 8, eer_test::widths_65001, 3, 0.2, 7),
                                       eer_test::make_movie(32, 16, eer_test::widths_65001, 5, 0.2, 8)};
    path_ = folder_.path_of("movie.eer");
    prepared_ = folder_.path_of("prepared.eer");
    write_bytes(path_, eer_test::build_tiff(eer_test::make_pages(movies[0], 4, 65001)));
    write_bytes(prepared_, eer_test::build_tiff(eer_test::make_pages(movies[1], 4, 65001)));

    detector_event_timeline_file_read_format_selector selector;
    selector.register_format(std::make_unique<acting_event_format>(rename_once(prepared_, path_)));
    selector.register_builtin_formats();
    std::shared_ptr<detector_event_timeline_reader> const reader = selector.open(path_);
    detector_event_timeline_descriptor const& descriptor = reader->get_descriptor();
    EXPECT_EQ(descriptor.get_time_extent(), 3u);
    EXPECT_EQ(descriptor.get_extents()[0], 8u * 4);
    EXPECT_EQ(descriptor.get_extents()[1], 16u * 4);
    detector_event_timeline timeline(2);
    reader->read(0, 3, timeline);
    std::uint64_t expected = 0;
    for (auto const& frame : movies[0].frames) expected += frame.size();
    EXPECT_EQ(timeline.get_event_count(), expected);
}

// Renames the prepared versions over the path in turn, as fast as it can,
// until the test closes the other end of the pipe: a process of its own, as
// a pipeline's writer is.
struct renamer {
    pid_t id;
    int stop;
};

renamer start_renamer(std::string const& path, std::string const (&prepared)[2], std::string const& link_name) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {-1, -1};
    std::fflush(nullptr);
    pid_t const child = ::fork();
    if (child != 0) {
        ::close(pipe_ends[0]);
        return {child, pipe_ends[1]};
    }
    ::close(pipe_ends[1]);
    if (::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK) != 0) ::_exit(2);
    for (;;) {
        for (std::string const& version_path : prepared) {
            if (::link(version_path.c_str(), link_name.c_str()) != 0 || ::rename(link_name.c_str(), path.c_str()) != 0)
                ::_exit(1);
        }
        char byte;
        if (::read(pipe_ends[0], &byte, 1) == 0) ::_exit(0);
    }
}

TEST_F(replaced_file_read, readers_of_a_path_that_another_process_renames_versions_over_read_no_mix_and_no_error) {
    constexpr int reader_count = 4;
    for (format_case const& format : builtin_formats) {
        SCOPED_TRACE(format.name);
        std::string const path = folder_.path_of(std::string("renamed") + format.extension);
        std::string const prepared[2] = {folder_.path_of(std::string("version0") + format.extension),
                                         folder_.path_of(std::string("version1") + format.extension)};
        for (int k = 0; k < 2; ++k) write_version(prepared[k], format.what, versions[k]);
        std::filesystem::copy_file(prepared[0], path);

        // Until each version has been read often, while the renamer swaps
        // them: a count of reads, however slowly a busy machine serves them
        // (fewer under the sanitizers, which read some fifty times slower);
        // the deadline is only against a hang.
        constexpr std::uint64_t least_reads = testing::built_with_a_sanitizer ? 200 : 3000;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        renamer const renaming = start_renamer(path, prepared, folder_.path_of("link"));
        ASSERT_GT(renaming.id, 0);
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> reads[2] = {0, 0};
        std::atomic<std::uint64_t> mixed{0};
        std::atomic<std::uint64_t> errors{0};
        std::string first_error;
        std::atomic_flag error_noted = ATOMIC_FLAG_INIT;
        file_image_reader_provider provider(image_file_read_format_selector::get_shared());
        std::vector<std::thread> readers;
        for (int r = 0; r < reader_count; ++r) {
            readers.emplace_back([&] {
                while (!stop.load()) {
                    if ((reads[0].load() >= least_reads && reads[1].load() >= least_reads) ||
                        std::chrono::steady_clock::now() > deadline)
                        stop = true;
                    try {
                        int const k = version_read(read(path, provider, own_type));
                        if (k < 0)
                            ++mixed;
                        else
                            ++reads[k];
                    } catch (std::exception const& error) {
                        if (!error_noted.test_and_set()) first_error = error.what();
                        ++errors;
                    }
                }
            });
        }
        for (std::thread& reader : readers) reader.join();
        ::close(renaming.stop);
        int status = 0;
        EXPECT_EQ(::waitpid(renaming.id, &status, 0), renaming.id);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the renamer failed";
        EXPECT_EQ(mixed.load(), 0u);
        EXPECT_EQ(errors.load(), 0u) << first_error;
        EXPECT_GE(reads[0].load(), least_reads) << "not read within a minute";
        EXPECT_GE(reads[1].load(), least_reads) << "not read within a minute";
    }
}

}  // namespace
}  // namespace nurvel
