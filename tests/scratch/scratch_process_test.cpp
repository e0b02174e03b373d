// Scratch files shared between processes. The test program runs copies of
// itself as the other processes: started with the role variable set, the
// disabled child test below plays the part its arguments give.

#include <nurvel/indexed_image_scratch.hpp>
#include <nurvel/scratch_image_reader_provider.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch/indexed_image_scratch_entry.hpp"
#include "support/scratch_test_support.hpp"
#include "support/temporary_directory.hpp"

extern char** environ;

namespace nurvel {
namespace {

using testing::make_grouping;
using testing::read_directly;
using testing::whole;

constexpr char role_variable[] = "NURVEL_TEST_SCRATCH_ROLE";
constexpr char arguments_variable[] = "NURVEL_TEST_SCRATCH_ARGUMENTS";
constexpr char child_filter[] = "--gtest_filter=scratch_process_child.DISABLED_plays_its_role";

constexpr std::uint64_t stack_images = 8;
constexpr std::uint64_t image_side = 16;
constexpr std::uint64_t killed_images = 12;
constexpr std::uint64_t killed_run_length = 2;
constexpr std::uint64_t killed_run = 3;

std::vector<std::string> split(std::string const& text) {
    std::vector<std::string> fields;
    std::istringstream stream(text);
    for (std::string field; std::getline(stream, field, '\n');) fields.push_back(field);
    return fields;
}

std::string join(std::vector<std::string> const& fields) {
    std::string text;
    for (std::string const& field : fields) text += field + "\n";
    return text;
}

// The images that the locations name, whole files expanded.
std::vector<image_location> expand(std::vector<image_location> const& locations, std::uint64_t images) {
    std::vector<image_location> expanded;
    for (image_location const& location : locations) {
        if (location.has_index_in_stack()) {
            expanded.push_back(location);
        } else {
            for (std::uint64_t i = 0; i < images; ++i) expanded.emplace_back(location.get_key(), i);
        }
    }
    return expanded;
}

std::string source_path(std::string const& folder, int number) {
    return folder + "/source-" + std::to_string(number) + ".rawtest";
}

// What a process of the given number asks for in a round: its own file,
// whole or in part, so that rounds ask for layouts of several sizes; or, when
// shared, one set of locations that every process asks for.
std::vector<image_location> get_round_locations(std::string const& sources, int number, int round, bool shared) {
    if (shared) {
        return {whole(source_path(sources, 0)), image_location(source_path(sources, 1), 1),
                image_location(source_path(sources, 1), 3), image_location(source_path(sources, 1), 5)};
    }
    std::string const own = source_path(sources, number);
    switch (round % 3) {
        case 0:
            return {whole(own)};
        case 1:
            return {image_location(own, 0), image_location(own, 2), image_location(own, 4), image_location(own, 6)};
        default: {
            std::vector<image_location> part;
            for (std::uint64_t i = 1; i < stack_images; ++i) part.emplace_back(own, i);
            return part;
        }
    }
}

// Arguments: directory, sources, number, rounds, maximum size, "shared" or
// "own".
void play_rounds(std::vector<std::string> const& arguments) {
    ASSERT_EQ(arguments.size(), 6u);
    std::string const& directory = arguments[0];
    std::string const& sources = arguments[1];
    int const number = std::stoi(arguments[2]);
    int const rounds = std::stoi(arguments[3]);
    std::uint64_t const maximum_size = std::stoull(arguments[4]);
    bool const shared = arguments[5] == "shared";
    auto const files = testing::make_raw_file_provider();
    std::mt19937 random(static_cast<unsigned>(number));
    for (int round = 0; round < rounds; ++round) {
        std::vector<image_location> const locations = get_round_locations(sources, number, round, shared);
        std::shared_ptr<image_scratch> const scratch =
            create_directory_image_scratch(make_grouping(locations), *files, directory, 2, maximum_size);
        scratch_image_reader_provider provider(files, scratch);
        std::vector<image_location> images = expand(locations, stack_images);
        for (int pass = 0; pass < 2; ++pass) {
            std::shuffle(images.begin(), images.end(), random);
            for (image_location const& image : images) {
                ASSERT_EQ(testing::get_values(read(image, provider, numerical_type::float32)), read_directly(image))
                    << "round " << round << ", " << to_string(image);
            }
        }
    }
}

// Arguments: scratch path, source path, marker path. Loads the runs of the
// source in order and stops for good in the middle of loading one, having
// written nonsense into its images, with the marker made.
void play_killed_load(std::vector<std::string> const& arguments) {
    ASSERT_EQ(arguments.size(), 3u);
    std::string const& path = arguments[0];
    std::string const& source = arguments[1];
    std::string const& marker = arguments[2];
    auto const backing = std::make_shared<testing::recording_provider>();
    backing->after_read = [&](array_ref destination, image_transfer_plan const& plan) {
        if (plan.get_file_offset(0)[0] != killed_run * killed_run_length) return;
        array_descriptor const& layout = destination.get_descriptor();
        std::int64_t const image = layout.get_strides()[0];
        for (std::uint64_t i = 0; i < plan.get_region_count(); ++i) {
            std::int64_t const first =
                layout.get_offset() + static_cast<std::int64_t>(plan.get_array_offset(i)[0]) * image;
            std::memset(destination.get_data() + first * 4, 0xff, static_cast<std::size_t>(image) * 4);
        }
        testing::write_file_bytes(marker, {1});
        for (;;) ::pause();
    };
    auto const grouping = make_grouping({whole(source)});
    std::shared_ptr<image_scratch> const scratch =
        create_mapped_file_image_scratch(grouping, *backing, path, killed_run_length, 1 << 20);
    scratch_image_reader_provider provider(backing, scratch);
    for (std::uint64_t i = 0; i < killed_images; ++i)
        read(image_location(source, i), provider, numerical_type::float32);
    ADD_FAILURE() << "the load was not stopped";
}

// Sources whose every value names its version and its image: version v
// of image p holds v * stack_images + p throughout.
constexpr std::uint64_t versioned_side = 64;
constexpr std::uint64_t versioned_run_length = 2;

void write_version(std::string const& path, std::uint64_t version) {
    std::uint64_t const image = versioned_side * versioned_side;
    std::vector<float> values(stack_images * image);
    for (std::uint64_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(version * stack_images + i / image);
    // Replaced whole, so that a read of the file itself sees one version.
    std::string const written = path + ".next";
    testing::write_raw_test_file(
        written, image_descriptor(std::vector<std::uint64_t>{stack_images, versioned_side, versioned_side}, 2,
                                  numerical_type::float32),
        std::as_bytes(std::span<float const>(values)));
    std::filesystem::rename(written, path);
}

// The newest version whose file has replaced the source: the writer names
// it only once the source holds it.
std::uint64_t read_current_version(std::string const& counter) {
    auto const bytes = testing::read_file_bytes(counter);
    return std::stoull(std::string(bytes.begin(), bytes.end()));
}

void write_current_version(std::string const& counter, std::uint64_t version) {
    std::string const written = counter + ".next";
    std::string const text = std::to_string(version);
    testing::write_file_bytes(written, std::vector<unsigned char>(text.begin(), text.end()));
    std::filesystem::rename(written, counter);
}

// The writer of the versions has written its last one once this file exists.
std::string get_done_path(std::string const& counter) { return counter + ".done"; }

// A reader has done its first round once this file exists.
std::string get_ready_path(std::string const& counter, std::string const& reader) {
    return counter + ".ready-" + reader;
}

// Arguments: "directory" or "mapped", the scratch's directory or file, source
// path, version counter path, the reader's number, the least count of rounds.
// Opens the scratch again and again and reads through each opening three
// times, the whole stack or one image, checking that every image is of one
// version, not older than the one current when the scratch was opened nor
// than one this process has seen of it before. It says when its first round
// is done, so that the versions are written while it reads, and goes on
// until it has read after the last version was written; the deadline is
// only against a writer that never finishes.
void play_versioned_reads(std::vector<std::string> const& arguments) {
    ASSERT_EQ(arguments.size(), 6u);
    bool const directory = arguments[0] == "directory";
    std::string const& path = arguments[1];
    std::string const& source = arguments[2];
    std::string const& counter = arguments[3];
    std::string const ready = get_ready_path(counter, arguments[4]);
    std::uint64_t const least_rounds = std::stoull(arguments[5]);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    auto const files = std::make_shared<testing::recording_provider>();
    auto const grouping = make_grouping({whole(source)});
    std::uint64_t const image = versioned_side * versioned_side;
    std::vector<std::uint64_t> seen(stack_images, 0);
    std::uint64_t reads = 0;
    std::uint64_t torn = 0;
    std::uint64_t stale = 0;
    std::string example;
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    for (std::uint64_t round = 1;; ++round) {
        bool const writer_done = std::filesystem::exists(get_done_path(counter));
        std::uint64_t const current = read_current_version(counter);
        std::shared_ptr<image_scratch> const scratch =
            directory ? create_directory_image_scratch(grouping, *files, path, versioned_run_length, 1 << 22)
                      : create_mapped_file_image_scratch(grouping, *files, path, versioned_run_length, 1 << 22);
        scratch_image_reader_provider provider(files, scratch);
        for (int pass = 0; pass < 3; ++pass) {
            bool const stack = (random() & 1) != 0;
            std::uint64_t const first = stack ? 0 : random() % stack_images;
            std::vector<float> const values = testing::get_values(
                read(stack ? whole(source) : image_location(source, first), provider, numerical_type::float32));
            ++reads;
            for (std::uint64_t p = 0; p < values.size() / image; ++p) {
                float const* const page = values.data() + p * image;
                std::uint64_t const value = static_cast<std::uint64_t>(page[0]);
                bool const one_version =
                    value % stack_images == first + p &&
                    std::all_of(page, page + image, [&](float v) { return v == page[0]; });
                std::uint64_t const version = value / stack_images;
                std::uint64_t& newest = seen[first + p];
                if (!one_version) {
                    if (torn++ == 0) {
                        std::ostringstream text;
                        text << "image " << first + p << " holds";
                        for (std::uint64_t e = 0; e < image; e += image / 8)
                            text << " " << static_cast<std::int64_t>(page[e]);
                        example += text.str() + "; ";
                    }
                } else if (version < current || version < newest) {
                    if (stale++ == 0) {
                        std::ostringstream text;
                        text << "image " << first + p << " of version " << version << " after "
                             << std::max(current, newest);
                        example += text.str() + "; ";
                    }
                } else {
                    newest = version;
                }
            }
        }
        if (round == 1) testing::write_file_bytes(ready, {});
        if (writer_done && round >= least_rounds) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the versions were still being written after two minutes";
            break;
        }
    }
    std::printf("%llu reads (%llu reads of the file), %llu torn images, %llu stale images\n",
                static_cast<unsigned long long>(reads),
                static_cast<unsigned long long>(files->get_record().get_read_count()),
                static_cast<unsigned long long>(torn), static_cast<unsigned long long>(stale));
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(torn, 0u) << example;
    EXPECT_EQ(stale, 0u) << example;
}

TEST(scratch_process_child, DISABLED_plays_its_role) {
    char const* const role = std::getenv(role_variable);
    if (role == nullptr) GTEST_SKIP() << "run only as a child of the scratch process tests";
    char const* const arguments = std::getenv(arguments_variable);
    std::vector<std::string> const fields = split(arguments == nullptr ? "" : arguments);
    if (std::string(role) == "rounds")
        play_rounds(fields);
    else if (std::string(role) == "killed_load")
        play_killed_load(fields);
    else if (std::string(role) == "versioned_reads")
        play_versioned_reads(fields);
    else
        FAIL() << "unknown role " << role;
}

// A copy of this program playing a role; its output goes to the log file.
class child_process {
public:
    child_process(std::string const& role, std::vector<std::string> const& arguments, std::string log)
        : log_(std::move(log)) {
        std::string const program = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<std::string> const argument_texts = {program, child_filter, "--gtest_also_run_disabled_tests"};
        std::vector<std::string> environment_texts;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string const text = *entry;
            if (text.rfind(role_variable, 0) != 0 && text.rfind(arguments_variable, 0) != 0)
                environment_texts.push_back(text);
        }
        environment_texts.push_back(std::string(role_variable) + "=" + role);
        environment_texts.push_back(std::string(arguments_variable) + "=" + join(arguments));
        std::vector<char*> argv;
        for (std::string const& text : argument_texts) argv.push_back(const_cast<char*>(text.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string const& text : environment_texts) envp.push_back(const_cast<char*>(text.c_str()));
        envp.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            int const output = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (output >= 0) {
                ::dup2(output, 1);
                ::dup2(output, 2);
            }
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    child_process(child_process const&) = delete;
    child_process& operator=(child_process const&) = delete;
    ~child_process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The wait status, or -1 when the child has not ended in time (it is
    // then killed).
    int wait_within(std::chrono::steady_clock::time_point deadline) {
        while (true) {
            int status = 0;
            pid_t const ended = ::waitpid(pid_, &status, WNOHANG);
            if (ended == pid_) {
                pid_ = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string get_log() const {
        auto const bytes = testing::read_file_bytes(log_);
        return std::string(bytes.begin(), bytes.end());
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

void expect_success(child_process& child, std::chrono::steady_clock::time_point deadline, std::string const& name) {
    int const status = child.wait_within(deadline);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << (status == -1 ? " did not end in time" : " failed") << ":\n"
        << child.get_log();
}

std::vector<std::filesystem::path> list_entries(std::string const& directory) {
    std::vector<std::filesystem::path> entries;
    for (auto const& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().extension() == ".nurvel-scratch") entries.push_back(entry.path());
    return entries;
}

class scratch_processes : public ::testing::Test {
protected:
    using clock = std::chrono::steady_clock;

    void write_sources(int count) {
        for (int number = 0; number < count; ++number)
            testing::write_source_stack(source_path(sources_, number), {stack_images, image_side, image_side},
                                        static_cast<std::uint64_t>(number));
    }
    // Runs the processes to their end, all at once.
    void run_processes(int count, int rounds, std::uint64_t maximum_size, bool shared) {
        std::vector<std::unique_ptr<child_process>> children;
        for (int number = 0; number < count; ++number) {
            children.push_back(std::make_unique<child_process>(
                "rounds",
                std::vector<std::string>{directory_, sources_, std::to_string(number), std::to_string(rounds),
                                         std::to_string(maximum_size), shared ? "shared" : "own"},
                folder_.path_of("child-" + std::to_string(number) + ".log")));
        }
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        for (int number = 0; number < count; ++number)
            expect_success(*children[number], deadline, "process " + std::to_string(number));
    }

    // Runs reading processes over one scratch (a directory, or a file that
    // all of them map) while this process writes a count of versions of
    // their source, once every reader has read: each reads throughout, as
    // slowly as a busy machine lets it.
    void run_while_rewriting(std::string const& kind, std::string const& scratch_path, int count) {
        constexpr std::uint64_t last_version = 100;
        std::string const source = folder_.path_of("versions.rawtest");
        std::string const counter = folder_.path_of("version");
        std::uint64_t version = 1;
        write_version(source, version);
        write_current_version(counter, version);
        std::vector<std::unique_ptr<child_process>> children;
        for (int number = 0; number < count; ++number)
            children.push_back(std::make_unique<child_process>(
                "versioned_reads",
                std::vector<std::string>{kind, scratch_path, source, counter, std::to_string(number), "3"},
                folder_.path_of("child-" + std::to_string(number) + ".log")));
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        std::vector<int> statuses(static_cast<std::size_t>(count), -1);
        auto const all_ready = [&] {
            bool all = true;
            for (int number = 0; number < count; ++number) {
                if (std::filesystem::exists(get_ready_path(counter, std::to_string(number)))) continue;
                // A reader that ended before its first round was done is
                // reported below.
                if (statuses[number] == -1) statuses[number] = children[number]->wait_within(clock::now());
                all = all && statuses[number] != -1;
            }
            return all;
        };
        while (!all_ready() && clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Bursts of versions, so that the readers reload runs while others
        // read them, between calm spells in which the scratch serves them.
        while (version < last_version && clock::now() < deadline) {
            write_version(source, ++version);
            write_current_version(counter, version);
            std::this_thread::sleep_for(std::chrono::milliseconds(version % 4 == 0 ? 50 : 2));
        }
        testing::write_file_bytes(get_done_path(counter), {});
        for (int number = 0; number < count; ++number) {
            int const status = statuses[number] != -1 ? statuses[number] : children[number]->wait_within(deadline);
            std::string const log = children[number]->get_log();
            EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "process " << number << (status == -1 ? " did not end in time" : " failed") << ":\n"
                << log;
            std::size_t const counts = log.find(" reads (");
            if (counts != std::string::npos) {
                std::size_t const begin = log.rfind('\n', counts) + 1;
                std::printf("process %d: %s\n", number, log.substr(begin, log.find('\n', counts) - begin).c_str());
            }
        }
        std::printf("%llu versions written\n", static_cast<unsigned long long>(version));
        EXPECT_EQ(version, last_version) << "the readers were not all reading within two minutes";
    }

    testing::temporary_directory folder_;
    std::string const directory_ = folder_.path_of("scratch");
    std::string const sources_ = folder_.get_path().string();
};

TEST_F(scratch_processes, share_one_size_limited_directory_without_a_wrong_value) {
    write_sources(8);
    // A whole file takes 8 + 4 * 8 + 8 * 1024 bytes: about three fit.
    std::uint64_t const maximum_size = 3 * 8232 + 1000;
    run_processes(8, 50, maximum_size, false);
    std::uint64_t total = 0;
    for (auto const& entry : list_entries(directory_)) total += std::filesystem::file_size(entry);
    EXPECT_LE(total, maximum_size);
    EXPECT_FALSE(list_entries(directory_).empty());
}

TEST_F(scratch_processes, asking_for_the_same_images_share_one_entry_file) {
    write_sources(2);
    run_processes(8, 50, 1 << 20, true);
    EXPECT_EQ(list_entries(directory_).size(), 1u);
}

TEST_F(scratch_processes, sharing_a_directory_while_the_source_is_rewritten_read_every_image_of_one_version) {
    run_while_rewriting("directory", directory_, 6);
}

TEST_F(scratch_processes, mapping_one_scratch_file_while_the_source_is_rewritten_read_every_image_of_one_version) {
    run_while_rewriting("mapped", folder_.path_of("shared.scratch"), 6);
}

TEST_F(scratch_processes, a_load_cut_off_by_a_killed_process_is_loaded_again_on_reopening) {
    std::string const source = folder_.path_of("stack.rawtest");
    testing::write_source_stack(source, {killed_images, 4, 4}, 21);
    std::string const path = folder_.path_of("scratch.file");
    std::string const marker = folder_.path_of("marker");
    {
        child_process child("killed_load", {path, source, marker}, folder_.path_of("child.log"));
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!std::filesystem::exists(marker)) {
            ASSERT_EQ(child.wait_within(std::chrono::steady_clock::now()), -1) << "the child ended before the load:\n"
                                                                               << child.get_log();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child did not reach the load";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        child.kill();
    }
    // Flags of 6 runs from byte 8, values from byte 56, 64 bytes an image:
    // the cut-off run's images hold the nonsense written before the kill.
    auto const bytes = testing::read_file_bytes(path);
    ASSERT_EQ(bytes.size(), 56u + killed_images * 64);
    std::size_t const cut_off = 56 + killed_run * killed_run_length * 64;
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + cut_off, bytes.begin() + cut_off + 128),
              std::vector<unsigned char>(128, 0xff));

    auto const backing = std::make_shared<testing::recording_provider>();
    std::shared_ptr<image_scratch> const scratch =
        create_mapped_file_image_scratch(make_grouping({whole(source)}), *backing, path, killed_run_length, 1 << 20);
    auto const entry = std::static_pointer_cast<indexed_image_scratch_entry>(scratch->find(source));
    for (std::uint64_t run = 0; run < entry->get_run_count(); ++run)
        EXPECT_EQ(entry->is_held(run), run < killed_run) << run;
    scratch_image_reader_provider provider(backing, scratch);
    for (std::uint64_t i = 0; i < killed_images; ++i) {
        image_location const image(source, i);
        EXPECT_EQ(testing::get_values(read(image, provider, numerical_type::float32)), read_directly(image)) << i;
    }
    std::vector<std::vector<std::uint64_t>> loaded;
    for (auto const& read : backing->get_record().get_reads()) loaded.push_back(read.first_offsets);
    EXPECT_EQ(loaded, (std::vector<std::vector<std::uint64_t>>{{6, 7}, {8, 9}, {10, 11}}));
}

}  // namespace
}  // namespace nurvel
