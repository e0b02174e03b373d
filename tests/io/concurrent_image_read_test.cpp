// Every reader the file provider hands out may be read on several threads
// at once: each read gets the values one thread reads, whatever the others
// read meanwhile (whole images, bands of rows, of pages decoded and kept or
// stored), and one movie read by the loader on a pool, its frames shared out
// among the workers, gets them too.

#include <nurvel/array.hpp>
#include <nurvel/batch_io.hpp>
#include <nurvel/caching_image_reader_provider.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/executor_image_loader.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_io.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/tiff/tiff_test_files.hpp"
#include "support/executor_test_support.hpp"
#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;

// Rows first to first + count - 1 of image page of the reader, into float64.
std::vector<double> read_rows(image_reader const& reader, std::uint64_t page, std::uint64_t first,
                              std::uint64_t count) {
    auto const extents = reader.get_descriptor().get_extents();
    bool const stack = extents.size() == 3;
    std::uint64_t const columns = extents.back();
    array destination = make_array(make_contiguous_array_descriptor(extents_t{count, columns}, numerical_type::float64));
    if (stack) {
        image_transfer_plan plan(image_transfer_shape({count, columns}, 3, 2));
        plan.add(extents_t{page, first, 0}, extents_t{0, 0});
        reader.read(array_ref(destination), plan);
    } else {
        image_transfer_plan plan(image_transfer_shape({count, columns}, 2, 2));
        plan.add(extents_t{first, 0}, extents_t{0, 0});
        reader.read(array_ref(destination), plan);
    }
    auto const* const values = reinterpret_cast<double const*>(destination.get_data());
    return {values, values + count * columns};
}

struct sample_file {
    std::string name;
    std::string path;
};

class concurrent_image_read : public ::testing::Test {
protected:
    std::vector<sample_file> make_files() {
        std::vector<sample_file> files;
        array stack = make_array(make_contiguous_array_descriptor(extents_t{9, 24, 40}, numerical_type::int16));
        auto* const values = reinterpret_cast<std::int16_t*>(stack.get_data());
        for (std::uint64_t i = 0; i < 9 * 24 * 40; ++i) values[i] = static_cast<std::int16_t>(i * 37 % 3001 - 1500);
        std::string const mrc = directory_.path_of("stack.mrcs");
        write_stack(const_array_ref(stack), mrc, *image_file_write_format_selector::get_shared(), numerical_type::int16,
                    image_metadata());
        files.push_back(sample_file{"MRC", mrc});
        struct tiff_case {
            char const* name;
            std::uint16_t compression;
        };
        for (tiff_case const c : {tiff_case{"TIFF", COMPRESSION_NONE}, tiff_case{"TIFF LZW", COMPRESSION_LZW},
                                  tiff_case{"TIFF deflate", COMPRESSION_ADOBE_DEFLATE}}) {
            tiff_test::page_options page;
            page.width = 40;
            page.height = 24;
            page.rows_per_strip = 5;
            page.compression = c.compression;
            std::string const path = directory_.path_of(std::string(c.name) + ".tif");
            tiff_test::write_tiff(path, std::vector<tiff_test::page_options>(9, page));
            files.push_back(sample_file{c.name, path});
        }
        files.push_back(
            sample_file{"DM stack", (std::filesystem::path(NURVEL_FIXTURES_DIR) / "dm" / "stack-float32.dm4").string()});
        return files;
    }

    testing::temporary_directory directory_;
};

