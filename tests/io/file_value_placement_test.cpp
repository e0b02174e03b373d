// A read whose array is one run of bytes names it to the probe of its file,
// which reads the header and the trailing bytes with one call, the trailing
// bytes into a block of the thread's, from which the read copies them into
// the array once it has checked the header. What the header says decides
// whether those bytes are the read: files whose values lie elsewhere, in another
// order or type, or that are no MRC files at all, are read again or refused,
// through read and through the loader alike, and the bytes placed are found
// only by the read that placed them, once.

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/mrc/mrc_geometry.hpp"
#include "formats/mrc/mrc_header.hpp"
#include "io/file_value_placement.hpp"
#include "io/probed_image_file.hpp"
#include "support/executor_test_support.hpp"
#include "support/message_of.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;

constexpr std::uint64_t side = 64;
constexpr std::uint64_t value_bytes = side * side * 4;

float value_at(std::uint64_t file, std::uint64_t y, std::uint64_t x) {
    return static_cast<float>(file * 100000 + y * side + x);
}

// How a case's file differs from a plain 64 x 64 float32 MRC file.
enum class variant {
    plain,
    big_endian,
    longer,
    extended_header,
    extended_header_missing,
    axes_swapped,
    no_identifier,
    same_bytes_other_shape,
    // A plain file read into an array of int32 values: of the file's size,
    // converted where they were placed.
    int32_array,
};

struct file_case {
    char const* name;
    variant kind;
    // The message of the error a read raises; empty for a read that
    // succeeds.
    std::string error;
};

void write_case(std::string const& path, variant kind, std::uint64_t file) {
    bool const other_shape = kind == variant::same_bytes_other_shape;
    image_descriptor const descriptor(other_shape ? extents_t{side / 2, side * 2} : extents_t{side, side}, 2,
                                      numerical_type::float32);
    mrc::mrc_header header = mrc::make_header(descriptor, path);
    bool const big = kind == variant::big_endian;
    if (big) header.set_byte_order(byte_order::big_endian);
    if (kind == variant::extended_header || kind == variant::extended_header_missing) header.set_nsymbt(512);
    if (kind == variant::axes_swapped) {
        header.set_mapc(2);
        header.set_mapr(1);
    }
    std::vector<unsigned char> bytes(mrc::header_size);
    mrc::serialize_header(header, bytes);
    if (kind == variant::no_identifier) bytes[208] = 'X';
    if (kind == variant::extended_header) bytes.resize(bytes.size() + 512, 7);
    for (std::uint64_t y = 0; y < side; ++y)
        for (std::uint64_t x = 0; x < side; ++x) {
            std::uint32_t word = std::bit_cast<std::uint32_t>(value_at(file, y, x));
            if (big) word = __builtin_bswap32(word);
            unsigned char stored[4];
            std::memcpy(stored, &word, 4);
            bytes.insert(bytes.end(), stored, stored + 4);
        }
    if (kind == variant::longer) bytes.resize(bytes.size() + 256, 9);
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(stream.good()) << path;
}

// The value the read of the case finds at (y, x) of its array.
float expected_at(variant kind, std::uint64_t file, std::uint64_t y, std::uint64_t x) {
    // The columns of the file run along y: the array is its transpose.
    if (kind == variant::axes_swapped) return value_at(file, x, y);
    return value_at(file, y, x);
}

std::vector<file_case> get_cases(std::string const& folder) {
    std::string const other_shape = folder + "/7.mrc";
    return {
        {"a plain file", variant::plain, ""},
        {"a big-endian file", variant::big_endian, ""},
        {"a file longer than its values", variant::longer, ""},
        {"an extended header", variant::extended_header, ""},
        {"an extended header the file does not hold", variant::extended_header_missing,
         folder + "/4.mrc: mapped_image_reader: The file is shorter than the values it is said to hold: It holds "
                  "17408 bytes, and the values reach over 17920 bytes."},
        {"the columns along y", variant::axes_swapped, ""},
        {"no MRC identifier", variant::no_identifier, "mrc::parse_header: The file does not carry the MRC identifier."},
        {"the bytes of another shape", variant::same_bytes_other_shape,
         other_shape +
             ": strict_image_transfer_sanitizer: A region reaches past the file: Element 7 of the array is read "
             "from " +
             other_shape + " in a box of 64 by 64, and the file's extents are 32 by 128."},
        {"an array of another type of the same size", variant::int32_array, ""},
    };
}

