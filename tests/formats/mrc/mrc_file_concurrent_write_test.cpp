// Threads that write disjoint regions of one MRC file at once, some of them
// interleaved within the same rows, each through conversion buffers of its
// own or straight from the array: the file holds, byte for byte, what
// converting the same writes into a mapping of it leaves there.

#include <gtest/gtest.h>

#include <nurvel/image_file_probe.hpp>

#include <string>
#include <thread>
#include <vector>

#include "formats/file_test_support.hpp"
#include "formats/mrc/mrc_file_formats.hpp"
#include "formats/mrc/mrc_written_bytes.hpp"

namespace nurvel::mrc {
namespace {

using namespace mrc_written_bytes;

using mrc_file_concurrent_write_test = file_test::temporary_folder_test;

// Threads that write disjoint regions at once, some of them interleaved
// within the same rows, each through buffers of its own or from the array.
TEST_F(mrc_file_concurrent_write_test, regions_written_on_many_threads_at_once_hold_what_a_mapping_would) {
    extents_t const extents{16, 64, 96};
    constexpr std::uint64_t thread_count = 4;
    for (numerical_type const source_type : {numerical_type::float32, numerical_type::float64}) {
        SCOPED_TRACE(to_string(source_type));
        image_descriptor const descriptor(extents, 2, numerical_type::float32);
        // Each image in two halves of its columns, by different threads;
        // all of them at once in the mapping.
        extents_t const half_image{1, extents[1], extents[2] / 2};
        std::vector<std::vector<image_transfer_plan>> per_thread(thread_count);
        std::vector<planned_write> all;
        all.push_back({source_array(contiguous(extents, source_type), count_of(extents), 11), make_plan(half_image, {})});
        for (std::uint64_t image = 0; image < extents[0]; ++image) {
            for (std::uint64_t half = 0; half < 2; ++half) {
                extents_t const at{image, 0, half * half_image[2]};
                per_thread[(2 * image + half) % thread_count].push_back(make_plan(half_image, {{at, at}}));
                all[0].plan.add(at, at);
            }
        }
        source_array const& source = all[0].source;
        bytes_t const mapped =
            map_writes(make_header_bytes(descriptor), make_written_layout(descriptor), all);

        std::string const path = path_of("threads.mrcs");
        // Over a file of another's: the halves written at once must add up to
        // whole images for the writer let go unflushed to replace it.
        for (bool const flushed : {true, false}) {
            SCOPED_TRACE(flushed ? "flushed" : "let go unflushed over a file");
            if (!flushed) file_test::write_file(path, bytes_t{1, 2, 3});
            {
                auto const writer = mrc_file_write_format().open(image_file_probe(path), descriptor, image_metadata());
                std::vector<std::thread> threads;
                for (auto const& writes : per_thread)
                    threads.emplace_back([&writer, &writes, &source] {
                        for (auto const& plan : writes) writer->write(source.get(), plan);
                    });
                for (auto& thread : threads) thread.join();
                if (flushed) writer->flush();
            }
            ASSERT_NO_FATAL_FAILURE(expect_same_bytes(path, mapped));
        }
    }
}

}  // namespace
}  // namespace nurvel::mrc
