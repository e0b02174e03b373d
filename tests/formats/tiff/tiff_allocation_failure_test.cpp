// When libtiff can not have the memory it asks for, the caller gets the
// standard allocation error, not the word that the file is broken. The
// allocation functions of this executable fail, while armed, every request
// from a given size up; libtiff's requests reach them, the library's own
// large buffers (aligned blocks) do not.

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "formats/file_test_support.hpp"
#include "formats/tiff/tiff_file.hpp"
#include "formats/tiff/tiff_image_reader.hpp"
#include "formats/tiff/tiff_test_files.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NURVEL_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define NURVEL_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace {

// Requests of at least this many bytes fail while it is not 0.
std::size_t failing_size = 0;

[[maybe_unused]] bool fails(std::size_t size) noexcept { return failing_size != 0 && size >= failing_size; }

}  // namespace

#if !defined(NURVEL_SANITIZED_ALLOCATOR)
// The sanitizers bring allocators of their own, which these would bypass.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

void* malloc(std::size_t size) {
    if (fails(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    if (size != 0 && fails(count > static_cast<std::size_t>(-1) / size ? static_cast<std::size_t>(-1) : count * size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
    if (fails(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(block, size);
}
}
#endif

namespace nurvel::tiff {
namespace {

using file_test::raised_by;
using tiff_test::bytes_t;

class tiff_allocation_failure_test : public file_test::temporary_folder_test {
protected:
    void SetUp() override {
#if defined(NURVEL_SANITIZED_ALLOCATOR)
        GTEST_SKIP() << "the sanitizer's allocator can not be made to fail here";
#endif
        file_test::temporary_folder_test::SetUp();
    }
    void TearDown() override {
        failing_size = 0;
        file_test::temporary_folder_test::TearDown();
    }

    std::string write_bytes(std::string const& name, bytes_t const& bytes) {
        std::string const path = path_of(name);
        file_test::write_file(path, bytes);
        return path;
    }

    // Runs the call with every request of at least size bytes failing.
    template <typename call_type>
    static void with_failing(std::size_t size, call_type&& call) {
        failing_size = size;
        try {
            call();
        } catch (...) {
            failing_size = 0;
            throw;
        }
        failing_size = 0;
    }
};

// A page one sample wide cut into 65536 strips of one row: libtiff holds
// their offsets and sizes in arrays of 512 KiB each.
std::vector<tiff_test::ifd_entry> many_strips_page() {
    constexpr std::uint32_t rows = 65536;
    auto entries = tiff_test::make_strip_page_entries(1, rows, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 1);
    std::vector<std::uint32_t> offsets(rows);
    for (std::uint32_t row = 0; row < rows; ++row) offsets[row] = tiff_test::image_data_offset + row;
    tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_STRIPOFFSETS, offsets));
    tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_STRIPBYTECOUNTS, std::vector<std::uint32_t>(rows, 1)));
    tiff_test::replace_entry(entries, tiff_test::long_entry(TIFFTAG_ROWSPERSTRIP, {1}));
    return entries;
}

constexpr std::size_t strip_arrays_fail = 256 * 1024;

TEST_F(tiff_allocation_failure_test, directories_libtiff_has_no_memory_for_raise_the_allocation_error) {
    auto const small = tiff_test::make_strip_page_entries(8, 8, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 64);
    std::string const first = write_bytes("first.tif", tiff_test::make_classic_tiff(many_strips_page(), bytes_t(65536, 9)));
    std::string const second =
        write_bytes("second.tif", tiff_test::make_classic_tiff_pages({small, many_strips_page()}, bytes_t(65536, 9)));

    // Opened, and read by the page decoder at construction.
    EXPECT_THROW(with_failing(strip_arrays_fail, [&] { tiff_file(first, tiff_file::read_mode); }), std::bad_alloc);
    EXPECT_THROW(with_failing(strip_arrays_fail, [&] { tiff_image_reader{first}; }), std::bad_alloc);
    {
        tiff_file file(second, tiff_file::read_mode);
        EXPECT_THROW(with_failing(strip_arrays_fail, [&] { file.select_page(1); }), std::bad_alloc);
        // With the memory back, the page is read.
        file.select_page(1);
        EXPECT_EQ(file.get_strip_count(), 65536u);
    }
    EXPECT_THROW(with_failing(strip_arrays_fail, [&] { tiff_image_reader{second}; }), std::bad_alloc);

    // With the memory there, the file is read.
    EXPECT_EQ(tiff_image_reader(first).get_descriptor().get_extents()[0], 65536u);
}

TEST_F(tiff_allocation_failure_test, a_codec_without_memory_raises_the_allocation_error) {
    std::string const path = path_of("lzw.tif");
    tiff_test::page_options page;
    page.compression = COMPRESSION_LZW;
    auto const samples = tiff_test::write_tiff(path, {page});
    tiff_file file(path, tiff_file::read_mode);
    tiff_page_layout const layout = file.get_page_layout();
    std::vector<std::byte> buffer(layout.get_block_size(0));
    // The decoder's code table is some 80 KiB.
    EXPECT_THROW(with_failing(64 * 1024, [&] { file.read_block(0, buffer.data(), buffer.size()); }), std::bad_alloc);
    file.read_block(0, buffer.data(), buffer.size());
    EXPECT_EQ(std::memcmp(buffer.data(), samples[0].data(), buffer.size()), 0);
}

}  // namespace
}  // namespace nurvel::tiff