// The probe a selector makes of a file whose extension may end in values.
bool any_extension(std::string const&) { return true; }

std::vector<float> make_untouched() { return std::vector<float>(value_bytes / 4, -1.5f); }

TEST(file_value_placement, a_read_places_the_values_only_where_the_header_puts_them) {
    testing::temporary_directory const folder;
    std::vector<file_case> const cases = get_cases(folder.get_path().string());
    file_image_reader_provider provider(image_file_read_format_selector::get_shared());
    for (std::uint64_t i = 0; i < cases.size(); ++i) {
        file_case const& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string const path = folder.path_of(std::to_string(i) + ".mrc");
        write_case(path, c.kind, i);
        // Twice into the same array: the second read must not take what
        // the first one left there for the values.
        for (int round = 0; round < 2; ++round) {
            std::vector<float> values = make_untouched();
            numerical_type const type =
                c.kind == variant::int32_array ? numerical_type::int32 : numerical_type::float32;
            array_descriptor const layout = make_contiguous_array_descriptor(extents_t{side, side}, type);
            array_ref const target(std::as_writable_bytes(std::span<float>(values)), layout);
            image_location const location(path, image_location::no_stack_index);
            if (!c.error.empty() && c.kind != variant::same_bytes_other_shape) {
                EXPECT_EQ(testing::message_of<image_file_format_error>([&] { read(target, location, provider); }),
                          c.error);
                continue;
            }
            if (c.kind == variant::same_bytes_other_shape) {
                EXPECT_EQ(testing::message_of<std::invalid_argument>([&] { read(target, location, provider); }),
                          path +
                              ": read: The extents of the array are not those of what the location names: The "
                              "array's extents are 64 by 64, and " +
                              path + " names 32 by 128.");
                continue;
            }
            read(target, location, provider);
            for (std::uint64_t y = 0; y < side; ++y)
                for (std::uint64_t x = 0; x < side; ++x) {
                    float value = values[y * side + x];
                    if (type == numerical_type::int32) value = static_cast<float>(std::bit_cast<std::int32_t>(value));
                    ASSERT_EQ(value, expected_at(c.kind, i, y, x)) << round << " " << y << " " << x;
                }
        }
    }
}

// The same files in one batch on a pool: each element holds its file's
// values, or the batch fails naming the one file that is refused (the other
// refused files' elements read the plain file instead); a missing file
// leaves its element as it was.
TEST(file_value_placement, a_batch_places_each_file_in_its_element_on_many_workers) {
    testing::temporary_directory const folder;
    std::vector<file_case> const cases = get_cases(folder.get_path().string());
    std::vector<image_location> locations;
    for (std::uint64_t i = 0; i < cases.size(); ++i) {
        std::string const path = folder.path_of(std::to_string(i) + ".mrc");
        write_case(path, cases[i].kind, i);
        locations.emplace_back(path, image_location::no_stack_index);
    }
    std::string const missing = folder.path_of("missing.mrc");
    auto const provider = std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
    executor_image_loader const loader(provider, std::make_shared<thread_pool_executor>(4));
    // Each refused file alone, then the missing one alone.
    for (std::uint64_t refused = 0; refused <= cases.size(); ++refused) {
        if (refused < cases.size() && cases[refused].error.empty()) continue;
        SCOPED_TRACE(refused < cases.size() ? cases[refused].name : "a missing file");
        std::vector<image_location> batch;
        std::vector<std::uint64_t> read_from;
        for (std::uint64_t i = 0; i < cases.size(); ++i) {
            std::uint64_t const file = cases[i].error.empty() || i == refused ? i : 0;
            batch.push_back(locations[file]);
            read_from.push_back(file);
        }
        if (refused == cases.size()) batch.emplace_back(missing, image_location::no_stack_index);
        std::string const error =
            refused < cases.size()
                ? cases[refused].error
                : missing + ": image_file_read_format_selector::open: No registered format claims the path, and no "
                            "readable file exists there: No such file or directory";
        std::vector<float> memory(batch.size() * side * side, -1.5f);
        array_descriptor const layout =
            make_contiguous_array_descriptor(extents_t{batch.size(), side, side}, numerical_type::float32);
        array destination(std::as_writable_bytes(std::span<float>(memory)), std::make_shared<int>(0), layout);
        testing::run_within(testing::time_limit, [&] {
            auto const done = read_batch_async(loader, destination.share(), batch);
            std::string message;
            try {
                done->get();
            } catch (std::exception const& raised) {
                message = raised.what();
            }
            // The batch puts the file first where the error does not.
            EXPECT_NE(message.find(error.substr(error.find(": ") + 2)), std::string::npos) << message;
        });
        for (std::uint64_t i = 0; i < batch.size(); ++i) {
            if (i == refused) continue;
            bool const absent = i == cases.size();
            for (std::uint64_t y = 0; y < side; ++y)
                for (std::uint64_t x = 0; x < side; ++x) {
                    float const expected =
                        absent ? -1.5f : expected_at(cases[read_from[i]].kind, read_from[i], y, x);
                    ASSERT_EQ(memory[(i * side + y) * side + x], expected) << i << " " << y << " " << x;
                }
        }
    }
}