TEST_F(concurrent_image_read, reads_of_one_reader_on_several_threads_get_what_one_thread_reads) {
    file_image_reader_provider provider(image_file_read_format_selector::get_shared());
    for (sample_file const& file : make_files()) {
        SCOPED_TRACE(file.name);
        std::shared_ptr<image_reader> const reader = provider.acquire(file.path);
        auto const extents = reader->get_descriptor().get_extents();
        ASSERT_EQ(extents.size(), 3u);
        std::uint64_t const pages = extents[0];
        std::uint64_t const rows = extents[1];
        std::uint64_t const band = rows / 3;
        std::vector<std::vector<double>> expected;
        for (std::uint64_t p = 0; p < pages; ++p) expected.push_back(read_rows(*reader, p, 0, rows));
        testing::run_within(std::chrono::seconds(30), [&] {
            std::vector<int> wrong(6, 0);
            std::vector<std::thread> threads;
            for (std::uint64_t t = 0; t < wrong.size(); ++t)
                threads.emplace_back([&, t] {
                    for (std::uint64_t round = 0; round < 3 * pages; ++round) {
                        std::uint64_t const p = (t + round) % pages;
                        // Whole pages, and bands of rows of pages read again.
                        if ((t + round) % 2 == 0) {
                            if (read_rows(*reader, p, 0, rows) != expected[p]) ++wrong[t];
                            continue;
                        }
                        std::uint64_t const first = band * (round % 3);
                        std::vector<double> const part = read_rows(*reader, p, first, band);
                        if (!std::equal(part.begin(), part.end(), expected[p].begin() + first * extents[2]))
                            ++wrong[t];
                    }
                });
            for (auto& thread : threads) thread.join();
            EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
        });

        // The movie by the loader, through a reader made for the batch and
        // through one a caching provider keeps.
        std::uint64_t const values = rows * extents[2];
        std::vector<image_location> locations;
        for (std::uint64_t p = 0; p < pages; ++p) locations.emplace_back(file.path, static_cast<std::int64_t>(p));
        auto const fresh = std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
        for (std::shared_ptr<image_reader_provider> const& through :
             {std::shared_ptr<image_reader_provider>(fresh),
              std::shared_ptr<image_reader_provider>(std::make_shared<caching_image_reader_provider>(fresh, 2))}) {
            array movie = make_array(make_contiguous_array_descriptor(extents, numerical_type::float64));
            executor_image_loader const loader(through, std::make_shared<thread_pool_executor>(4));
            read_batch_async(loader, movie.share(), locations)->get();
            auto const* const read = reinterpret_cast<double const*>(movie.get_data());
            for (std::uint64_t p = 0; p < pages; ++p)
                EXPECT_TRUE(std::equal(expected[p].begin(), expected[p].end(), read + p * values)) << "frame " << p;
        }
    }
}

// A movie of frames large enough that a reader's first read of each maps
// the file, loaded on a pool: a reader the load alone holds unmaps each
// frame's pages behind its conversion, while other workers read the frames
// beside it, whose first and last pages it shares (the values begin 1024
// bytes into the file); every load, fresh or through a caching provider,
// gets what one read of the whole stack gets.
TEST_F(concurrent_image_read, a_movie_whose_frames_map_gets_its_values_on_several_workers) {
    extents_t const extents{8, 512, 1024};
    std::uint64_t const count = extents[0] * extents[1] * extents[2];
    array stack = make_array(make_contiguous_array_descriptor(extents, numerical_type::uint16));
    auto* const values = reinterpret_cast<std::uint16_t*>(stack.get_data());
    for (std::uint64_t i = 0; i < count; ++i) values[i] = static_cast<std::uint16_t>(i * 7 % 65521);
    std::string const path = directory_.path_of("movie.mrcs");
    write_stack(const_array_ref(stack), path, *image_file_write_format_selector::get_shared(), numerical_type::uint16,
                image_metadata());
    std::vector<image_location> locations;
    for (std::uint64_t f = 0; f < extents[0]; ++f) locations.emplace_back(path, static_cast<std::int64_t>(f));
    auto const fresh = std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
    auto const caching = std::make_shared<caching_image_reader_provider>(fresh, 2);
    testing::run_within(std::chrono::seconds(30), [&] {
        for (std::shared_ptr<image_reader_provider> const& through :
             {std::shared_ptr<image_reader_provider>(fresh), std::shared_ptr<image_reader_provider>(caching)}) {
            executor_image_loader const loader(through, std::make_shared<thread_pool_executor>(4));
            for (int load = 0; load < 3; ++load) {
                SCOPED_TRACE(load);
                array movie = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
                read_batch_async(loader, movie.share(), locations)->get();
                auto const* const read = reinterpret_cast<float const*>(movie.get_data());
                std::uint64_t wrong = 0;
                for (std::uint64_t i = 0; i < count; ++i) wrong += read[i] != static_cast<float>(values[i]);
                EXPECT_EQ(wrong, 0u);
            }
        }
    });
}

}  // namespace
}  // namespace nurvel