// An array of 64 MiB takes the values placed in the thread's block past the
// cache: each file's values land in their element alone, and a refused
// file leaves its element as it was.
TEST(file_value_placement, a_batch_too_large_for_the_cache_gets_each_file_in_its_element_alone) {
    testing::temporary_directory const folder;
    std::uint64_t const elements = least_array_bytes_streamed / value_bytes;
    struct placed_file {
        std::uint64_t element;
        variant kind;
    };
    placed_file const files[] = {{1, variant::plain}, {2, variant::no_identifier}, {elements - 1, variant::plain}};
    std::uint64_t const untouched[] = {0, 3, elements - 2};
    array destination = make_array(
        make_contiguous_array_descriptor(extents_t{elements, side, side}, numerical_type::float32));
    auto* const values = reinterpret_cast<float*>(destination.get_data());
    auto const element_values = [&](std::uint64_t element) {
        return std::span<float>(values + element * side * side, side * side);
    };
    image_transaction_plan plan(image_transfer_shape(extents_t{side, side}, 2, 3));
    for (placed_file const& file : files) {
        std::string const path = folder.path_of(std::to_string(file.element) + ".mrc");
        write_case(path, file.kind, file.element);
        std::uint64_t const file_offset[] = {0, 0};
        std::uint64_t const array_offset[] = {file.element, 0, 0};
        plan.add(plan.add_file(path), file_offset, array_offset);
        std::ranges::fill(element_values(file.element), -1.5f);
    }
    for (std::uint64_t const element : untouched) std::ranges::fill(element_values(element), -1.5f);
    auto const provider = std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
    executor_image_loader const loader(provider, std::make_shared<thread_pool_executor>(2));
    testing::run_within(testing::time_limit, [&] {
        auto const done = loader.load(destination.share(), plan, strict_image_transfer_sanitizer::get_shared());
        EXPECT_EQ(testing::message_of<image_file_format_error>([&] { done->get(); }),
                  folder.path_of("2.mrc") + ": mrc::parse_header: The file does not carry the MRC identifier.");
    });
    for (placed_file const& file : files)
        for (std::uint64_t y = 0; y < side; ++y)
            for (std::uint64_t x = 0; x < side; ++x) {
                float const expected = file.kind == variant::plain ? value_at(file.element, y, x) : -1.5f;
                ASSERT_EQ(element_values(file.element)[y * side + x], expected) << file.element << " " << y << " " << x;
            }
    for (std::uint64_t const element : untouched)
        EXPECT_TRUE(std::ranges::all_of(element_values(element), [](float value) { return value == -1.5f; }))
            << element;
}

// Files of 96 x 96 float32 values: more than a probe reads into its block,
// fewer than it reads whole where it is told no place. Generation g holds
// g * 100000 + i at value i.
constexpr std::uint64_t placed_side = 96;
constexpr std::uint64_t placed_count = placed_side * placed_side;

std::vector<float> make_generation(std::uint64_t generation) {
    std::vector<float> values(placed_count);
    for (std::uint64_t i = 0; i < placed_count; ++i) values[i] = static_cast<float>(generation * 100000 + i);
    return values;
}

// A caller's provider in front of the file provider that writes the next
// generation of the file's values over it in place as each open returns:
// a read whose file was read whole at the open reads the generation opened,
// one whose probe was told the place reads the values after the open, the
// next.
class rewriting_provider final : public image_reader_provider {
public:
    explicit rewriting_provider(std::string path)
        : path_(std::move(path)),
          backing_(std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared())) {}

    std::shared_ptr<image_reader> acquire(std::string const& key) override {
        std::shared_ptr<image_reader> reader = backing_->acquire(key);
        opened.push_back(generation);
        ++generation;
        std::vector<float> const values = make_generation(generation);
        std::fstream stream(path_, std::ios::binary | std::ios::in | std::ios::out);
        stream.seekp(static_cast<std::streamoff>(mrc::header_size));
        stream.write(reinterpret_cast<char const*>(values.data()),
                     static_cast<std::streamsize>(values.size() * sizeof(float)));
        EXPECT_TRUE(stream.good());
        return reader;
    }

    // The generation in the file at each open.
    std::vector<std::uint64_t> opened;
    std::uint64_t generation = 0;

private:
    std::string path_;
    std::shared_ptr<image_reader_provider> backing_;
};

// Only the file provider itself had its reads tell the probe the place (an
// exact type test): behind a caller's own provider, or a cache, a small file
// was read whole at the open, and its values copied from there.
TEST(file_value_placement, a_read_through_a_cache_or_a_callers_provider_tells_the_probe_its_place) {
    testing::temporary_directory const folder;
    std::string const path = folder.path_of("0.mrc");
    image_location const location(path, image_location::no_stack_index);
    array_descriptor const layout =
        make_contiguous_array_descriptor(extents_t{placed_side, placed_side}, numerical_type::float32);
    auto const write_first = [&] {
        std::vector<float> values = make_generation(0);
        write_single(const_array_ref(std::as_bytes(std::span<float>(values)), layout), path,
                     *image_file_write_format_selector::get_shared(), numerical_type::float32, image_metadata());
    };
    for (char const* const name : {"a caller's provider", "a cache", "a cache behind a cache"}) {
        SCOPED_TRACE(name);
        write_first();
        auto const rewriting = std::make_shared<rewriting_provider>(path);
        std::shared_ptr<image_reader_provider> provider = rewriting;
        if (std::string(name) != "a caller's provider")
            provider = std::make_shared<caching_image_reader_provider>(provider, 2);
        if (std::string(name) == "a cache behind a cache")
            provider = std::make_shared<caching_image_reader_provider>(provider, 2);
        std::vector<float> values(placed_count, -1.5f);
        read(array_ref(std::as_writable_bytes(std::span<float>(values)), layout), location, *provider);
        ASSERT_EQ(rewriting->opened, std::vector<std::uint64_t>{0});
        EXPECT_EQ(values, make_generation(1)) << "the file was read whole at the open";
    }

    // A batch through a cache on a pool: the element is read after the open.
    write_first();
    auto const rewriting = std::make_shared<rewriting_provider>(path);
    std::vector<float> batch(placed_count, -1.5f);
    executor_image_loader const loader(std::make_shared<caching_image_reader_provider>(rewriting, 1),
                                       std::make_shared<thread_pool_executor>(2));
    array destination(std::as_writable_bytes(std::span<float>(batch)), std::make_shared<int>(0),
                      make_contiguous_array_descriptor(extents_t{1, placed_side, placed_side}, numerical_type::float32));
    testing::run_within(testing::time_limit, [&] {
        read_batch_async(loader, destination.share(), std::vector<image_location>{location})->get();
    });
    EXPECT_EQ(rewriting->opened, std::vector<std::uint64_t>{0});
    EXPECT_EQ(batch, make_generation(1));
}

// At the level of the probe: the values are placed, found by the read of
// the scope that placed them and at their address alone, once; the probe
// still scores the file's first 4096 bytes.
TEST(file_value_placement, placed_values_are_found_once_by_their_own_read) {
    testing::temporary_directory const folder;
    std::string const path = folder.path_of("0.mrc");
    write_case(path, variant::plain, 3);
    std::ifstream stream(path, std::ios::binary);
    std::vector<unsigned char> const contents((std::istreambuf_iterator<char>(stream)),
                                              std::istreambuf_iterator<char>());
    ASSERT_EQ(contents.size(), mrc::header_size + value_bytes);

    std::vector<std::byte> place(value_bytes + 8, std::byte{0});
    std::byte* const at = place.data() + 4;
    std::shared_ptr<probed_image_file const> file;
    {
        file_value_placement_scope const scope(path, {at, value_bytes});
        opened_image_file_probe const probe(path, any_extension);
        file = probe.get_file();
        ASSERT_NE(file, nullptr);
        auto const leading = probe.get().get_leading_bytes();
        ASSERT_EQ(leading.size(), image_file_probe::max_leading_bytes);
        EXPECT_EQ(std::memcmp(leading.data(), contents.data(), leading.size()), 0);
        // Found beside the place, which the read that takes them fills.
        std::byte const* const placed = file->find_placed_values(mrc::header_size, value_bytes, at);
        ASSERT_NE(placed, nullptr);
        EXPECT_EQ(std::memcmp(placed, contents.data() + mrc::header_size, value_bytes), 0);
        EXPECT_TRUE(std::all_of(place.begin(), place.end(), [](std::byte b) { return b == std::byte{0}; }));
        EXPECT_FALSE(file->is_read_whole());

        EXPECT_FALSE(file->has_placed_values(mrc::header_size, value_bytes, at + 4));
        EXPECT_FALSE(file->has_placed_values(mrc::header_size - 4, value_bytes, at - 4));
        EXPECT_FALSE(file->has_placed_values(mrc::header_size, value_bytes + 4, at));
        EXPECT_TRUE(file->has_placed_values(mrc::header_size + 64, 256, at + 64));
        bool elsewhere = true;
        std::thread([&] { elsewhere = file->has_placed_values(mrc::header_size, value_bytes, at); }).join();
        EXPECT_FALSE(elsewhere);
        {
            // Another read on the same thread, even of the same path.
            file_value_placement_scope const inner(path, {at, value_bytes});
            EXPECT_FALSE(file->has_placed_values(mrc::header_size, value_bytes, at));
        }
        EXPECT_EQ(file->take_placed_values(mrc::header_size, value_bytes, at), placed);
        EXPECT_FALSE(file->take_placed_values(mrc::header_size, value_bytes, at));
    }
    // Values placed by a read within the read, on the same thread, are its
    // own: the outer read's are not found.
    {
        file_value_placement_scope const scope(path, {at, value_bytes});
        opened_image_file_probe const probe(path, any_extension);
        {
            file_value_placement_scope const inner(path, {at, value_bytes});
            opened_image_file_probe const other(path, any_extension);
            EXPECT_TRUE(other.get_file()->has_placed_values(mrc::header_size, value_bytes, at));
        }
        EXPECT_FALSE(probe.get_file()->has_placed_values(mrc::header_size, value_bytes, at));
    }
    // A read after the scope finds nothing placed, and reads the file.
    {
        opened_image_file_probe const probe(path, any_extension);
        EXPECT_TRUE(probe.get_file()->is_read_whole());
    }
    {
        std::shared_ptr<probed_image_file const> kept;
        {
            file_value_placement_scope const scope(path, {at, value_bytes});
            opened_image_file_probe const probe(path, any_extension);
            kept = probe.get_file();
        }
        EXPECT_FALSE(kept->has_placed_values(mrc::header_size, value_bytes, at));
    }
}

// Reads on two new threads, each the first of its thread, of two files into
// the same place: neither finds the values placed for the other, which its
// own block does not hold, though both read at once.
TEST(file_value_placement, the_first_reads_of_two_threads_find_only_their_own_values) {
    testing::temporary_directory const folder;
    std::string const paths[2] = {folder.path_of("0.mrc"), folder.path_of("1.mrc")};
    write_case(paths[0], variant::plain, 3);
    write_case(paths[1], variant::plain, 4);
    std::vector<std::byte> place(value_bytes);
    std::shared_ptr<probed_image_file const> files[2];
    bool finds_other[2] = {true, true};
    std::atomic<int> placed{0};
    auto const read_on_thread = [&](int own) {
        file_value_placement_scope const scope(paths[own], {place.data(), value_bytes});
        files[own] = opened_image_file_probe(paths[own], any_extension).get_file();
        placed.fetch_add(1);
        while (placed.load() < 2) std::this_thread::yield();
        finds_other[own] = files[1 - own]->has_placed_values(mrc::header_size, value_bytes, place.data());
        // Both have looked before either scope ends.
        placed.fetch_add(1);
        while (placed.load() < 4) std::this_thread::yield();
    };
    std::thread first(read_on_thread, 0);
    std::thread second(read_on_thread, 1);
    first.join();
    second.join();
    for (int own = 0; own < 2; ++own) {
        ASSERT_NE(files[own], nullptr) << own;
        EXPECT_FALSE(finds_other[own]) << own;
    }
}

// Files the place does not fit are probed as ever, and nothing is written
// to the place: one shorter than it, one whose header would be longer than
// a probe's leading bytes, and another path. A file that ends in more
// values than the block holds has nothing placed either, and only its
// first bytes read, small as it is: its values are read into place later.
TEST(file_value_placement, a_place_the_file_does_not_fit_is_left_alone) {
    testing::temporary_directory const folder;
    std::string const path = folder.path_of("0.mrc");
    write_case(path, variant::plain, 1);
    std::string const large = folder.path_of("large.mrc");
    {
        std::ofstream stream(large, std::ios::binary | std::ios::trunc);
        std::vector<char> const bytes(mrc::header_size + most_bytes_placed + 1, 3);
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::uint64_t const beyond_block = most_bytes_placed_in_block + 4096;
    std::string const middle = folder.path_of("middle.mrc");
    {
        std::ofstream stream(middle, std::ios::binary | std::ios::trunc);
        std::vector<char> const bytes(mrc::header_size + beyond_block, 3);
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    struct fit_case {
        char const* name;
        std::uint64_t size;
        // The path the read names the place for, and the one probed.
        std::string named;
        std::string probed;
        bool extension_may_end_in_values;
        // Whether the probe reads the file whole.
        bool read_whole;
    };
    std::string const other = folder.path_of("other.mrc");
    fit_case const cases[] = {
        {"longer than the file", value_bytes + mrc::header_size + 1, path, path, true, true},
        {"the file's size", value_bytes + mrc::header_size, path, path, true, true},
        {"a header longer than the leading bytes", value_bytes - 4096, path, path, true, true},
        {"another path", value_bytes, other, path, true, true},
        {"an extension whose formats keep their values elsewhere", value_bytes, path, path, false, true},
        {"a place larger than any placed", most_bytes_placed + 1, large, large, true, false},
        {"more values than the block holds", beyond_block, middle, middle, true, false},
    };
    for (fit_case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::byte> place(c.size, std::byte{5});
        file_value_placement_scope const scope(c.named, {place.data(), c.size});
        opened_image_file_probe const probe(c.probed, [&](std::string const& extension) {
            return c.extension_may_end_in_values && extension == ".mrc";
        });
        ASSERT_NE(probe.get_file(), nullptr);
        EXPECT_FALSE(probe.get_file()->has_placed_values(mrc::header_size, c.size, place.data()));
        EXPECT_EQ(probe.get_file()->is_read_whole(), c.read_whole);
        EXPECT_EQ(probe.get().get_leading_bytes().size(), image_file_probe::max_leading_bytes);
        for (std::byte const b : place) ASSERT_EQ(b, std::byte{5});
    }
}

}  // namespace
}  // namespace nurvel

namespace nurvel {
namespace {

// Which runs of an array a read names: whole arrays and regions that are
// one run of bytes inside the array, of at most most_bytes_placed.
TEST(file_value_placement, only_runs_of_bytes_inside_the_array_are_places) {
    std::vector<std::byte> memory(1 << 20);
    std::byte* const data = memory.data();
    // Element i of a batch of 4 x 8 images.
    auto const element = [](std::uint64_t i) {
        image_transfer_plan plan(image_transfer_shape({4, 8}, 2, 3));
        plan.add(std::vector<std::uint64_t>{0, 0}, std::vector<std::uint64_t>{i, 0, 0});
        return plan;
    };
    array_descriptor const batch = make_contiguous_array_descriptor(extents_t{3, 4, 8}, numerical_type::float32);
    array_descriptor const padded({3, 4, 8}, {40, 10, 1}, 0, numerical_type::float32);
    array_descriptor const shifted({3, 4, 8}, {32, 8, 1}, 5, numerical_type::float32);
    array_descriptor const reversed({3, 4, 8}, {-32, 8, 1}, 64, numerical_type::float32);
    array_descriptor const huge = make_contiguous_array_descriptor(extents_t{2, most_bytes_placed / 8 + 1},
                                                                   numerical_type::float32);

    auto const whole = find_array_place(batch, data);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->data, data);
    EXPECT_EQ(whole->size, 3u * 4 * 8 * 4);
    EXPECT_FALSE(find_array_place(padded, data).has_value());
    EXPECT_FALSE(find_array_place(huge, data).has_value());
    EXPECT_FALSE(find_array_place(array_descriptor(), data).has_value());
    auto const moved = find_array_place(shifted, data);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->data, data + 5 * 4);

    auto const second = find_region_place(batch, data, element(1));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->data, data + 32 * 4);
    EXPECT_EQ(second->size, 32u * 4);
    EXPECT_FALSE(find_region_place(batch, data, element(3)).has_value());
    EXPECT_FALSE(find_region_place(padded, data, element(1)).has_value());
    EXPECT_FALSE(find_region_place(reversed, data, element(1)).has_value());
    image_transfer_plan two = element(0);
    two.add(std::vector<std::uint64_t>{0, 0}, std::vector<std::uint64_t>{1, 0, 0});
    EXPECT_FALSE(find_region_place(batch, data, two).has_value());
}

// Values placed in the thread's block go into arrays too large for the
// cache by streaming stores, with the bytes before the first aligned store
// and after the last copied on their own: every size and misalignment
// copies exactly the run, into a small array and a large one alike.
TEST(file_value_placement, placed_values_are_copied_exactly_into_small_and_large_arrays) {
    struct array_case {
        char const* name;
        extents_t extents;
        numerical_type type;
    };
    array_case const arrays[] = {
        {"one element of 64 x 64 float32", {side, side}, numerical_type::float32},
        {"a batch of 64 MiB of float32", {4096, side, side}, numerical_type::float32},
    };
    std::uint64_t const sizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 127, 200, value_bytes - 1, value_bytes};
    constexpr std::uint64_t guard = 64;
    std::vector<std::byte> source(value_bytes + guard);
    for (std::uint64_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::byte>(i * 7 + 3);
    std::vector<std::byte> target(value_bytes + 3 * guard);
    for (array_case const& array : arrays) {
        array_descriptor const descriptor = make_contiguous_array_descriptor(array.extents, array.type);
        for (std::uint64_t const size : sizes)
            for (std::uint64_t to_offset = 0; to_offset < 20; ++to_offset)
                for (std::uint64_t const from_offset : {0, 1, 8}) {
                    std::fill(target.begin(), target.end(), std::byte{0xee});
                    std::byte* const to = target.data() + guard + to_offset;
                    copy_placed_values(descriptor, to, source.data() + from_offset, size);
                    std::uint64_t const begin = guard + to_offset;
                    bool exact = std::memcmp(to, source.data() + from_offset, size) == 0;
                    for (std::uint64_t i = 0; i < target.size(); ++i)
                        if ((i < begin || i >= begin + size) && target[i] != std::byte{0xee}) exact = false;
                    EXPECT_TRUE(exact) << array.name << ": " << size << " bytes to offset " << to_offset
                                       << " from offset " << from_offset;
                }
    }
}

}  // namespace
}  // namespace nurvel
